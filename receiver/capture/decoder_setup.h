#pragma once
// How the feed's picture decoders spread their work over the CPUs without holding pictures back.
//
// FFmpeg's automatic threading picks frame threads, one per CPU and one more: every frame thread
// holds one more picture before the first comes out, so a live feed would be later the more CPUs
// the streaming PC has. The main picture decoder instead uses slice threads where the stream has
// several slices per picture (a picture is split, nothing is held), and otherwise only as many
// frame threads as real time needs, capped so that their pipeline holds at most two frame
// intervals more than a one-thread decode.
#include <cstdint>

#include "receiver/capture/ffmpeg.h"

namespace kvcapture {

enum class DecodeThreading { single, slices, frames };

struct DecoderThreads {
  DecodeThreading mode = DecodeThreading::single;
  int count = 1;           // the decoder's thread count (1 for a single thread; 0 lets FFmpeg choose)
  bool low_delay = false;  // FFmpeg's low-delay flag: set only where it cannot change a picture
};

// What the choice depends on; read from the stream and its first picture packet.
struct PictureStream {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;
  double fps = 0;        // 0 when the stream does not say
  int slices = 0;        // slices in one picture (H.264; 0 unknown)
  int profile = FF_PROFILE_UNKNOWN;
  int reorder = -1;      // pictures the stream may reorder (the stream's video delay; -1 unknown)
};

// The largest picture, in pixels, that the probe or a decoder of the feed may decode: 4096x2304,
// a little above 3840x2160 so that a padded 4K picture still passes. A sender's larger picture
// (8192x8192 costs hundreds of megabytes) is refused by the decoder before its buffers are made.
inline constexpr std::int64_t k_decode_max_pixels = 4096 * 2304;

// avformat_find_stream_info with every stream's probe decoder held to k_decode_max_pixels; its
// result.
int find_feed_stream_info(AVFormatContext* in);

// The stream's figures, with the slices of its first picture packet.
PictureStream picture_stream_of(const AVStream* s, const AVPacket& first_packet);

// The most frame threads whose pipeline stays within the budget at this frame rate: two held
// pictures, plus those that fit into the time one picture of this size takes a single thread
// anyway (a picture that is still being decoded holds nothing back that one thread would not).
// A 2160p60 stream gets more than a 2160p30 one.
int frame_thread_cap(const PictureStream& s);

// Frame threads that decode this stream in real time with room to spare (a small picture needs
// one: then nothing is held at all).
int frame_threads_needed(const PictureStream& s);

// The main picture decoder's threading on `cpus` usable CPUs: the frame threads needed, within
// the cap.
DecoderThreads main_decoder_threads(const PictureStream& s, int cpus);

// The camera picture's decoder: two frame threads hold one picture, within the same budget.
DecoderThreads camera_decoder_threads();

// Allocates, fills and opens a decoder for stream `s` with `threads` applied to a picture stream;
// null when any step fails.
AVCodecContext* open_decoder_with(const AVStream* s, const DecoderThreads& threads);

// The threading the main picture decoder starts with, before its first packet is seen: slice
// threads, which hold nothing back.
DecoderThreads main_decoder_start_threads(int cpus);

// The CPUs this process may run on (what FFmpeg's own automatic threading counts).
int usable_cpus();

// The main picture's first packet: picks the threading from the stream and this packet and, when
// it differs from what the decoder was opened with, opens the decoder again with it (no packet
// has reached it yet, so nothing is lost). Gives the decoder to use (the old one is freed when it
// was replaced; null when reopening failed) and the choice in `chosen`.
AVCodecContext* retune_main_decoder(AVCodecContext* dec, const AVStream* s, const AVPacket& first_packet,
                                    DecoderThreads& chosen);

// "3 frame threads" / "8 slice threads" / "1 thread", for the feed's log line.
const char* threading_text(const DecoderThreads& t, char* buf, std::size_t size);

}  // namespace kvcapture
