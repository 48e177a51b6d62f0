/*
 * Polls the live-state block and turns what it sees into calls on the statistics hooks. Every pass
 * of obs_watcher_main opens the block anew and hands the view to ObsWatcher::round, which alone
 * remembers the last stream start and the next minute tick between passes.
 */
#include "receiver/app/obs_watcher.h"

#include "receiver/link/rx_process.h"

namespace kvrx {

void ObsWatcher::round(ObsBlockView v) {
  const std::uint64_t b = clock_->tick_ms();
  if (v.covers(offsetof(kvbridge::ObsStateBlock, visible_game_picture) + 4)) {
    const kvbridge::ObsStateBlock& o = *v.block;
    std::uint64_t publish = 0, since = 0;
    std::int32_t streaming = 0;
    // The three fields are copied together so that the start time matches the streaming flag. If
    // all 100 tries fail, nothing is counted or remembered this round.
    if (sequence_read(o.live_seq, 100, [&] {
          publish = o.publish_ns;
          streaming = o.streaming;
          since = o.streaming_since_ns;
        })) {
      const std::uint64_t now = clock_->mono_ns();
      if (kvbridge::obs_publish_fresh(publish, now) && streaming && static_cast<std::int64_t>(since) > 0 &&
          since <= now) {
        // A stream already running at the first look is not counted; one that starts later is.
        if (seen_block_ && since != last_start_ns_ && stats_.count_obs_stream) stats_.count_obs_stream();
        last_start_ns_ = since;
      }
      if (o.visible_game_picture == 2 && stats_.picture_source_card) stats_.picture_source_card();
      seen_block_ = true;
    }
  }
  // Kept outside the block check so that the tick also runs with OBS closed. The first round ticks
  // at once.
  if (!minute_started_ || b >= next_minute_ms_) {
    minute_started_ = true;
    if (stats_.roll_period) stats_.roll_period(static_cast<std::int64_t>(b / 1000));
    next_minute_ms_ = b + 60'000;
  }
}

void obs_watcher_main(WatcherStats stats, double deadline) {
  const kvos::Clock& clock = kvos::system_clock();
  ObsWatcher watcher(std::move(stats), &clock);
  for (;;) {
    if (stop_requested.load()) return;
    if (deadline > 0 && static_cast<double>(clock.mono_ns()) / 1e9 >= deadline) return;
    ObsBlockHolder h = open_obs_block();
    watcher.round(h.view());
    kvos::sleep_ms(250);
  }
}

}  // namespace kvrx
