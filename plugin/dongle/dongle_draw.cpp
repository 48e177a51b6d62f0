#include "plugin/dongle/dongle_draw.h"

#include <graphics/graphics.h>

#include "platform/d3d11_textures.h"
#include "plugin/dongle/dongle_brb.h"
#include "plugin/dongle/dongle_gpu_choice.h"

namespace kvdongle {

const char kKvdNv12Effect[] = R"(uniform float4x4 ViewProj;
uniform texture2d image;
uniform texture2d image_uv;
uniform float lim;

sampler_state def_sampler {
	Filter   = Linear;
	AddressU = Clamp;
	AddressV = Clamp;
};

struct VertInOut {
	float4 pos : POSITION;
	float2 uv  : TEXCOORD0;
};

VertInOut VSDefault(VertInOut vert_in)
{
	VertInOut vert_out;
	vert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv  = vert_in.uv;
	return vert_out;
}

float4 PSNV12(VertInOut vert_in) : TARGET
{
	float2 uv = vert_in.uv;
	float y = image.Sample(def_sampler, uv).r;
	float2 c = image_uv.Sample(def_sampler, uv).rg - float2(0.5019608, 0.5019608);
	float3 rgb = float3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);
	rgb = lerp(rgb, (rgb - float3(0.0627451, 0.0627451, 0.0627451)) * 1.1643836, lim);
	return float4(saturate(rgb), 1.0);
}

technique Draw
{
	pass
	{
		vertex_shader = VSDefault(vert_in);
		pixel_shader  = PSNV12(vert_in);
	}
}
)";

namespace {

void destroy(gs_texture_t*& t) {
  if (t) gs_texture_destroy(t);
  t = nullptr;
}

// OBS's OpenGL renderer fills only dynamic textures from memory; on Direct3D 11 the textures are
// not dynamic and are filled with UpdateSubresource, without a staging texture.
std::uint32_t texture_flags(const KvdDrawDevice& device) { return device.d3d11 ? 0u : static_cast<std::uint32_t>(GS_DYNAMIC); }

bool holds_nv12(const std::vector<std::uint8_t>& nv12, int w, int h) {
  return nv12.size() >= static_cast<std::size_t>(w) * h + static_cast<std::size_t>(h / 2) * w;
}

// The two planes from memory into the textures, through the renderer's own way.
bool upload(const KvdDrawDevice& device, gs_texture_t* luma, gs_texture_t* chroma, const std::vector<std::uint8_t>& nv12,
            int w, int h) {
  if (!luma || !chroma || !holds_nv12(nv12, w, h)) return false;
  const std::uint8_t* uv = nv12.data() + static_cast<std::size_t>(w) * h;
  if (device.d3d11) {
    // Both planes' rows are w bytes: the chroma plane's w/2 pairs of two bytes.
    const kvos::D3d11Plane planes[2] = {{gs_texture_get_obj(luma), nv12.data(), static_cast<unsigned>(w)},
                                        {gs_texture_get_obj(chroma), uv, static_cast<unsigned>(w)}};
    return kvos::d3d11_update_textures(device.d3d11, planes, 2);
  }
  gs_texture_set_image(luma, nv12.data(), static_cast<std::uint32_t>(w), false);
  gs_texture_set_image(chroma, uv, static_cast<std::uint32_t>(w), false);
  return true;
}

void make_textures(const KvdDrawDevice& device, gs_texture_t*& luma, gs_texture_t*& chroma, int w, int h,
                   const std::vector<std::uint8_t>* with = nullptr) {
  // On OpenGL a picture at hand goes in as the textures are made (one copy instead of two).
  const bool whole = with && !device.d3d11 && holds_nv12(*with, w, h);
  const std::uint8_t* y = whole ? with->data() : nullptr;
  const std::uint8_t* c = whole ? with->data() + static_cast<std::size_t>(w) * h : nullptr;
  luma = gs_texture_create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), GS_R8, 1, whole ? &y : nullptr,
                           texture_flags(device));
  chroma = gs_texture_create(static_cast<std::uint32_t>(w / 2), static_cast<std::uint32_t>(h / 2), GS_R8G8, 1,
                             whole ? &c : nullptr, texture_flags(device));
}

