/*
 * Fills one table of FFmpeg function pointers by looking names up in two shared libraries, so the
 * decoders call through the table and not through linked symbols. Libraries already in the process
 * come first, then a folder the caller names, then the caller's own linked table. The result is
 * usable only when its ready flag is set.
 */
#include "plugin/dongle/dongle_ffmpeg.h"

#include "platform/dynamic_library.h"
#include "platform/ffmpeg_files.h"

namespace kvdongle {

KvdFfmpeg kvd_find_ffmpeg(const std::function<std::string()>& folder, KvdFfmpeg (*linked)()) {
  // The major versions come from the headers compiled against. FFmpeg keeps its struct layouts
  // compatible only within one major version, so a library of another major must not be picked up
  // here.
  const std::string codec_file = kvos::ffmpeg_library_file("avcodec", LIBAVCODEC_VERSION_MAJOR);
  const std::string util_file = kvos::ffmpeg_library_file("avutil", LIBAVUTIL_VERSION_MAJOR);
  kvos::DynamicLibrary codec = kvos::DynamicLibrary::find_loaded(codec_file);
  kvos::DynamicLibrary util = kvos::DynamicLibrary::find_loaded(util_file);
  KvdFfmpeg t;
  if (!codec.valid() || !util.valid()) {
    // One missing library is enough to get here, and then both are opened from the folder,
    // replacing a handle that was found. The folder is not asked for when both are loaded.
    const std::string dir = folder ? folder() : std::string();
    if (dir.empty()) return linked ? linked() : t;
    // avutil first: avcodec's own dependencies are then found loaded or beside it.
    util = kvos::DynamicLibrary::open(dir + util_file);
    // The path is joined without a separator, so the folder's text has to end in one.
    codec = kvos::DynamicLibrary::open(dir + codec_file);
    // The table is still untouched here: every pointer null and ready false.
    if (!codec.valid() || !util.valid()) return t;
  }
  // The modules stay loaded for the process (the holders never unload): the table points into them.
  codec.bind("avcodec_find_decoder", t.avcodec_find_decoder);
  codec.bind("avcodec_find_decoder_by_name", t.avcodec_find_decoder_by_name);
  codec.bind("avcodec_get_hw_config", t.avcodec_get_hw_config);
  codec.bind("avcodec_alloc_context3", t.avcodec_alloc_context3);
  codec.bind("avcodec_open2", t.avcodec_open2);
  codec.bind("avcodec_free_context", t.avcodec_free_context);
  codec.bind("avcodec_send_packet", t.avcodec_send_packet);
  codec.bind("avcodec_receive_frame", t.avcodec_receive_frame);
  // The packet functions live in avcodec in spite of their av_ prefix; the frame, buffer and
  // dictionary ones below come from avutil.
  codec.bind("av_packet_alloc", t.av_packet_alloc);
  codec.bind("av_packet_free", t.av_packet_free);
  codec.bind("avcodec_flush_buffers", t.avcodec_flush_buffers);
  util.bind("av_frame_alloc", t.av_frame_alloc);
  util.bind("av_frame_free", t.av_frame_free);
  util.bind("av_frame_unref", t.av_frame_unref);
  util.bind("av_hwdevice_ctx_create", t.av_hwdevice_ctx_create);
  util.bind("av_buffer_ref", t.av_buffer_ref);
  util.bind("av_buffer_unref", t.av_buffer_unref);
  util.bind("av_hwframe_transfer_data", t.av_hwframe_transfer_data);
  util.bind("av_log_set_level", t.av_log_set_level);
  util.bind("av_dict_set", t.av_dict_set);
  util.bind("av_dict_free", t.av_dict_free);
  util.bind("av_frame_ref", t.av_frame_ref);
  util.bind("av_frame_move_ref", t.av_frame_move_ref);
  // A new entry point needs its field, its bind and a term here, or ready could be true with that
  // pointer null.
  t.ready = t.avcodec_find_decoder && t.avcodec_find_decoder_by_name && t.avcodec_get_hw_config &&
            t.avcodec_alloc_context3 && t.avcodec_open2 && t.avcodec_free_context && t.avcodec_send_packet &&
            t.avcodec_receive_frame && t.av_packet_alloc && t.av_packet_free && t.avcodec_flush_buffers &&
            t.av_frame_alloc && t.av_frame_free && t.av_frame_unref && t.av_hwdevice_ctx_create && t.av_buffer_ref &&
            t.av_buffer_unref && t.av_hwframe_transfer_data && t.av_log_set_level && t.av_dict_set && t.av_dict_free &&
            t.av_frame_ref && t.av_frame_move_ref;
  return t;
}

}  // namespace kvdongle
