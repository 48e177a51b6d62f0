/*
 * Draws a source or the program output into a small texture on OBS's graphics thread and publishes
 * the pixels in a shared memory block. The UI thread picks the target through show, which also
 * extends the time for which pictures are wanted. On the graphics thread, render does one step per
 * frame: draw stages a copy, and read_back publishes it some frames later. lock_ guards the target
 * fields both threads use; draw only tries it, so a busy UI thread costs a frame and not a wait.
 */
#include "plugin/editor/obs_frame.h"

#include <graphics/graphics.h>
#include <graphics/vec4.h>

#include "platform/clock.h"
#include "platform/errors.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "receiver/bridge/rx_block.h"

namespace kvedit_obs {
namespace {

std::int64_t mono_now() { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); }

void render_cb(void* param) {
  kvplugin::from_obs("drawing the scene editor's frame", [&] { static_cast<EditFrame*>(param)->render(); });
}

}  // namespace

// Drawing must stop first, since render writes into the block; view_ is then dropped before the
// memory it points into.
EditFrame::~EditFrame() {
  off();
  if (view_) kvbridge::rx_store(view_->magic, 0u);
  view_ = nullptr;
  mapping_ = kvos::SharedMapping();
}

void EditFrame::make_block() {
  kvos::ErrorCode error = 0;
  bool existed = false;
  mapping_ = kvos::SharedMapping::create(block_name_, kvedit::kEditFrameBlockSize,
                                         kvos::SharedMapping::IfLive::refuse, &error, &existed);
  if (!mapping_.valid()) {
    // Another running program holds the name: its block is never written into.
    if (existed || error == kvos::err::already_exists) {
      blog(LOG_WARNING, "[korvanel] edit frame: off (its shared memory already exists)");
    } else {
      blog(LOG_WARNING, "[korvanel] edit frame: shared memory failed (%lu)", static_cast<unsigned long>(error));
    }
    // Either failure is final: show returns false from now on without trying the name again.
    disabled_ = true;
    return;
  }
  view_ = static_cast<kvedit::EditFrameBlock*>(mapping_.data());
}

bool EditFrame::show(const std::string& key, const std::string& label, bool program) {
  if (disabled_) return false;
  if (!view_) make_block();
  if (!view_) return false;
  if (program) {
    // Asking again for the program under the same key keeps the target and only renews the label
    // and the deadline.
    if (source_ || !program_ || render_key_ != key) release();
    key_ = key;
    std::lock_guard<std::mutex> g(lock_);
    program_ = true;
    render_key_ = key;
    label_ = label;
  } else if (program_ || key_ != key || !source_) {
    // This also clears key_ and source_, so after a failed lookup the next call with the same key
    // tries again.
    release();
    obs_source_t* s = kvcompat::source_by_uuid(key.c_str());
    if (!s) return true;  // nothing to draw; answers say "wait"
    obs_source_inc_showing(s);
    source_ = s;
    key_ = key;
    std::lock_guard<std::mutex> g(lock_);
    // The graphics thread takes its own reference through this weak one; source_ stays with the UI
    // thread.
    weak_source_ = obs_source_get_weak_source(s);
    render_key_ = key;
    label_ = label;
  } else {
    std::lock_guard<std::mutex> g(lock_);
    label_ = label;
  }
  // When calls stop coming, this deadline passes: render draws no more and expired turns true.
  wanted_until_ns_.exchange(mono_now() + kvedit::kFrameWantedNs);
  if (!registered_) {
    kvcompat::add_main_rendered_callback(render_cb, this);
    registered_ = true;
    blog(LOG_INFO, "[korvanel] edit frame: on");
  }
  return true;
}

void EditFrame::set_label(const std::string& label) {
  std::lock_guard<std::mutex> g(lock_);
  label_ = label;
}

void EditFrame::release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (weak_source_) obs_weak_source_release(weak_source_);
    weak_source_ = nullptr;
    program_ = false;
    render_key_.clear();
  }
  // Dropping the last reference can destroy the source, so it is done outside the lock.
  if (source_) {
    obs_source_dec_showing(source_);
    obs_source_release(source_);
  }
  source_ = nullptr;
  key_.clear();
}

