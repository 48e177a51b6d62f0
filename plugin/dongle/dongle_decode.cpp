/*
 * Builds the process-wide FFmpeg and CUDA tables on first use, then uses the FFmpeg one to turn
 * JPEG bytes into planar frames. KvdCpuDecoder opens one codec context and lends it, with a reused
 * packet and frame, to kvd_decode_jpeg on each call, so one decoder must not be used from two
 * threads at once. A setup step that fails leaves a null member, which later makes decode give
 * null. The frame can then go to kvd_obs_format or kvd_to_nv12, which accept the same six pixel
 * formats.
 */
#include "plugin/dongle/dongle_decode.h"

#include <algorithm>

#include "platform/ffmpeg_files.h"


namespace kvdongle {

namespace {

// The entry points the plug-in was linked with.
KvdFfmpeg linked_ffmpeg() {
  KvdFfmpeg t;
  t.avcodec_find_decoder = ::avcodec_find_decoder;
  t.avcodec_find_decoder_by_name = ::avcodec_find_decoder_by_name;
  t.avcodec_get_hw_config = ::avcodec_get_hw_config;
  t.avcodec_alloc_context3 = ::avcodec_alloc_context3;
  t.avcodec_open2 = ::avcodec_open2;
  t.avcodec_free_context = ::avcodec_free_context;
  t.avcodec_send_packet = ::avcodec_send_packet;
  t.avcodec_receive_frame = ::avcodec_receive_frame;
  t.av_packet_alloc = ::av_packet_alloc;
  t.av_packet_free = ::av_packet_free;
  t.avcodec_flush_buffers = ::avcodec_flush_buffers;
  t.av_frame_alloc = ::av_frame_alloc;
  t.av_frame_free = ::av_frame_free;
  t.av_frame_unref = ::av_frame_unref;
  t.av_hwdevice_ctx_create = ::av_hwdevice_ctx_create;
  t.av_buffer_ref = ::av_buffer_ref;
  t.av_buffer_unref = ::av_buffer_unref;
  t.av_hwframe_transfer_data = ::av_hwframe_transfer_data;
  t.av_log_set_level = ::av_log_set_level;
  t.av_dict_set = ::av_dict_set;
  t.av_dict_free = ::av_dict_free;
  t.av_frame_ref = ::av_frame_ref;
  t.av_frame_move_ref = ::av_frame_move_ref;
  // Set without a check because the entries above are bound at link time.
  t.ready = true;
  return t;
}

}  // namespace

const KvdFfmpeg& kvd_ffmpeg() {
  // Found once; a failed search is not tried again.
  static const KvdFfmpeg table = kvd_find_ffmpeg(kvos::obs_ffmpeg_dir, linked_ffmpeg);
  return table;
}

const KvdCuda& kvd_cuda() {
  // Only a driver that has every entry point and answers cuInit with success counts; never assumed.
  // The library stays loaded for the process: the table's entry points point into it.
  static const KvdCuda cuda = [] {
    static kvos::CudaDriver driver = kvos::load_cuda_driver();
    KvdCuda c;
    // The assignment fills only the base part of KvdCuda, so ready has to be set separately.
    if (driver.ready) static_cast<kvos::CudaEntryPoints&>(c) = driver.entry;
    c.ready = driver.ready;
    return c;
  }();
  return cuda;
}

AVFrame* kvd_decode_jpeg(const KvdFfmpeg& ff, AVCodecContext* context, AVPacket* packet, AVFrame* frame,
                         const std::uint8_t* bytes, std::size_t n) {
  // AVPacket holds its size in an int, so a larger n would not survive the cast below.
  if (!context || !packet || !frame || !bytes || n == 0 || n > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  ff.av_frame_unref(frame);
  packet->data = const_cast<std::uint8_t*>(bytes);
  packet->size = static_cast<int>(n);
  const int sent = ff.avcodec_send_packet(context, packet);
  // The packet only borrowed the caller's bytes; clearing it keeps no pointer to them after this
  // call.
  packet->data = nullptr;
  packet->size = 0;
  if (sent < 0) {
    ff.avcodec_flush_buffers(context);
    return nullptr;
  }
  if (ff.avcodec_receive_frame(context, frame) < 0) return nullptr;
  return frame;
}

KvdCpuDecoder::KvdCpuDecoder(const KvdFfmpeg& ffmpeg) : ff_(ffmpeg) {
  if (!ff_.ready) return;
  const AVCodec* codec = ff_.avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return;
  context_ = ff_.avcodec_alloc_context3(codec);
  if (!context_) return;
  // Frame threading would hold pictures back, but kvd_decode_jpeg expects the picture straight
  // after its one send.
  context_->thread_count = 1;
  if (ff_.avcodec_open2(context_, codec, nullptr) < 0) {
    // This also nulls context_, so usable() turns false and the destructor does not free it again.
    ff_.avcodec_free_context(&context_);
    return;
  }
  packet_ = ff_.av_packet_alloc();
  frame_ = ff_.av_frame_alloc();
}

// The null checks also cover a table that is not ready: nothing was allocated, so none of its
// entries is called.
KvdCpuDecoder::~KvdCpuDecoder() {
  if (packet_) ff_.av_packet_free(&packet_);
  if (frame_) ff_.av_frame_free(&frame_);
  if (context_) ff_.avcodec_free_context(&context_);
}

AVFrame* KvdCpuDecoder::decode(const std::uint8_t* bytes, std::size_t n) {
  return kvd_decode_jpeg(ff_, context_, packet_, frame_, bytes, n);
}

video_format kvd_obs_format(int pix_fmt) {
  switch (pix_fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return VIDEO_FORMAT_I420;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      return VIDEO_FORMAT_I422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      return VIDEO_FORMAT_I444;
    default:
      return VIDEO_FORMAT_NONE;
  }
}

bool kvd_to_nv12(const AVFrame* frame, std::vector<std::uint8_t>& out) {
  if (!frame) return false;
  // How many source chroma rows and columns go into one output pair.
  int rows = 0, cols = 0;
  switch (frame->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      rows = cols = 1;
      break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      rows = 2, cols = 1;
      break;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      rows = cols = 2;
      break;
    default:
      return false;
  }
  const int w = frame->width, h = frame->height;
  if (w <= 0 || h <= 0) return false;
  // Odd sizes round down: 5x3 gives 2x1 pairs and 15 + 4 = 19 bytes. The blocks therefore stay
  // inside the source planes.
  const std::size_t cw = static_cast<std::size_t>(w / 2), ch = static_cast<std::size_t>(h / 2);
  // The rejections all come earlier, so a false return leaves out untouched.
  out.resize(static_cast<std::size_t>(w) * h + ch * cw * 2);
  std::uint8_t* o = out.data();
  // Copied row by row because linesize may be larger than w.
  for (int y = 0; y < h; ++y, o += w) std::copy_n(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0], w, o);
  // Adding n / 2 before dividing rounds halves up: samples 3 and 4 give (7 + 1) / 2 = 4. With n =
  // 1 it adds 0 and the sample is copied.
  const int n = rows * cols;
  for (std::size_t i = 0; i < ch; ++i) {
    for (std::size_t j = 0; j < cw; ++j) {
      unsigned cb = 0, cr = 0;
      for (int r = 0; r < rows; ++r) {
        // For 4:2:2, output row 3 averages source rows 6 and 7.
        const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(i * rows + r);
        const std::uint8_t* u = frame->data[1] + y * frame->linesize[1] + j * cols;
        const std::uint8_t* v = frame->data[2] + y * frame->linesize[2] + j * cols;
        for (int c = 0; c < cols; ++c) cb += u[c], cr += v[c];
      }
      *o++ = static_cast<std::uint8_t>((cb + n / 2) / n);
      *o++ = static_cast<std::uint8_t>((cr + n / 2) / n);
    }
  }
  return true;
}

}  // namespace kvdongle