// The two planes through the effect, with OBS's sRGB framebuffer switched off: the effect writes
// the picture's own values.
void draw(gs_effect_t* nv12, gs_texture_t* luma, gs_texture_t* chroma, float lim, int w, int h) {
  const bool srgb = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(false);
  gs_effect_set_texture(gs_effect_get_param_by_name(nv12, "image"), luma);
  gs_effect_set_texture(gs_effect_get_param_by_name(nv12, "image_uv"), chroma);
  gs_effect_set_float(gs_effect_get_param_by_name(nv12, "lim"), lim);
  while (gs_effect_loop(nv12, "Draw")) gs_draw_sprite(luma, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  gs_enable_framebuffer_srgb(srgb);
}

// Registers both textures with CUDA in the interop's context (kept across the release of any
// registration before): registered only when both registrations gave 0.
void register_textures(KvdSource& s, const KvdCuda& cuda, int w, int h) {
  KvdInterop& in = s.interop;
  const kvos::cuda::Context context = in.cuda_context;
  kvd_interop_release(in, cuda);
  in.luma_texture = gs_texture_get_obj(s.luma);
  in.chroma_texture = gs_texture_get_obj(s.chroma);
  in.width = w;
  in.height = h;
  in.chroma_height = h / 2;
  if (!cuda.ready || !in.luma_texture || !in.chroma_texture || cuda.cuCtxPushCurrent_v2(context) != 0) return;
  bool ok = cuda.cuGraphicsD3D11RegisterResource(&in.luma_resource, in.luma_texture, 0) == 0;
  if (!ok) in.luma_resource = nullptr;
  if (ok) {
    ok = cuda.cuGraphicsD3D11RegisterResource(&in.chroma_resource, in.chroma_texture, 0) == 0;
    if (!ok) in.chroma_resource = nullptr;
  }
  in.registered = ok;
  kvos::cuda::Context popped = nullptr;
  cuda.cuCtxPopCurrent_v2(&popped);
}

// NVDEC's picture into the registered textures by a device-to-array copy of each plane; true only
// when every CUDA call gave 0 (the textures keep what they had otherwise).
bool copy_in_gpu(KvdInterop& in, const AVFrame& f, const KvdCuda& cuda) {
  if (!cuda.ready || !in.registered || cuda.cuCtxPushCurrent_v2(in.cuda_context) != 0) return false;
  kvos::cuda::GraphicsResource resources[2] = {in.luma_resource, in.chroma_resource};
  bool ok = cuda.cuGraphicsMapResources(2, resources, nullptr) == 0;
  if (ok) {
    for (int plane = 0; plane < 2 && ok; ++plane) {
      kvos::cuda::Array array = nullptr;
      ok = cuda.cuGraphicsSubResourceGetMappedArray(&array, resources[plane], 0, 0) == 0;
      if (!ok) break;
      kvos::cuda::Memcpy2D copy;
      copy.srcMemoryType = kvos::cuda::MemoryType::device;
      copy.srcDevice = static_cast<kvos::cuda::DevicePointer>(reinterpret_cast<std::uintptr_t>(f.data[plane]));
      copy.srcPitch = static_cast<std::size_t>(f.linesize[plane]);
      copy.dstMemoryType = kvos::cuda::MemoryType::array;
      copy.dstArray = array;
      copy.WidthInBytes = static_cast<std::size_t>(in.width);
      copy.Height = static_cast<std::size_t>(plane == 0 ? in.height : in.chroma_height);
      ok = cuda.cuMemcpy2D_v2(&copy) == 0;
    }
    ok = cuda.cuGraphicsUnmapResources(2, resources, nullptr) == 0 && ok;
  }
  kvos::cuda::Context popped = nullptr;
  ok = cuda.cuCtxPopCurrent_v2(&popped) == 0 && ok;
  return ok;
}

// Makes the textures fit the picture and puts it in them; false when it did not get there.
bool take_picture(KvdSource& s, const KvdPicture& p, const KvdDrawDevice& device) {
  const int w = p.width, h = p.height;
  const bool gpu_picture = p.hw_frame != nullptr;
  KvdTextureState t;
  t.luma = s.luma != nullptr;
  t.width = s.tex_width, t.height = s.tex_height, t.chroma_height = s.tex_chroma_height;
  t.registered = s.interop.registered;
  t.cuda_context = s.interop.cuda_context != nullptr;
  bool made = false;
  if (!kvd_textures_fit(t, w, h, gpu_picture)) {
    if (device.cuda) kvd_interop_release(s.interop, *device.cuda);
    destroy(s.luma);
    destroy(s.chroma);
    make_textures(device, s.luma, s.chroma, w, h, gpu_picture ? nullptr : &p.nv12);
    made = !device.d3d11 && !gpu_picture && s.luma && s.chroma && holds_nv12(p.nv12, w, h);
    s.tex_width = w;
    s.tex_height = h;
    s.tex_chroma_height = h / 2;
    if (device.d3d11 && device.cuda && s.luma && s.chroma && s.interop.cuda_context)
      register_textures(s, *device.cuda, w, h);
    t.luma = s.luma != nullptr;
    t.registered = s.interop.registered;
  }
  if (made) return true;  // filled as they were made
  switch (kvd_upload_route(gpu_picture, t, s.chroma != nullptr, true)) {
    case KvdUpload::gpu_copy:
      return device.cuda && copy_in_gpu(s.interop, *p.hw_frame, *device.cuda);
    case KvdUpload::from_memory:
      return upload(device, s.luma, s.chroma, p.nv12, w, h);
    case KvdUpload::fails:
      break;
  }
  return false;
}

}  // namespace

