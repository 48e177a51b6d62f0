/*
 * Puts a small copy of OBS's program picture into a shared memory block and, on request, into a
 * buffer for the control session. Both classes hang a render() on OBS's rendered callback and
 * share draw_scaled(), which draws the program texture into a small target and stages it. A later
 * render() maps the staged surface and copies the pixels out; pending_ says that such a copy is
 * due. Closing has to remove the callback first, since render() uses the graphics objects, the
 * block and the buffer without asking whether a close is under way.
 */
#include "plugin/core/thumbnail.h"

#include <graphics/matrix4.h>
#include <graphics/vec4.h>

#include <atomic>
#include <cstring>

#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"
#include "receiver/bridge/rx_block.h"

namespace kvplugin {
namespace {

constexpr std::uint64_t kThumbEveryNs = 1'000'000'000ull;

// Clears the lowest bit, so 269 becomes 268; 0 and 1 both end as 2.
std::uint32_t even_at_least_2(std::uint32_t v) {
  v &= ~1u;
  return v < 2 ? 2 : v;
}

// Must run inside the graphics context: render() is already in it, the close paths enter it first.
// The pointers are nulled through the references, so a repeated call does nothing.
void destroy(gs_texrender_t*& target, gs_stagesurf_t*& stage) {
  if (target) gs_texrender_destroy(target);
  if (stage) gs_stagesurface_destroy(stage);
  target = nullptr;
  stage = nullptr;
}

void thumb_rendered(void* p) {
  kvplugin::from_obs("drawing the program thumbnail", [&] { static_cast<ThumbPublisher*>(p)->render(); });
}
void panel_rendered(void* p) {
  kvplugin::from_obs("drawing the panel's preview", [&] { static_cast<PanelPreview*>(p)->render(); });
}

}  // namespace

// Fits the width first and falls back to the height. 1920x1080 gives h = 1080 * 480 / 1920 = 270,
// which fits; 1080x1920 gives h = 853, too tall, so w = 1080 * 270 / 1920 = 151, made 150. The
// products are 64-bit so that large sides cannot overflow.
ThumbSize thumb_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint64_t h = static_cast<std::uint64_t>(height) * kvbridge::kThumbMaxWidth / width;
  if (h <= kvbridge::kThumbMaxHeight) return {kvbridge::kThumbMaxWidth, even_at_least_2(static_cast<std::uint32_t>(h))};
  const std::uint64_t w = static_cast<std::uint64_t>(width) * kvbridge::kThumbMaxHeight / height;
  return {even_at_least_2(static_cast<std::uint32_t>(w)), kvbridge::kThumbMaxHeight};
}

bool draw_scaled(gs_texrender_t* target, gs_stagesurf_t* stage, gs_texture_t* texture, std::uint32_t width,
                 std::uint32_t height) {
  // Without the reset gs_texrender_begin() refuses a target that has been drawn before.
  gs_texrender_reset(target);
  if (!gs_texrender_begin(target, width, height)) return false;
  vec4 zero;
  vec4_zero(&zero);
  gs_clear(GS_CLEAR_COLOR, &zero, 0.0f, 0);
  // One unit is one target pixel, so a sprite of width x height fills the target whatever size the
  // texture has.
  gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  // The sRGB switch is global graphics state that OBS's own drawing also uses, so the old value is
  // put back afterwards.
  const bool srgb = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(false);
  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
  while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(texture, 0, width, height);
  gs_enable_framebuffer_srgb(srgb);
  gs_blend_state_pop();
  gs_texrender_end(target);
  gs_stage_texture(stage, gs_texrender_get_texture(target));
  return true;
}

// --- the thumbnail block ---

bool ThumbPublisher::open(std::string_view block_name, const kvos::Clock& clock) {
  close();
  clock_ = &clock;
  render_time_ = 0;
  kvos::ErrorCode error = 0;
  kvos::SharedMapping mapping = kvos::SharedMapping::create(block_name, kvbridge::kThumbBlockSize,
                                                            kvos::SharedMapping::IfLive::refuse, &error);
  if (!mapping) {
    if (error == kvos::err::already_exists)
      plugin_log_at(LOG_INFO, "preview: off (its shared memory already exists: another OBS with Korvanel is running?)");
    else
      plugin_log_at(LOG_WARNING, "preview: shared memory failed (%lu)", static_cast<unsigned long>(error));
    return false;
  }
  if (mapping.size() < kvbridge::kThumbBlockSize) return false;  // a failed map closes it silently
  mapping_ = std::move(mapping);
  block_ = static_cast<kvbridge::ThumbBlock*>(mapping_.data());
  // 0 lets the first frame that has a program picture be drawn at once.
  next_ = 0;
  pending_ = false;
  // Added last, because render() may run on the graphics thread from here on and needs the block
  // and the pacing fields in place.
  kvcompat::add_main_rendered_callback(thumb_rendered, this);
  callback_ = true;
  plugin_log_at(LOG_INFO, "preview: program thumbnail on (1 per second, <= %dx%d)",
                static_cast<int>(kvbridge::kThumbMaxWidth), static_cast<int>(kvbridge::kThumbMaxHeight));
  return true;
}

void ThumbPublisher::free_targets() {
  if (!texrender_ && !stage_) return;
  obs_enter_graphics();
  destroy(texrender_, stage_);
  obs_leave_graphics();
}