void EditFrame::off() {
  // The callback goes first: render uses the texture, the staging surface and the staged fields
  // without a lock.
  if (registered_) {
    kvcompat::remove_main_rendered_callback(render_cb, this);
    registered_ = false;
    blog(LOG_INFO, "[korvanel] edit frame: off (%ld drawn)", static_cast<long>(drawn_.load()));
  } else if (!source_ && !texrender_ && !stagesurface_) {
    return;
  }
  wanted_until_ns_.store(0);
  release();
  if (texrender_ || stagesurface_) {
    // Graphics objects may only be destroyed inside the graphics context.
    obs_enter_graphics();
    gs_texrender_destroy(texrender_);
    gs_stagesurface_destroy(stagesurface_);
    obs_leave_graphics();
  }
  texrender_ = nullptr;
  stagesurface_ = nullptr;
  size_ = {};
  staged_ = false;
  next_render_ns_ = 0;
}

bool EditFrame::read(kvedit::FrameInfo& out) const {
  return view_ && kvedit::edit_frame_read(*view_, mono_now(), out);
}

bool EditFrame::expired() const { return registered_ && mono_now() > wanted_until_ns_.load(); }

void EditFrame::render() {
  if (!view_) return;
  const std::int64_t now = mono_now();
  // A staged copy is finished before anything new is drawn, even past the deadline, so one staging
  // surface is enough.
  if (staged_) return read_back(now);
  if (now <= wanted_until_ns_.load() && now >= next_render_ns_) draw(now);
}

void EditFrame::read_back(std::int64_t now) {
  // The copy has had time to finish on the GPU, so mapping does not stall the graphics thread.
  if (now - staged_ns_ < kvedit::kFrameReadBackNs) return;
  std::uint8_t* data = nullptr;
  std::uint32_t line_size = 0;
  // A failed map gives up this picture only; the next draw stages another.
  if (!gs_stagesurface_map(stagesurface_, &data, &line_size)) {
    staged_ = false;
    return;
  }
  ++frame_no_;
  // Time, key and label are those saved at the draw, because the UI may have chosen another target
  // since.
  kvedit::edit_frame_publish(*view_, data, line_size, size_, staged_ns_, frame_no_, staged_key_, staged_label_);
  gs_stagesurface_unmap(stagesurface_);
  staged_ = false;
}

void EditFrame::draw(std::int64_t now) {
  std::unique_lock<std::mutex> g(lock_, std::try_to_lock);
  if (!g.owns_lock()) return;  // the UI thread is changing what to draw: next frame
  // Both calls return a reference of our own, so each later return has to release it.
  obs_source_t* src = program_ ? obs_get_output_source(0) : obs_weak_source_get_source(weak_source_);
  if (!src) return;
  const std::uint32_t w = obs_source_get_width(src), h = obs_source_get_height(src);
  const kvedit::FrameSize size = kvedit::edit_frame_size(w, h);
  if (size.w == 0) {
    obs_source_release(src);
    return;
  }
  // A failed creation leaves a null pointer, which brings the next attempt back in here even at
  // the same size.
  if (!(size == size_) || !texrender_ || !stagesurface_) {
    gs_texrender_destroy(texrender_);
    gs_stagesurface_destroy(stagesurface_);
    texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    stagesurface_ = gs_stagesurface_create(size.w, size.h, GS_BGRA);
    size_ = size;
    if (!texrender_ || !stagesurface_) {
      obs_source_release(src);
      return;
    }
  }
  gs_texrender_reset(texrender_);
  if (!gs_texrender_begin(texrender_, size.w, size.h)) {
    obs_source_release(src);
    return;
  }
  vec4 clear;
  vec4_zero(&clear);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  // The projection spans the source's full size while the target has the reduced one, so the whole
  // picture is scaled: 1920 x 1080 into 640 x 360 is one third.
  gs_ortho(0.0f, static_cast<float>(w), 0.0f, static_cast<float>(h), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_reset_blend_state();
  gs_matrix_push();
  gs_matrix_identity();
  obs_source_video_render(src);
  gs_matrix_pop();
  gs_blend_state_pop();
  gs_texrender_end(texrender_);
  gs_stage_texture(stagesurface_, gs_texrender_get_texture(texrender_));
  staged_ = true;
  staged_ns_ = now;
  staged_key_ = render_key_;
  staged_label_ = label_;
  // Set only after a successful draw, so a failed attempt is repeated at the next frame.
  next_render_ns_ = now + kvedit::kFrameEveryNs;
  drawn_.fetch_add(1);
  obs_source_release(src);
}

}  // namespace kvedit_obs
