#pragma once
// The luma probe: an OBS main render callback that turns one source's picture into (frame time,
// mean brightness) samples. It draws the source into a 64 x 36 target and reads the copy back one
// frame later through two alternating staging surfaces, so the graphics thread never waits for the
// copy of the frame it has just drawn; each sample carries the time of the frame it was drawn in.
//
// Every sync check owns one probe with its own source, lock and recording state. The owner's lock
// is tried once per frame: a frame in which the owner is busy is skipped rather than stalled.
#include <obs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "plugin/card/onsets.h"

namespace kvcard {

class LumaProbe {
 public:
  enum class LockHold {
    kWholeCallback,  // the try-locked lock stays held for the whole callback
    kAppendOnly,     // released once the recording test took the source, taken again around the append
  };
  struct Owner {
    std::mutex* lock = nullptr;
    LockHold hold = LockHold::kWholeCallback;
    // Under the lock: the series to append to while the owner's check records, else null.
    std::function<LumaSeries*()> recording;
    // A new reference to the probed source, or null.
    std::function<obs_source_t*()> source;
  };

  static constexpr std::uint32_t kWidth = 64, kHeight = 36, kPixels = kWidth * kHeight;

  explicit LumaProbe(Owner owner) : owner_(std::move(owner)) {}
  ~LumaProbe() { detach(); }
  LumaProbe(const LumaProbe&) = delete;
  LumaProbe& operator=(const LumaProbe&) = delete;

  // Adds the render callback (module load) / removes it and frees the surfaces in OBS's graphics
  // context (module unload). Both are safe to call twice.
  void attach();
  void detach();

  // The mean of 0.2126 R + 0.7152 G + 0.0722 B over the 64 x 36 BGRA pixels of `data`.
  static double mean_luma(const std::uint8_t* data, std::uint32_t line_size);

  // Frames skipped because the owner's lock was busy (for tests and the log).
  std::uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }

 private:
  static void render_callback(void* self, std::uint32_t cx, std::uint32_t cy);
  void render();
  void read_back(int slot);

  Owner owner_;
  bool attached_ = false;
  // Graphics thread only.
  gs_texrender_t* target_ = nullptr;
  gs_stagesurf_t* stage_[2] = {nullptr, nullptr};
  std::int64_t stage_time_[2] = {0, 0};
  bool ready_[2] = {false, false};
  int slot_ = 0;
  std::atomic<std::uint64_t> skipped_{0};
};

}  // namespace kvcard
