#pragma once
// FFmpeg reached at run time: the receiver never links it. Start-up loads libavutil, libavcodec and
// libavformat and fills two tables of entry points; everything else calls through them.
//
// The structures the feed path reads directly (AVFormatContext, AVStream, AVCodecParameters, ...)
// have the layout of the headers this program is built with, so only the library majors of those
// headers are loaded: another major would be read at the wrong offsets.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
}

#include <cstdint>
#include <functional>
#include <string>

namespace kvcapture {

// The file names of the three libraries, from the build's header versions ("libavutil.so.59" on Linux, "avutil-59.dll" on Windows, ...).
std::string avutil_file_name();
std::string avcodec_file_name();
std::string avformat_file_name();

// Entry points for opening the feed, demuxing and decoding. One process-wide instance.
struct FFDecode {
  decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::avformat_network_init) avformat_network_init = nullptr;
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_unref) av_frame_unref = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_get) av_dict_get = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
  decltype(&::av_cpu_count) av_cpu_count = nullptr;
};

// Entry points for copies of codec parameters and packets and for writing MKV and MP4 files. A
// plain value: either every pointer is set or none is (then recording, replay and clips are off).
struct FF {
  decltype(&::avcodec_parameters_alloc) avcodec_parameters_alloc = nullptr;
  decltype(&::avcodec_parameters_copy) avcodec_parameters_copy = nullptr;
  decltype(&::avcodec_parameters_free) avcodec_parameters_free = nullptr;
  decltype(&::av_packet_clone) av_packet_clone = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2 = nullptr;
  decltype(&::avformat_free_context) avformat_free_context = nullptr;
  decltype(&::avformat_new_stream) avformat_new_stream = nullptr;
  decltype(&::avio_open) avio_open = nullptr;
  decltype(&::avio_closep) avio_closep = nullptr;
  decltype(&::avformat_write_header) avformat_write_header = nullptr;
  decltype(&::av_interleaved_write_frame) av_interleaved_write_frame = nullptr;
  decltype(&::av_write_trailer) av_write_trailer = nullptr;
  decltype(&::av_rescale_q) av_rescale_q = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_get) av_dict_get = nullptr;

  // True when all 16 entry points are set.
  bool complete() const;
};

// The process-wide decode table; filled by `load_ffmpeg`, read-only afterwards.
FFDecode& ffdecode();

// Loads the three libraries from `folder` (folder + "/" + file name), or through the system
// loader's search when `folder` is empty, and resolves the decode table. False when a library or
// an entry point is missing; libraries already loaded stay loaded, and a partly filled table must
// not be used.
bool load_ffmpeg(const std::string& folder);

// The exit code and the standard-error line of a start-up whose FFmpeg could not be loaded.
inline constexpr int k_ffmpeg_exit_code = 3;
std::string ffmpeg_load_failure_text(const std::string& folder);
// Start-up's FFmpeg step: loads FFmpeg; on failure writes the failure line to standard error and
// gives k_ffmpeg_exit_code; on success sets FFmpeg's log level to errors only, starts its network
// layer, records the start-up step "FFmpeg loaded" through `record_step` (when given), prints the
// libsrt inventory line and gives 0.
int ffmpeg_startup(const std::string& folder, const std::function<void(const char* step)>& record_step = {});

// The muxing table from the libraries `load_ffmpeg` loaded (nothing is loaded here); all null
// when any entry point is missing.
FF load_mux_table();

// FFmpeg's text for an error code (at most 127 characters).
std::string ffmpeg_error_text(int code);

// One inventory line for a library of the FFmpeg folder: "<label>: <size> bytes, SHA-256 <12
// digits>... (loaded)" or "(beside FFmpeg, not loaded yet)", or "<label>: not found or not readable".
std::string ffmpeg_inventory(const std::string& label, const std::string& module, const std::string& folder);
// The line start-up prints for the SRT library FFmpeg brings in: the flavour the process has
// loaded, else the first one found beside FFmpeg.
std::string srt_inventory_line(const std::string& folder);

// The size and the first 12 upper-case hex digits of the SHA-256 of a file of at most 64 MiB.
struct FileDigest {
  bool ok = false;
  std::uint64_t size = 0;
  std::string digits;
};
inline constexpr std::uint64_t k_inventory_max_bytes = 67'108'864;
FileDigest file_sha256(const std::string& path);

}  // namespace kvcapture
