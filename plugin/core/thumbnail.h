#pragma once
// Pictures of OBS's program drawn on OBS's graphics thread after each rendered frame: the preview
// thumbnail block the receiver shows in its panel (at most once a second), and the 320x180 panel
// preview the control link sends while it is asked for. Each picture is staged one frame and
// copied out the next, so the graphics thread never waits for the GPU.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/thumb_block.h"

namespace kvplugin {

struct ThumbSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const ThumbSize&) const = default;
};
// The thumbnail size for a program of width x height (both above 0): at most 480 x 270, the
// program's shape, even sides of at least 2.
ThumbSize thumb_size(std::uint32_t width, std::uint32_t height);

class ThumbPublisher {
 public:
  explicit ThumbPublisher(const kvos::Clock& clock) : clock_(&clock) {}
  ~ThumbPublisher() { close(); }

  // Makes the block (refusing one whose creator still runs) and adds the rendered callback; logs
  // the outcome. False leaves the preview off. The module keeps its publisher across unload and
  // load, and each load brings its own clock: the form with a clock reads that one from then on,
  // so a reload never reads the clock of a load that is gone.
  bool open(std::string_view block_name) { return open(block_name, *clock_); }
  bool open(std::string_view block_name, const kvos::Clock& clock);
  // Removes the callback, frees the graphics objects, stamps the block 0 and closes it.
  void close();
  bool is_open() const { return block_ != nullptr; }

  // After each rendered frame (graphics thread).
  void render();

 private:
  void free_targets();

  const kvos::Clock* clock_;  // changed only while closed (no rendered callback)
  kvos::SharedMapping mapping_;
  kvbridge::ThumbBlock* block_ = nullptr;
  gs_texrender_t* texrender_ = nullptr;
  gs_stagesurf_t* stage_ = nullptr;
  ThumbSize size_;
  bool pending_ = false;
  std::uint64_t render_time_ = 0, next_ = 0;
  bool callback_ = false;
};

inline constexpr std::uint32_t kPanelPreviewWidth = 320;
inline constexpr std::uint32_t kPanelPreviewHeight = 180;
inline constexpr std::size_t kPanelPreviewBytes = kPanelPreviewWidth * kPanelPreviewHeight * 4;  // 230,400
inline constexpr std::uint64_t kPanelPreviewWantedNs = 3'000'000'000ull;
inline constexpr std::uint64_t kPanelPreviewEveryNs = 200'000'000ull;

class PanelPreview {
 public:
  explicit PanelPreview(const kvos::Clock& clock) : clock_(&clock) {}
  ~PanelPreview() { close(); }

  // Adds and removes the rendered callback. Like the thumbnail, the module's preview lives across
  // unload and load: the form with a clock reads that one from then on (the clock of this load).
  void open() { open(*clock_.load()); }
  void open(const kvos::Clock& clock);
  void close();

  // The control session's "preview" command: wanted for 3 s more; copies the latest picture
  // (false while there is none yet).
  bool request(std::vector<std::uint8_t>* bgra);
  // After each rendered frame (graphics thread); only try-locks, so it never waits for the network.
  void render();

  // How many pictures were drawn (for the session's and the tests' counts).
  std::uint64_t renders() const { return renders_; }
  // Held by the control session while it reads the buffer.
  std::mutex& lock() { return lock_; }

 private:
  // Atomic: the control session may ask for a picture while a reload hands over the clock.
  std::atomic<const kvos::Clock*> clock_;
  std::mutex lock_;
  gs_texrender_t* texrender_ = nullptr;
  gs_stagesurf_t* stage_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  bool ready_ = false, pending_ = false, callback_ = false;
  std::uint64_t last_render_ = 0;
  std::atomic<std::uint64_t> wanted_until_{0};
  std::atomic<std::uint64_t> renders_{0};
};

// Draws `texture` scaled to width x height into `target` with blending off and sRGB writes off, and
// stages the result into `stage`. False when the target could not be begun.
bool draw_scaled(gs_texrender_t* target, gs_stagesurf_t* stage, gs_texture_t* texture, std::uint32_t width,
                 std::uint32_t height);

}  // namespace kvplugin
