#pragma once
// The OBS watcher: four times a second it reads the plug-in's live-state block for the usage
// statistics: it counts each new OBS stream, notes when OBS's program shows the dongle source
// rather than a Gaming PC source, and gives the statistics their once-a-minute tick. It takes only
// the statistics' own lock (inside the hooks), never the receiver state lock.
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "receiver/app/obs_state_readers.h"

namespace kvrx {

// What the watcher does to the statistics; each hook takes the statistics lock and checks that
// statistics are on and not stopping.
struct WatcherStats {
  std::function<void()> count_obs_stream;
  std::function<void()> picture_source_card;
  std::function<void(std::int64_t tick_seconds)> roll_period;  // the system tick count / 1000
};

class ObsWatcher {
 public:
  explicit ObsWatcher(WatcherStats stats, const kvos::Clock* clock = &kvos::system_clock())
      : stats_(std::move(stats)), clock_(clock) {}
  // One round against the view (null when OBS is closed).
  void round(ObsBlockView v);

 private:
  WatcherStats stats_;
  const kvos::Clock* clock_;
  bool seen_block_ = false;
  std::uint64_t last_start_ns_ = 0;
  std::uint64_t next_minute_ms_ = 0;
  bool minute_started_ = false;
};

// The thread body: a round every 250 ms until the stop flag is set or the deadline (monotonic
// seconds, 0 none) has passed.
void obs_watcher_main(WatcherStats stats, double deadline);

}  // namespace kvrx
