/*
 * Turns sender time stamps into local output times on one shared clock state, `c_`. Packets step
 * that clock through `timeline_packet`, which restarts the queues when a new epoch begins; decoded
 * frames then ask `timeline_to_local` for their time. That call can also move or trim the clock,
 * so frames of one track affect the times given to the others.
 */
#include "plugin/sources/srt_timeline.h"

#include <cmath>

#include "plugin/core/plugin_log.h"

namespace kvsources {

SrtTimeline::SrtTimeline(std::int64_t configured_buffer_ns) {
  kvcapture::clock_start(c_, configured_buffer_ns < 0 ? 0 : configured_buffer_ns);
  // A late run moves the clock at its first frame; past this lateness the timeline starts over.
  c_.hold_time = 0;
  c_.move_limit = k_timeline_restart_late;
  c_.trim_full_windows = true;
}

bool SrtTimeline::timeline_step(int track, std::int64_t sender_ns, std::int64_t now) {
  return kvcapture::clock_update(c_, track, sender_ns, now);
}

std::int64_t SrtTimeline::timeline_to_local(std::int64_t sender_ns, std::int64_t now, bool sound) {
  // Nothing is output while the timeline warms up: its anchor still follows the earliest arrival.
  if (!c_.valid || c_.warming) return 0;
  std::int64_t local = kvcapture::clock_map(c_, sender_ns), moved = 0;
  // An on-time sound frame skips the lateness check, so `moved` stays 0, and it clears the pending
  // lateness mark; a picture with the same 2 ms of headroom still goes through `clock_late`.
  if (sound && local >= now) c_.first_late = 0;
  else if (kvcapture::clock_late(c_, local, now, moved)) return 0;
  if (moved != 0) {
    ++moves_;
    // `local` already includes the move here: a frame due at 500 ms and moved by 40 ms has `local`
    // 540, so queued times from 500 on must shift.
    if (queues_) queues_->clock_moved(local - moved, moved);
    if (moves_ <= k_timeline_logged_moves)
      kvplugin::plugin_log_at(LOG_INFO, "late data: whole clock moved +%lld ms (all tracks together); target now %.0f ms",
                           static_cast<long long>(std::llround(static_cast<double>(moved) / 1e6)), c_.latency / 1e6);
  }
  const double given = kvcapture::clock_trim(c_, local - now, now);
  if (given > 0)
    kvplugin::plugin_log_at(LOG_INFO,
                         "latency trim: gave back %.0f ms of headroom (smooth, 60 s evidence); target %.0f ms "
                         "(configured %.0f)",
                         given / 1e6, c_.latency / 1e6, static_cast<double>(c_.configured_latency) / 1e6);
  // 0 means drop to the caller, so a negative time is folded into it.
  return local > 0 ? local : 0;
}

void SrtTimeline::timeline_restart(SrtTimelineRestart& to) {
  kvplugin::plugin_log_at(LOG_INFO, "sender timeline restarted (epoch %llu): queues flushed, clock re-anchored",
                       static_cast<unsigned long long>(c_.reanchors));
  to.flush_pictures();
  to.remake_resamplers();
  to.forget_sound_times();
}

bool SrtTimeline::timeline_packet(int track, std::int64_t sender_ns, std::int64_t now, SrtTimelineRestart& to) {
  const bool anchored = timeline_step(track, sender_ns, now);
  // Comparing epochs makes the queues flush once per epoch, however many packets follow in it.
  if (anchored && c_.reanchors != epoch_handled_) {
    epoch_handled_ = c_.reanchors;
    timeline_restart(to);
  }
  return anchored;
}

}  // namespace kvsources
