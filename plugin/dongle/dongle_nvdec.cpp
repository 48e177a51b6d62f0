#include "plugin/dongle/dongle_nvdec.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include <utility>

namespace kvdongle {

AVPixelFormat kvd_nvdec_format(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* f = offered; f && *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_CUDA) return *f;
  return AV_PIX_FMT_NONE;
}

KvdNvdec::KvdNvdec(const KvdFfmpeg& ffmpeg, const KvdCuda& driver) : ff(ffmpeg), cuda(driver) {}

void KvdNvdec::open(void* d3d11_device) {
  close();
  reason = "not tried";
  cuda_device = -1;
  // The steps in order; the first one failing names the reason (the table of kvd_nvdec_reason).
  KvdNvdecAnswers a;
  a.cuda_ready = cuda.ready;
  a.ffmpeg_ready = ff.ready;
  if (a.cuda_ready && a.ffmpeg_ready) {
    // NVDEC decodes on the GPU that OBS draws on, so that the drawing can copy inside it.
    cuda_device = kvos::cuda_device_of_d3d11(cuda, d3d11_device);
    a.adapter_is_cuda = cuda_device >= 0;
  }
  const AVCodec* codec = nullptr;
  if (a.adapter_is_cuda) {
    codec = ff.avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    a.mjpeg_decoder = codec != nullptr;
    AVDictionary* options = nullptr;
    // FFmpeg works in the device's primary context: the one the drawing registers its textures in.
    ff.av_dict_set(&options, "primary_ctx", "1", 0);
    const std::string name = std::to_string(cuda_device);
    a.cuda_device_context = ff.av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_CUDA, name.c_str(), options, 0) >= 0;
    ff.av_dict_free(&options);
  }
  if (a.mjpeg_decoder && a.cuda_device_context) {
    kvos::cuda::Context retained = nullptr;
    a.primary_context = cuda.cuDevicePrimaryCtxRetain(&retained, cuda_device) == 0;
    if (a.primary_context) cuda_context = retained;
  }
  if (a.primary_context) {
    AVCodecContext* c = ff.avcodec_alloc_context3(codec);
    if (c) {
      c->hw_device_ctx = ff.av_buffer_ref(device);
      c->get_format = kvd_nvdec_format;
      c->extra_hw_frames = 8;
      if (c->hw_device_ctx && ff.avcodec_open2(c, codec, nullptr) >= 0) {
        context = c;
        a.codec_opened = true;
      } else {
        ff.avcodec_free_context(&c);
      }
    }
  }
  if (a.codec_opened) {
    packet = ff.av_packet_alloc();
    frame = ff.av_frame_alloc();
  }
  reason = kvd_nvdec_reason(a);
}

void KvdNvdec::close() {
  if (packet) ff.av_packet_free(&packet);
  if (frame) ff.av_frame_free(&frame);
  if (context) ff.avcodec_free_context(&context);
  if (device) ff.av_buffer_unref(&device);
  if (cuda_context) cuda.cuDevicePrimaryCtxRelease_v2(cuda_device);
  cuda_context = nullptr;
  reason.clear();
}

AVFrame* KvdNvdec::decode(const std::uint8_t* bytes, std::size_t n) {
  return kvd_decode_jpeg(ff, context, packet, frame, bytes, n);
}

bool kvd_nvdec_frame_taken(const AVFrame* f) {
  if (!f) return false;
  const bool cuda_format = f->format == AV_PIX_FMT_CUDA;
  const bool frames_context = f->hw_frames_ctx != nullptr;
  // NV12's chroma plane has half the height; NV16 (4:2:2) and the rest are not what the textures hold.
  const bool nv12 = frames_context &&
                    reinterpret_cast<const AVHWFramesContext*>(f->hw_frames_ctx->data)->sw_format == AV_PIX_FMT_NV12;
  return kvd_nvdec_accepts(cuda_format, frames_context, nv12);
}

bool dongle_gpu_decode(KvdJpegDecoder* nvdec, KvdNvdecRefusals& refusals, KvdCpuDecoder& cpu, const KvdFfmpeg& ff,
                       const std::vector<std::uint8_t>& jpeg, KvdPicture& out, bool* turned_off) {
  if (turned_off) *turned_off = false;
  if (nvdec && refusals.in_use()) {
    AVFrame* f = nvdec->decode(jpeg.data(), jpeg.size());
    if (kvd_nvdec_frame_taken(f)) {
      AVFrame* kept = ff.av_frame_alloc();
      if (kept) {
        ff.av_frame_move_ref(kept, f);
        const KvdFfmpeg* table = &ff;
        out.hw_frame = std::shared_ptr<AVFrame>(kept, [table](AVFrame* p) { table->av_frame_free(&p); });
        out.width = kept->width;
        out.height = kept->height;
        out.nv12.clear();
        refusals.accepted();
        return true;
      }
    }
    if (f) ff.av_frame_unref(f);
    const bool off = refusals.refused();
    if (turned_off) *turned_off = off;
  }
  const AVFrame* f = cpu.decode(jpeg.data(), jpeg.size());
  // The drawing's chroma plane is half the picture in both directions: an odd size has no NV12.
  if (!f || f->width % 2 || f->height % 2 || !kvd_to_nv12(f, out.nv12)) return false;
  out.hw_frame.reset();
  out.width = f->width;
  out.height = f->height;
  return true;
}

void dongle_keep_picture(std::deque<KvdPicture>& pictures, KvdPicture&& picture) {
  pictures.push_back(std::move(picture));
  while (pictures.size() > kKvdMaxPictures) pictures.pop_front();
}

}  // namespace kvdongle