gs_effect_t* dongle_nv12_effect_create(std::string* error) {
  char* text = nullptr;
  gs_effect_t* effect = gs_effect_create(kKvdNv12Effect, "korvanel_dongle_nv12", &text);
  if (!effect && error) *error = text ? text : "?";
  bfree(text);
  return effect;
}

void kvd_interop_release(KvdInterop& in, const KvdCuda& cuda) {
  if (in.cuda_context && cuda.ready && cuda.cuCtxPushCurrent_v2(in.cuda_context) == 0) {
    if (in.luma_resource) cuda.cuGraphicsUnregisterResource(in.luma_resource);
    if (in.chroma_resource) cuda.cuGraphicsUnregisterResource(in.chroma_resource);
    kvos::cuda::Context popped = nullptr;
    cuda.cuCtxPopCurrent_v2(&popped);
  }
  in.luma_resource = nullptr;
  in.chroma_resource = nullptr;
  in.registered = false;
}

void dongle_draw_brb(KvdSource& s, gs_effect_t* nv12, const KvdDrawDevice& device) {
  const int w = s.tex_width > 0 ? s.tex_width.load() : 1920;
  const int h = s.tex_height > 0 ? s.tex_height.load() : 1080;
  if (!s.brb_luma || s.brb_width != w || s.brb_height != h) {
    destroy(s.brb_luma);
    destroy(s.brb_chroma);
    // The picture is made only when its textures are.
    const std::vector<std::uint8_t> picture = dongle_brb_nv12(w, h);
    make_textures(device, s.brb_luma, s.brb_chroma, w, h, &picture);
    if (device.d3d11) upload(device, s.brb_luma, s.brb_chroma, picture, w, h);
    s.brb_width = w;
    s.brb_height = h;
  }
  if (s.brb_luma && s.brb_chroma && nv12) draw(nv12, s.brb_luma, s.brb_chroma, 0.0f, w, h);
}

void dongle_source_render(KvdSource& s, gs_effect_t* nv12, float lim, const KvdDrawDevice& device) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.waiting) {
    if (s.brb_shown) dongle_draw_brb(s, nv12, device);
    return;
  }
  if (s.due_id != s.shown_id) {
    const std::size_t pick =
        kvd_pick_picture(s.pictures.size(), s.due_id, [&](std::size_t i) { return s.pictures[i].frame_id; });
    if (pick == s.pictures.size()) {
      ++s.late;
    } else {
      const KvdPicture& p = s.pictures[pick];
      // The picture in the textures already (its due id came before this one): nothing to upload.
      if (p.frame_id != s.shown_id) {
        if (take_picture(s, p, device)) {
          ++s.uploads;
          ++s.frames_out;
          s.shown_id = p.frame_id;
        } else {
          ++s.undecodable;  // the textures keep the picture before
        }
      }
      // Older pictures than the one picked are never shown; it stays so the same due id uploads
      // nothing again and a failed upload is tried again at the next draw.
      const std::int64_t picked = p.frame_id;
      while (!s.pictures.empty() && s.pictures.front().frame_id < picked) s.pictures.pop_front();
    }
  }
  if (s.shown_id >= 0 && s.luma && s.chroma && nv12) draw(nv12, s.luma, s.chroma, lim, s.tex_width, s.tex_height);
}

std::uint32_t dongle_source_width(const KvdSource& s) {
  if (s.tex_width != 0) return static_cast<std::uint32_t>(s.tex_width.load());
  return s.brb_shown ? static_cast<std::uint32_t>(s.brb_width.load()) : 0;
}

std::uint32_t dongle_source_height(const KvdSource& s) {
  if (s.tex_height != 0) return static_cast<std::uint32_t>(s.tex_height.load());
  return s.brb_shown ? static_cast<std::uint32_t>(s.brb_height.load()) : 0;
}

void dongle_source_free_textures(KvdSource& s) {
  destroy(s.luma);
  destroy(s.chroma);
  destroy(s.brb_luma);
  destroy(s.brb_chroma);
}

}  // namespace kvdongle
