/*
 * Reaches FFmpeg through tables of function pointers and describes the library files in use.
 * ffmpeg_startup calls load_ffmpeg, which opens the three libraries and fills the process-wide
 * table behind ffdecode(). load_mux_table comes later, since it searches just the libraries
 * already in the process, and it returns its table by value. Either table is handed over whole or
 * not at all. The inventory functions build one line of text from a file's size and hash,
 * preferring the copy the process has loaded over one in the folder.
 */
#include "receiver/capture/ffmpeg.h"

#include <cstdio>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/ffmpeg_files.h"
#include "platform/program.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"

namespace kvcapture {
namespace {

// "/opt/ff" and "/opt/ff/" both give "/opt/ff/" plus the file name.
std::string library_path(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;  // the loader's own search
  if (folder.back() == '/') return folder + file;
  return folder + "/" + file;
}

// Resolves one entry point into a typed slot; false when it is missing.
template <class Fn>
bool resolve(const kvos::DynamicLibrary& lib, const char* name, Fn& slot) {
  // The slot is written on a miss too and then holds null. The cast is unchecked, so the name
  // passed must be that of the function the slot was declared from.
  slot = reinterpret_cast<Fn>(lib.symbol(name));
  return slot != nullptr;
}

}  // namespace

std::string avutil_file_name() { return kvos::ffmpeg_library_file("avutil", LIBAVUTIL_VERSION_MAJOR); }
std::string avcodec_file_name() { return kvos::ffmpeg_library_file("avcodec", LIBAVCODEC_VERSION_MAJOR); }
std::string avformat_file_name() { return kvos::ffmpeg_library_file("avformat", LIBAVFORMAT_VERSION_MAJOR); }

// Built on the first call with null pointers. load_ffmpeg assigns into this same object, so
// references taken earlier see the filled table.
FFDecode& ffdecode() {
  static FFDecode table;
  return table;
}

// A pointer added to FF has to be added here and in load_mux_table as well, or a table lacking it
// would still pass as complete.
bool FF::complete() const {
  return avcodec_parameters_alloc && avcodec_parameters_copy && avcodec_parameters_free && av_packet_clone &&
         av_packet_free && avformat_alloc_output_context2 && avformat_free_context && avformat_new_stream &&
         avio_open && avio_closep && avformat_write_header && av_interleaved_write_frame && av_write_trailer &&
         av_rescale_q && av_dict_set && av_dict_get;
}

bool load_ffmpeg(const std::string& folder) {
  // Loaded in dependency order so that each library finds the one before it already in the process.
  auto util = kvos::DynamicLibrary::open(library_path(folder, avutil_file_name()));
  auto codec = kvos::DynamicLibrary::open(library_path(folder, avcodec_file_name()));
  auto format = kvos::DynamicLibrary::open(library_path(folder, avformat_file_name()));
  // Returns before the table is touched, so a failed load leaves earlier entry points usable.
  if (!util.valid() || !codec.valid() || !format.valid()) return false;

  // Resolved into a table of its own and taken whole: a folder without every entry point leaves the
  // table that is in use as it was.
  FFDecode t{};
  // `&=` does not short-circuit: the remaining names are still looked up after a miss, and one
  // miss is enough to reject the table.
  bool ok = true;
  ok &= resolve(codec, "avcodec_find_decoder", t.avcodec_find_decoder);
  ok &= resolve(codec, "avcodec_alloc_context3", t.avcodec_alloc_context3);
  ok &= resolve(codec, "avcodec_open2", t.avcodec_open2);
  ok &= resolve(codec, "avcodec_send_packet", t.avcodec_send_packet);
  ok &= resolve(codec, "avcodec_receive_frame", t.avcodec_receive_frame);
  ok &= resolve(codec, "avcodec_parameters_to_context", t.avcodec_parameters_to_context);
  // Each name is looked up in the library that exports it: packet functions in libavcodec, frame
  // and dictionary functions in libavutil.
  ok &= resolve(codec, "av_packet_alloc", t.av_packet_alloc);
  ok &= resolve(codec, "av_packet_unref", t.av_packet_unref);
  ok &= resolve(codec, "avcodec_free_context", t.avcodec_free_context);
  ok &= resolve(format, "avformat_open_input", t.avformat_open_input);
  ok &= resolve(format, "avformat_find_stream_info", t.avformat_find_stream_info);
  ok &= resolve(format, "av_read_frame", t.av_read_frame);
  ok &= resolve(format, "avformat_close_input", t.avformat_close_input);
  ok &= resolve(format, "avformat_network_init", t.avformat_network_init);
  ok &= resolve(format, "avformat_alloc_context", t.avformat_alloc_context);
  ok &= resolve(util, "av_frame_alloc", t.av_frame_alloc);
  ok &= resolve(util, "av_frame_unref", t.av_frame_unref);
  ok &= resolve(util, "av_frame_free", t.av_frame_free);
  ok &= resolve(codec, "av_packet_free", t.av_packet_free);
  ok &= resolve(util, "av_dict_set", t.av_dict_set);
  ok &= resolve(util, "av_dict_get", t.av_dict_get);
  ok &= resolve(util, "av_dict_free", t.av_dict_free);
  ok &= resolve(util, "av_strerror", t.av_strerror);
  ok &= resolve(util, "av_log_set_level", t.av_log_set_level);
  ok &= resolve(util, "av_cpu_count", t.av_cpu_count);
  // A plain struct copy without a lock, so it has to be done before other threads call through the
  // table.
  if (ok) ffdecode() = t;
  // The holders go out of scope without unloading: the libraries stay for the life of the process.
  return ok;
}

std::string ffmpeg_load_failure_text(const std::string& folder) {
  return "FFmpeg DLLs not found in " + folder + "\n";
}

int ffmpeg_startup(const std::string& folder, const std::function<void(const char* step)>& record_step) {
  // Has to come first: the calls below go through pointers that are null until the load succeeds.
  if (!load_ffmpeg(folder)) {
    kvlog::err("%s", ffmpeg_load_failure_text(folder).c_str());
    return k_ffmpeg_exit_code;
  }
  FFDecode& t = ffdecode();
  // Set before the network layer starts, so the level already applies to what that step logs.
  t.av_log_set_level(AV_LOG_ERROR);
  t.avformat_network_init();
  if (record_step) record_step("FFmpeg loaded");
  // Printed after the load, because the line depends on which SRT library the process now holds.
  kvlog::out("%s\n", srt_inventory_line(folder).c_str());
  return 0;
}

// Opens nothing itself: if one of the three libraries is not in the process yet, the result is an
// empty table.
FF load_mux_table() {
  auto codec = kvos::DynamicLibrary::find_loaded(avcodec_file_name());
  auto format = kvos::DynamicLibrary::find_loaded(avformat_file_name());
  auto util = kvos::DynamicLibrary::find_loaded(avutil_file_name());
  FF t;
  if (!codec.valid() || !format.valid() || !util.valid()) return FF{};
  bool ok = true;
  ok &= resolve(codec, "avcodec_parameters_alloc", t.avcodec_parameters_alloc);
  ok &= resolve(codec, "avcodec_parameters_copy", t.avcodec_parameters_copy);
  ok &= resolve(codec, "avcodec_parameters_free", t.avcodec_parameters_free);
  ok &= resolve(codec, "av_packet_clone", t.av_packet_clone);
  ok &= resolve(codec, "av_packet_free", t.av_packet_free);
  ok &= resolve(format, "avformat_alloc_output_context2", t.avformat_alloc_output_context2);
  ok &= resolve(format, "avformat_free_context", t.avformat_free_context);
  ok &= resolve(format, "avformat_new_stream", t.avformat_new_stream);
  ok &= resolve(format, "avio_open", t.avio_open);
  ok &= resolve(format, "avio_closep", t.avio_closep);
  ok &= resolve(format, "avformat_write_header", t.avformat_write_header);
  ok &= resolve(format, "av_interleaved_write_frame", t.av_interleaved_write_frame);
  ok &= resolve(format, "av_write_trailer", t.av_write_trailer);
  ok &= resolve(util, "av_rescale_q", t.av_rescale_q);
  ok &= resolve(util, "av_dict_set", t.av_dict_set);
  ok &= resolve(util, "av_dict_get", t.av_dict_get);
  // A partly filled `t` is not returned, so a caller can test complete() once instead of checking
  // pointers one by one.
  return ok ? t : FF{};
}

std::string ffmpeg_error_text(int code) {
  char buffer[128] = {};
  auto fn = ffdecode().av_strerror;
  // Before a successful load there is no function to ask, and the text is empty.
  if (!fn) return {};
  fn(code, buffer, sizeof buffer);
  // Ends the text inside the buffer whatever the call wrote, which the conversion to a string
  // relies on.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// Reads the whole file into memory, hence the size limit. Whichever step fails, the result keeps
// ok false, size 0 and no digits.
FileDigest file_sha256(const std::string& path) {
  FileDigest result;
  std::string bytes;
  if (!kvcore::read_small_file(path, k_inventory_max_bytes, &bytes)) return result;
  kvcore::CngHash hash = kvcore::sha256_open_nothrow();
  std::uint8_t digest[32];
  if (!hash.is_open() || !hash.add(bytes.data(), bytes.size()) || !hash.finish(digest)) return result;
  static const char digits[] = "0123456789ABCDEF";
  // Six bytes make twelve digits, high half first: a byte of 0xA3 adds "A3".
  for (int i = 0; i < 6; ++i) {
    result.digits += digits[digest[i] >> 4];
    result.digits += digits[digest[i] & 15];
  }
  result.size = bytes.size();
  result.ok = true;
  return result;
}

std::string ffmpeg_inventory(const std::string& label, const std::string& module, const std::string& folder) {
  std::string loaded = kvos::DynamicLibrary::loaded_path(module);
  // A loaded copy wins over the folder, since the loader may have found it elsewhere. An empty
  // folder becomes ".", so the file is looked for in the current directory.
  std::string path = !loaded.empty() ? loaded : library_path(folder.empty() ? "." : folder, module);
  FileDigest digest = file_sha256(path);
  // A longer line is cut at 159 characters, so long labels cost the end of the text.
  char line[160];
  if (digest.ok) {
    std::snprintf(line, sizeof line, "%s: %llu bytes, SHA-256 %s... (%s)", label.c_str(),
                  static_cast<unsigned long long>(digest.size), digest.digits.c_str(),
                  loaded.empty() ? "beside FFmpeg, not loaded yet" : "loaded");
  } else {
    std::snprintf(line, sizeof line, "%s: not found or not readable", label.c_str());
  }
  return line;
}

// Tries three answers in turn: a flavour loaded in the process, one readable in the folder, and
// last a line saying that none was found.
std::string srt_inventory_line(const std::string& folder) {
  static const std::vector<std::string> flavours = kvos::srt_library_files();
  // Without a folder, "beside FFmpeg" is where the loader found libavformat.
  std::string beside = folder.empty() ? kvos::folder_of_path(kvos::DynamicLibrary::loaded_path(avformat_file_name())) : folder;
  for (const std::string& name : flavours)
    if (!kvos::DynamicLibrary::loaded_path(name).empty()) return ffmpeg_inventory("FFmpeg " + name, name, beside);
  for (const std::string& name : flavours) {
    // The digest serves here just as a test that the file can be read and is within the size
    // limit; ffmpeg_inventory computes it again for the line.
    if (file_sha256(library_path(beside, name)).ok) return ffmpeg_inventory("FFmpeg " + name, name, beside);
  }
  // Reached when no flavour was loaded or readable; it names the last one. back() needs a list
  // with at least one entry.
  return ffmpeg_inventory("FFmpeg " + flavours.back(), flavours.back(), beside);
}

}  // namespace kvcapture
