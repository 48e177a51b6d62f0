/*
 * Turns the findings of a finished check into one numbered offer and carries out that offer, or
 * its undo, through `FixHost`. `offer_make` keeps the tracks, the source and the state of OBS at
 * that moment; `apply` goes ahead only for the current id and while that state still holds. Both
 * commands read the mixers back after writing, so the undo mask gains only tracks that OBS really
 * took off. Every refusal returns before the undo mask changes.
 */
#include "plugin/music/music_fix.h"

#include <cstdio>
#include <cstdlib>

namespace kvmusic {

void MusicFix::offer_make(const MusicCheckState& s, std::uint32_t change_counter) {
  offer_id_ = 0;
  // A source the check picked by itself counts only if a candidate was chosen.
  const bool source_known = s.has_source && (!s.automatic || s.candidates.chosen >= 0);
  if (s.capture_state != 1 || s.phase != 4 || !source_known) return;
  const Findings f = music_findings(s);
  std::uint32_t tracks = 0;
  bool other = false;
  for (int n = 1; n <= 6; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    if (!(s.protected_mask & bit)) continue;
    if (f.code[n - 1] == kMusicOnProtected || f.code[n - 1] == kDoubled) tracks |= bit;
    if (f.code[n - 1] == kDoubled) other = true;
  }
  if (s.cls.rec == Rec::tracks) {
    std::uint32_t music = 0, clean = 0;
    recording_masks(s, s.cls.rec_tracks, &music, &clean);
    tracks |= s.first_tracks & music;
  }
  // The live track is left out even if it was flagged: with tracks 1 and 2 marked and live track
  // 1, mask 3 becomes 2.
  if (s.live_track >= 1 && s.live_track <= 6) tracks &= ~(1u << (s.live_track - 1));
  tracks &= s.effective_mixers;
  if (!tracks) return;
  offer_id_ = counter_;
  // Skips 0 when the counter wraps, since id 0 stands for no offer.
  counter_ = counter_ + 1 == 0 ? 1 : counter_ + 1;
  tracks_ = tracks;
  other_ = other;
  change_counter_ = change_counter;
  snapshot_ = s.snapshot;
  uuid_ = s.slot_uuid[0];
}

kvplugin::FeatureAnswer MusicFix::error(const char* why) const {
  char text[256];
  std::snprintf(text, sizeof text, "{\"t\":\"mc.error\",\"why\":\"%s\",\"undo\":%u}", why, undo_mask_);
  return {false, text};
}

kvplugin::FeatureAnswer MusicFix::ok(const char* did, std::uint32_t tracks, bool on_air) const {
  char text[160];
  std::snprintf(text, sizeof text, "{\"t\":\"mc.ok\",\"did\":\"%s\",\"tracks\":%u,\"undo\":%u,\"on_air\":%s}", did, tracks,
                undo_mask_, on_air ? "true" : "false");
  return {true, text};
}

const char* MusicFix::busy_text(FixHost& host) {
  if (host.closing()) return kFixClosing;
  if (host.obs_busy()) return kFixBusy;
  if (host.check_running()) return kFixCheckRuns;
  if (host.replay_restarting()) return kFixReplay;
  return nullptr;
}

kvplugin::FeatureAnswer MusicFix::apply(FixHost& host, long long id) {
  if (const char* busy = busy_text(host)) return error(busy);
  // The range is tested before the cast; otherwise 4294967297 would be cut to 1 and could match a
  // real offer.
  if (offer_id_ == 0 || id <= 0 || id > 0xFFFFFFFFll || static_cast<std::uint32_t>(id) != offer_id_)
    return error(kFixStale);
  std::int32_t generation = 0;
  if (host.outputs_busy(&generation)) return error(kFixOutputs);
  OutputSnapshot now;
  host.snapshot(&now);
  if (host.change_counter() != change_counter_ || !snapshot_equal(now, snapshot_)) return error(kFixChanged);
  std::uint32_t old = 0;
  if (!host.mixers(uuid_.c_str(), &old)) return error(kFixGone);
  if (!(old & tracks_)) {
    offer_id_ = 0;
    return error(kFixAlreadyOff);
  }
  std::int32_t again = 0;
  // Asked a second time just before the write. The generation also shows an output that started
  // and stopped again in between.
  if (host.outputs_busy(&again) || again != generation) return error(kFixRace);
  if (host.closing()) return error(kFixClosing);
  host.set_mixers(uuid_.c_str(), old & ~tracks_);
  std::uint32_t after = old;
  host.mixers(uuid_.c_str(), &after);
  const std::uint32_t changed = tracks_ & (old ^ after);
  std::int32_t ignored = 0;
  const bool on_air = host.outputs_busy(&ignored);
  if (!changed) return error(kFixKept);
  // The mask belongs to one source, so a fix on another source drops the older undo; fixes on the
  // same source add up.
  if (undo_uuid_ != uuid_) undo_mask_ = 0;
  undo_uuid_ = uuid_;
  offer_id_ = 0;
  undo_mask_ |= changed;
  return ok("fix", changed, on_air);
}

kvplugin::FeatureAnswer MusicFix::undo(FixHost& host) {
  if (const char* busy = busy_text(host)) return error(busy);
  if (!undo_mask_) return error(kFixNothingToUndo);
  std::int32_t generation = 0;
  if (host.outputs_busy(&generation)) return error(kFixOutputs);
  std::uint32_t old = 0;
  if (!host.mixers(undo_uuid_.c_str(), &old)) return error(kFixGone);
  bool on_air = false;
  std::uint32_t changed = 0;
  // If the user has already put all the tracks back, nothing is written and the undo succeeds with
  // 0 tracks changed.
  if ((old & undo_mask_) != undo_mask_) {
    std::int32_t again = 0;
    if (host.outputs_busy(&again) || again != generation) return error(kFixRace);
    if (host.closing()) return error(kFixClosing);
    host.set_mixers(undo_uuid_.c_str(), old | undo_mask_);
    std::uint32_t after = old;
    host.mixers(undo_uuid_.c_str(), &after);
    changed = undo_mask_ & (old ^ after);
    std::int32_t ignored = 0;
    on_air = host.outputs_busy(&ignored);
    if (!changed) return error(kFixKept);
  }
  undo_mask_ = 0;
  offer_id_ = 0;
  return ok("undo", changed, on_air);
}

}  // namespace kvmusic
