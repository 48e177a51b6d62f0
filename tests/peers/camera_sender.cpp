// A gaming PC stand-in for tests: sends an MPEG-TS feed over SRT with a main picture and,
// optionally, a 1280x720 camera picture at 30 fps at PID 0x1E00 (every other main picture, so the
// sender keeps up with real time on a loaded machine). It writes what the command-line encoder
// cannot: the camera generation SEI in every camera access unit, and the sync-cue SEI in a chosen
// run of main pictures.
//
//   camera_sender URL SECONDS GENERATION CUE_FROM CUE_COUNT CUE_ID [STALL_AT STALL_SECONDS
//                 [SWITCH_FILE SWITCH_GENERATION]]
//
// GENERATION 0 sends no camera stream; CUE_COUNT 0 marks no picture; with STALL_AT the sender
// stops sending for STALL_SECONDS after that many seconds, then goes on (0 0: no stall). Once
// SWITCH_FILE exists, the camera's marker says SWITCH_GENERATION from the next picture halfway
// between two key pictures (so the new generation starts on predicted pictures), and the sender
// prints "switch K" with that camera picture's number. Every camera picture carries its number
// (from 0) in its top band: eleven 48x48 squares from the left, the first always white, then ten
// bits, most significant first, white for 1 and grey for 0. Exit code 0 when the whole feed was sent.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/sei_unit.h"

namespace {

using kvpeer::Bytes;

struct Video {
  AVCodecContext* enc = nullptr;
  AVStream* st = nullptr;
  AVFrame* frame = nullptr;
};

bool open_video(AVFormatContext* oc, Video& v, int w, int h, int pid, int gop) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return false;
  v.st = avformat_new_stream(oc, nullptr);
  v.enc = avcodec_alloc_context3(codec);
  if (!v.st || !v.enc) return false;
  v.st->id = pid;
  v.enc->width = w;
  v.enc->height = h;
  v.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  v.enc->time_base = AVRational{1, 60};
  v.enc->framerate = AVRational{60, 1};
  v.enc->gop_size = gop;
  v.enc->max_b_frames = 0;
  av_opt_set(v.enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(v.enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(v.enc, codec, nullptr) < 0) return false;
  if (avcodec_parameters_from_context(v.st->codecpar, v.enc) < 0) return false;
  v.st->time_base = v.enc->time_base;
  v.st->avg_frame_rate = AVRational{60, 1};
  v.frame = av_frame_alloc();
  v.frame->format = AV_PIX_FMT_YUV420P;
  v.frame->width = w;
  v.frame->height = h;
  return av_frame_get_buffer(v.frame, 0) >= 0;
}

// The camera picture's number, readable after coding and OBS's colour conversion.
void paint_number(AVFrame* f, int number) {
  for (int y = 0; y < 48 && y < f->height; ++y) {
    std::uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int b = 0; b < 11 && b * 48 + 48 <= f->width; ++b) {
      const bool white = b == 0 || ((number >> (10 - b)) & 1) != 0;
      std::memset(row + b * 48, white ? 235 : 128, 48);
    }
  }
}

void paint(AVFrame* f, int i) {
  av_frame_make_writable(f);
  for (int y = 0; y < f->height; ++y) {
    std::uint8_t* row = f->data[0] + y * f->linesize[0];
    for (int x = 0; x < f->width; ++x) row[x] = static_cast<std::uint8_t>(x + y + 3 * i);
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < f->height / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 64 + 40 * p + i % 50, f->width / 2);
  }
}

