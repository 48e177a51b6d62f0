#pragma once
// The edit frame's producer over OBS: the source (or OBS's program) drawn at most twice a second
// into a texture of at most 640 x 360 on OBS's graphics thread, read back through a staging
// surface at least 100 ms later and published in the edit frame block. Requests ask for pictures
// on the UI thread; the graphics thread never waits for it.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/named_objects.h"
#include "plugin/editor/edit_frame.h"

namespace kvedit_obs {

class EditFrame {
 public:
  explicit EditFrame(std::string block_name) : block_name_(std::move(block_name)) {}
  ~EditFrame();
  EditFrame(const EditFrame&) = delete;
  EditFrame& operator=(const EditFrame&) = delete;

  // UI thread. False when frames are off for good (the block could not be made as ours).
  bool show(const std::string& key, const std::string& label, bool program);
  void off();
  void set_label(const std::string& label);
  bool read(kvedit::FrameInfo& out) const;
  // Whether pictures were on and are no longer wanted (the UI tick then switches them off).
  bool expired() const;
  bool registered() const { return registered_; }
  std::uint32_t drawn() const { return drawn_.load(); }

  // Graphics thread, once per frame.
  void render();

 private:
  void release();
  void make_block();
  void draw(std::int64_t now);
  void read_back(std::int64_t now);

  std::string block_name_;
  kvos::SharedMapping mapping_;
  kvedit::EditFrameBlock* view_ = nullptr;
  bool disabled_ = false;
  obs_source_t* source_ = nullptr;
  std::string key_;
  std::mutex lock_;
  obs_weak_source_t* weak_source_ = nullptr;
  bool program_ = false;
  std::string render_key_, label_;
  std::atomic<std::int64_t> wanted_until_ns_{0};
  std::atomic<std::uint32_t> drawn_{0};
  gs_texrender_t* texrender_ = nullptr;
  gs_stagesurf_t* stagesurface_ = nullptr;
  kvedit::FrameSize size_;
  bool staged_ = false;
  std::int64_t staged_ns_ = 0;
  std::string staged_key_, staged_label_;
  std::int64_t next_render_ns_ = 0;
  std::uint32_t frame_no_ = 0;
  bool registered_ = false;
};

}  // namespace kvedit_obs
