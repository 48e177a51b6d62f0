#pragma once
// OBS's FFmpeg entry points as the dongle's decoders use them, and how the plug-in finds them at
// run time (inside OBS the libraries are loaded already; else from OBS's program folder).
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

namespace kvdongle {

// FFmpeg's entry points in one table, so a test can hand a decoder a table that is not ready.
struct KvdFfmpeg {
  const AVCodec* (*avcodec_find_decoder)(enum AVCodecID) = nullptr;
  const AVCodec* (*avcodec_find_decoder_by_name)(const char*) = nullptr;
  const AVCodecHWConfig* (*avcodec_get_hw_config)(const AVCodec*, int) = nullptr;
  AVCodecContext* (*avcodec_alloc_context3)(const AVCodec*) = nullptr;
  int (*avcodec_open2)(AVCodecContext*, const AVCodec*, AVDictionary**) = nullptr;
  void (*avcodec_free_context)(AVCodecContext**) = nullptr;
  int (*avcodec_send_packet)(AVCodecContext*, const AVPacket*) = nullptr;
  int (*avcodec_receive_frame)(AVCodecContext*, AVFrame*) = nullptr;
  AVPacket* (*av_packet_alloc)() = nullptr;
  void (*av_packet_free)(AVPacket**) = nullptr;
  void (*avcodec_flush_buffers)(AVCodecContext*) = nullptr;
  AVFrame* (*av_frame_alloc)() = nullptr;
  void (*av_frame_free)(AVFrame**) = nullptr;
  void (*av_frame_unref)(AVFrame*) = nullptr;
  int (*av_hwdevice_ctx_create)(AVBufferRef**, enum AVHWDeviceType, const char*, AVDictionary*, int) = nullptr;
  AVBufferRef* (*av_buffer_ref)(const AVBufferRef*) = nullptr;
  void (*av_buffer_unref)(AVBufferRef**) = nullptr;
  int (*av_hwframe_transfer_data)(AVFrame*, const AVFrame*, int) = nullptr;
  void (*av_log_set_level)(int) = nullptr;
  int (*av_dict_set)(AVDictionary**, const char*, const char*, int) = nullptr;
  void (*av_dict_free)(AVDictionary**) = nullptr;
  int (*av_frame_ref)(AVFrame*, const AVFrame*) = nullptr;
  void (*av_frame_move_ref)(AVFrame*, AVFrame*) = nullptr;
  bool ready = false;
};
// OBS's FFmpeg as the plug-in finds it at run time: the avcodec and avutil the process has loaded
// (inside OBS they are), else both loaded from the folder `folder` names, avutil first, entry
// points resolved by name; ready only when both were found with every entry point. Where `folder`
// names none (a system whose plug-in always has the FFmpeg it links), the `linked` table (not
// ready without one).
KvdFfmpeg kvd_find_ffmpeg(const std::function<std::string()>& folder, KvdFfmpeg (*linked)());

}  // namespace kvdongle