// Encodes one picture and writes its packets, each with `sei` in front.
bool send(AVFormatContext* oc, Video& v, AVFrame* frame, const Bytes& sei) {
  if (avcodec_send_frame(v.enc, frame) < 0) return false;
  AVPacket* pkt = av_packet_alloc();
  bool ok = true;
  while (avcodec_receive_packet(v.enc, pkt) >= 0) {
    AVPacket* out = av_packet_alloc();
    av_new_packet(out, static_cast<int>(sei.size()) + pkt->size);
    if (!sei.empty()) std::memcpy(out->data, sei.data(), sei.size());
    std::memcpy(out->data + sei.size(), pkt->data, static_cast<std::size_t>(pkt->size));
    av_packet_copy_props(out, pkt);
    out->stream_index = v.st->index;
    av_packet_rescale_ts(out, v.enc->time_base, v.st->time_base);
    ok = av_interleaved_write_frame(oc, out) >= 0 && ok;
    av_packet_free(&out);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return ok;
}

void close_video(Video& v) {
  av_frame_free(&v.frame);
  avcodec_free_context(&v.enc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9 && argc != 11) {
    std::fprintf(stderr,
                 "usage: camera_sender URL SECONDS GENERATION CUE_FROM CUE_COUNT CUE_ID [STALL_AT STALL_SECONDS "
                 "[SWITCH_FILE SWITCH_GENERATION]]\n");
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::atof(argv[2]);
  const std::uint32_t generation = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const int cue_from = std::atoi(argv[4]), cue_count = std::atoi(argv[5]);
  const std::uint32_t cue_id = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
  const int stall_frame = argc >= 9 ? static_cast<int>(std::atof(argv[7]) * 60) : -1;
  const double stall_seconds = argc >= 9 ? std::atof(argv[8]) : 0;
  const std::string switch_file = argc == 11 ? argv[9] : "";
  const std::uint32_t switch_generation = argc == 11 ? static_cast<std::uint32_t>(std::strtoul(argv[10], nullptr, 10)) : 0;
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();

  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", url.c_str()) < 0) return 3;
  Video main_video, camera;
  if (!open_video(oc, main_video, 320, 240, 0x100, 30)) return 4;
  if (generation != 0 && !open_video(oc, camera, 1280, 720, 0x1E00, 30)) return 4;
  av_dict_set(&oc->metadata, "service_name", "Korvanel Sender", 0);
  if (avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) return 5;
  if (avformat_write_header(oc, nullptr) < 0) return 6;

  Bytes camera_sei = kvpeer::h264_sei_unit("Korvanel-CamGen1", generation, 0);
  bool switched = switch_file.empty();
  const Bytes cue_sei = kvpeer::h264_sei_unit("Korvanel-SyncCue", cue_id, ~cue_id);
  const Bytes none;
  const int frames = static_cast<int>(seconds * 60);
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < frames && ok; ++i) {
    if (i == stall_frame) {
      const auto pause = std::chrono::microseconds(static_cast<std::int64_t>(stall_seconds * 1e6));
      std::this_thread::sleep_for(pause);
      start += pause;
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<std::int64_t>(i * 1e6 / 60)));
    paint(main_video.frame, i);
    main_video.frame->pts = i;
    const bool cue = cue_count > 0 && i >= cue_from && i < cue_from + cue_count;
    ok = send(oc, main_video, main_video.frame, cue ? cue_sei : none);
    if (generation != 0 && ok && i % 2 == 0) {
      const int number = i / 2;
      // Key pictures come every 30 camera pictures: 15 is halfway between two.
      std::FILE* marker = !switched && number % 30 == 15 ? std::fopen(switch_file.c_str(), "rb") : nullptr;
      if (marker) {
        std::fclose(marker);
        switched = true;
        camera_sei = kvpeer::h264_sei_unit("Korvanel-CamGen1", switch_generation, 0);
        std::printf("switch %d\n", number);
        std::fflush(stdout);
      }
      paint(camera.frame, i);
      paint_number(camera.frame, number);
      camera.frame->pts = i;
      ok = send(oc, camera, camera.frame, camera_sei);
    }
  }
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  close_video(main_video);
  if (generation != 0) close_video(camera);
  avformat_free_context(oc);
  return ok ? 0 : 7;
}
