/*
 * Turns the owner's source into brightness samples as OBS renders. Each callback enters render,
 * which, while the owner records, appends the mean of the copy staged by the last successful draw,
 * then draws the current frame and stages it with its own time. The owner's mutex guards the
 * recording test and the series. The surfaces, ready flags and slot index have no lock, so detach
 * removes the callback before it destroys the surfaces inside the graphics context.
 */
#include "plugin/card/luma_probe.h"

#include <graphics/vec4.h>

#include "plugin/core/obs_boundary.h"

namespace kvcard {

void LumaProbe::attach() {
  if (attached_) return;
  obs_add_main_render_callback(render_callback, this);
  attached_ = true;
}

void LumaProbe::detach() {
  if (attached_) {
    obs_remove_main_render_callback(render_callback, this);
    attached_ = false;
  }
  if (target_ == nullptr && stage_[0] == nullptr && stage_[1] == nullptr) return;
  obs_enter_graphics();
  gs_texrender_destroy(target_);
  gs_stagesurface_destroy(stage_[0]);
  gs_stagesurface_destroy(stage_[1]);
  obs_leave_graphics();
  target_ = nullptr;
  stage_[0] = stage_[1] = nullptr;
  ready_[0] = ready_[1] = false;
}

double LumaProbe::mean_luma(const std::uint8_t* data, std::uint32_t line_size) {
  double sum = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    // Rows are stepped by line_size, which may exceed the 256 bytes that 64 pixels take.
    const std::uint8_t* row = data + static_cast<std::size_t>(y) * line_size;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = row + x * 4;  // B, G, R, A
      sum += 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
    }
  }
  return sum / kPixels;
}

void LumaProbe::render_callback(void* self, std::uint32_t, std::uint32_t) {
  kvplugin::from_obs("the picture brightness probe's draw", [&] { static_cast<LumaProbe*>(self)->render(); });
}

void LumaProbe::read_back(int slot) {
  std::uint8_t* data = nullptr;
  std::uint32_t line_size = 0;
  const bool mapped = gs_stagesurface_map(stage_[slot], &data, &line_size);
  // Cleared even when the map fails: that copy is dropped, not retried on a later frame.
  ready_[slot] = false;
  if (!mapped) return;
  const double mean = mean_luma(data, line_size);
  gs_stagesurface_unmap(stage_[slot]);
  std::unique_lock<std::mutex> again;
  // With kWholeCallback, render still holds this non-recursive mutex, and locking it twice on one
  // thread is undefined. With kAppendOnly the recording may have ended since the unlock, hence the
  // second recording() call.
  if (owner_.hold == LockHold::kAppendOnly) again = std::unique_lock<std::mutex>(*owner_.lock);
  LumaSeries* series = owner_.recording ? owner_.recording() : nullptr;
  if (series == nullptr || series->times == nullptr || series->values == nullptr || series->count >= kLumaCapacity)
    return;
  series->times[series->count] = stage_time_[slot];
  series->values[series->count] = mean;
  ++series->count;
}

void LumaProbe::render() {
  if (owner_.lock == nullptr) return;
  std::unique_lock<std::mutex> lock(*owner_.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    skipped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!owner_.recording || owner_.recording() == nullptr) return;
  obs_source_t* source = owner_.source ? owner_.source() : nullptr;
  if (owner_.hold == LockHold::kAppendOnly) lock.unlock();
  if (source == nullptr) return;
  const std::uint32_t width = obs_source_get_width(source), height = obs_source_get_height(source);
  if (width == 0 || height == 0) {
    obs_source_release(source);
    return;
  }
  if (target_ == nullptr) {
    target_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    stage_[0] = gs_stagesurface_create(kWidth, kHeight, GS_BGRA);
    stage_[1] = gs_stagesurface_create(kWidth, kHeight, GS_BGRA);
  }
  if (target_ == nullptr || stage_[0] == nullptr || stage_[1] == nullptr) {
    obs_source_release(source);
    return;
  }
  // slot_ is filled in this call; the other slot holds the last drawn frame. A copy still waiting
  // when recording stopped becomes the next recording's first sample.
  const int previous = slot_ ^ 1;
  if (ready_[previous]) read_back(previous);

  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  gs_texrender_reset(target_);
  if (gs_texrender_begin(target_, kWidth, kHeight)) {
    vec4 clear;
    vec4_zero(&clear);
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    // The projection spans the whole source, so a 1920 x 1080 picture shrinks by 30 both ways.
    gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
    obs_source_video_render(source);
    gs_texrender_end(target_);
    gs_stage_texture(stage_[slot_], gs_texrender_get_texture(target_));
    stage_time_[slot_] = static_cast<std::int64_t>(obs_get_video_frame_time());
    ready_[slot_] = true;
    slot_ ^= 1;
  }
  gs_blend_state_pop();
  obs_source_release(source);
}

}  // namespace kvcard