void ThumbPublisher::close() {
  if (callback_) {
    kvcompat::remove_main_rendered_callback(thumb_rendered, this);
    callback_ = false;
  }
  free_targets();
  if (block_) {
    // A reader may keep its own mapping after ours is gone; the 0 tells it that no picture is
    // current.
    kvbridge::rx_store(block_->time_ns, std::uint64_t{0});
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  block_ = nullptr;
  mapping_.reset();
}

void ThumbPublisher::render() {
  if (!block_) return;
  if (pending_) {
    std::uint8_t* data = nullptr;
    std::uint32_t pitch = 0;
    if (stage_ && gs_stagesurface_map(stage_, &data, &pitch)) {
      // Stamped with the time the picture was drawn, not the time of this copy. The pitch goes
      // along because mapped rows can be longer than width * 4.
      kvbridge::thumb_write(*block_, data, size_.width, size_.height, render_time_, pitch);
      gs_stagesurface_unmap(stage_);
    }
    pending_ = false;  // a surface that cannot be mapped drops that picture
  }
  // The copy above comes before this pacing check, otherwise a staged picture would wait a whole
  // second to go out.
  const std::uint64_t now = clock_->mono_ns();
  if (now < next_) return;
  // No program picture yet (OBS's first frames): looked for again at the next frame, not a second
  // later; on a clock that stands still a second later would never come.
  gs_texture_t* texture = obs_get_main_texture();
  if (!texture) return;
  const std::uint32_t w = gs_texture_get_width(texture), h = gs_texture_get_height(texture);
  if (w == 0 || h == 0) return;
  next_ = now + kThumbEveryNs;
  const ThumbSize size = thumb_size(w, h);
  // The size changes with the canvas. A pending picture has been dealt with above under the old
  // size_, so the targets can be replaced here.
  if (!(size == size_) || !texrender_ || !stage_) {
    destroy(texrender_, stage_);
    size_ = size;
    texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    stage_ = gs_stagesurface_create(size.width, size.height, GS_BGRA);
    if (!texrender_ || !stage_) return;  // tried again the next second
  }
  if (!draw_scaled(texrender_, stage_, texture, size.width, size.height)) return;
  pending_ = true;
  render_time_ = now;
}

// --- the panel preview ---

void PanelPreview::open(const kvos::Clock& clock) {
  if (callback_) return;
  clock_.store(&clock);
  // Times of an earlier load are of its clock, which need not run alongside this one.
  wanted_until_.store(0);
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_render_ = 0;
  }
  kvcompat::add_main_rendered_callback(panel_rendered, this);
  callback_ = true;
}

void PanelPreview::close() {
  if (callback_) {
    kvcompat::remove_main_rendered_callback(panel_rendered, this);
    callback_ = false;
  }
  // No render() can run any more, so the targets need no lock_; it is taken only afterwards and is
  // not held while waiting for the graphics context.
  if (texrender_ || stage_) {
    obs_enter_graphics();
    destroy(texrender_, stage_);
    obs_leave_graphics();
  }
  std::lock_guard<std::mutex> hold(lock_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  ready_ = pending_ = false;
}

bool PanelPreview::request(std::vector<std::uint8_t>* bgra) {
  // Moves the end of the drawing window even when the answer is false: the first request is what
  // starts the drawing.
  wanted_until_.store(clock_.load()->mono_ns() + kPanelPreviewWantedNs);
  std::lock_guard<std::mutex> hold(lock_);
  if (!ready_) return false;
  if (bgra) *bgra = buffer_;
  return true;
}

void PanelPreview::render() {
  const std::uint64_t now = clock_.load()->mono_ns();
  if (now >= wanted_until_.load()) return;
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  // A skipped frame leaves pending_ as it was, so a staged picture is collected at a later frame.
  if (!hold.owns_lock()) return;
  if (!texrender_ || !stage_) {
    if (!texrender_) texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    if (!stage_) stage_ = gs_stagesurface_create(kPanelPreviewWidth, kPanelPreviewHeight, GS_BGRA);
    if (!texrender_ || !stage_) return;  // the next request tries again
    // The row copy below relies on the buffer having its full size.
    buffer_.assign(kPanelPreviewBytes, 0);
  }
  if (pending_) {
    std::uint8_t* data = nullptr;
    std::uint32_t pitch = 0;
    if (gs_stagesurface_map(stage_, &data, &pitch)) {
      constexpr std::size_t row = kPanelPreviewWidth * 4;
      // Rows are copied one by one because the surface may pad them: with a pitch of 1536, row 2
      // is read from byte 3072 and written to byte 2560.
      for (std::uint32_t y = 0; y < kPanelPreviewHeight; ++y)
        std::memcpy(buffer_.data() + y * row, data + static_cast<std::size_t>(y) * pitch, row);
      ready_ = true;
      gs_stagesurface_unmap(stage_);
    }
    pending_ = false;
    return;
  }
  if (last_render_ != 0 && now - last_render_ < kPanelPreviewEveryNs) return;
  gs_texture_t* texture = obs_get_main_texture();
  if (!texture) return;
  if (!draw_scaled(texrender_, stage_, texture, kPanelPreviewWidth, kPanelPreviewHeight)) return;
  pending_ = true;
  // Set only after a successful draw, so a failed one is tried again at the next frame.
  last_render_ = now;
  renders_.fetch_add(1);
}

}  // namespace kvplugin
