#include "plugin/dongle/dongle_draw.h"

#include <graphics/graphics.h>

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

// OBS's OpenGL renderer fills only dynamic textures from memory.
constexpr std::uint32_t kUploadFlags = GS_DYNAMIC;

bool upload(gs_texture_t* luma, gs_texture_t* chroma, const std::vector<std::uint8_t>& nv12, int w, int h) {
  if (!luma || !chroma || nv12.size() < static_cast<std::size_t>(w) * h + static_cast<std::size_t>(h / 2) * w)
    return false;
  gs_texture_set_image(luma, nv12.data(), static_cast<std::uint32_t>(w), false);
  gs_texture_set_image(chroma, nv12.data() + static_cast<std::size_t>(w) * h, static_cast<std::uint32_t>(w), false);
  return true;
}

// Both planes made with the picture in them (one copy instead of a making and an upload).
bool make_planes(gs_texture_t*& luma, gs_texture_t*& chroma, const std::vector<std::uint8_t>& nv12, int w, int h) {
  const bool whole = nv12.size() >= static_cast<std::size_t>(w) * h + static_cast<std::size_t>(h / 2) * w;
  const std::uint8_t* y = whole ? nv12.data() : nullptr;
  const std::uint8_t* c = whole ? nv12.data() + static_cast<std::size_t>(w) * h : nullptr;
  luma = gs_texture_create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), GS_R8, 1, whole ? &y : nullptr,
                           kUploadFlags);
  chroma = gs_texture_create(static_cast<std::uint32_t>(w / 2), static_cast<std::uint32_t>(h / 2), GS_R8G8, 1,
                             whole ? &c : nullptr, kUploadFlags);
  return whole && luma && chroma;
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

}  // namespace

gs_effect_t* dongle_nv12_effect_create(std::string* error) {
  char* text = nullptr;
  gs_effect_t* effect = gs_effect_create(kKvdNv12Effect, "korvanel_dongle_nv12", &text);
  if (!effect && error) *error = text ? text : "?";
  bfree(text);
  return effect;
}

void dongle_draw_brb(KvdSource& s, gs_effect_t* nv12) {
  const int w = s.tex_width > 0 ? s.tex_width.load() : 1920;
  const int h = s.tex_height > 0 ? s.tex_height.load() : 1080;
  if (!s.brb_luma || s.brb_width != w || s.brb_height != h) {
    destroy(s.brb_luma);
    destroy(s.brb_chroma);
    make_planes(s.brb_luma, s.brb_chroma, dongle_brb_nv12(w, h), w, h);
    s.brb_width = w;
    s.brb_height = h;
  }
  if (s.brb_luma && s.brb_chroma && nv12) draw(nv12, s.brb_luma, s.brb_chroma, 0.0f, w, h);
}

void dongle_source_render(KvdSource& s, gs_effect_t* nv12, float lim) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.waiting) {
    if (s.brb_shown) dongle_draw_brb(s, nv12);
    return;
  }
  if (s.due_id != s.shown_id) {
    // The newest decoded picture that is not ahead of the due frame.
    std::size_t pick = s.pictures.size();
    for (std::size_t i = 0; i < s.pictures.size(); ++i)
      if (s.pictures[i].frame_id <= s.due_id && (pick == s.pictures.size() || s.pictures[i].frame_id > s.pictures[pick].frame_id))
        pick = i;
    if (pick == s.pictures.size()) {
      ++s.late;
    } else {
      const KvdPicture& p = s.pictures[pick];
      const int w = p.width, h = p.height;
      // The picture in the textures already (its due id came before this one): nothing to upload.
      const bool already = p.frame_id == s.shown_id;
      bool made = false;
      KvdTextureState t;
      t.luma = s.luma != nullptr;
      t.width = s.tex_width, t.height = s.tex_height, t.chroma_height = s.tex_chroma_height;
      // Pictures here are in memory: no NVDEC, so no CUDA registration either.
      if (!already && !kvd_textures_fit(t, w, h, false)) {
        destroy(s.luma);
        destroy(s.chroma);
        made = make_planes(s.luma, s.chroma, p.nv12, w, h);
        s.tex_width = w;
        s.tex_height = h;
        s.tex_chroma_height = h / 2;
      }
      if (already) {
        // Drawn again below as it is.
      } else if (made || (kvd_upload_route(false, t, s.chroma != nullptr, true) == KvdUpload::from_memory &&
                          upload(s.luma, s.chroma, p.nv12, w, h))) {
        ++s.uploads;
        ++s.frames_out;
        s.shown_id = p.frame_id;
      } else {
        ++s.undecodable;  // the textures keep the picture before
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
