/*
 * Turns the state of a music check into per-track findings and writes them, with the output
 * profile, as one JSON object. Levels enter through measure_windows as Measure records;
 * music_findings compares the phase 1 and phase 3 record of each live or protected track and picks
 * a code, and recording_masks applies similar tests to the recorded tracks. mix_check_report runs
 * the build, which gathers all of this into a string. An empty string means that the text did not
 * fit its limit. The functions work only on their arguments and keep nothing between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin/audio/audio_items.h"
#include "plugin/music/music_state.h"

namespace kvmusic {
namespace {

// An amplitude ratio, about -28 dB. It separates both ways: a track needs at least this gain to be
// heard, and less than this in both phases to count as missing or clean.
constexpr double kHeardGain = 0.04;
constexpr std::size_t kProfileMax = 767;

const char* boolean(bool b) { return b ? "true" : "false"; }

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so the clamp to 511 keeps the
  // append inside the buffer. Longer text is cut, which is why names and uuids go through quoted()
  // instead.
  if (n > 0) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

void json_track_list(std::string& out, const char* name, std::uint32_t mask) {
  appendf(out, ",\"%s\":[", name);
  bool first = true;
  for (int n = 1; n <= 6; ++n) {
    // Track n is bit n - 1, so mask 0x15 lists 1, 3 and 5.
    if (!(mask & (1u << (n - 1)))) continue;
    appendf(out, "%s%d", first ? "" : ",", n);
    first = false;
  }
  out += ']';
}

// A quoted JSON string: '"' and '\' escaped, control characters dropped.
void quoted(std::string& out, std::string_view text) { kvaudio::append_quoted(&out, text); }

// Cut to `n` bytes without splitting a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t n) {
  // Returning here also guarantees that text[n] exists when the loop below reads it.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void selection_json(std::string& out, const MusicCheckState& s, bool shorten) {
  const Candidates& c = s.candidates;
  // An index outside the list counts as no choice, so the list is never read with it.
  const bool chosen = c.chosen >= 0 && c.chosen < c.count;
  // The flag reports more than one candidate even when one is selected; the status tells whether
  // the choice is settled.
  appendf(out, ",\"selection\":{\"ambiguous\":%s,\"status\":\"%s\"", boolean(c.count > 1),
          chosen ? "selected" : c.saved_choice ? "chosen_source_unavailable" : "ambiguous");
  if (chosen) {
    const Candidate& k = c.list[c.chosen];
    out += ",\"selected_uuid\":";
    quoted(out, k.uuid);
    out += ",\"selected_name\":";
    quoted(out, k.name);
    appendf(out, ",\"selected_reason\":\"%s\",\"source_pc\":\"%s\",\"effective_mixers\":%u", k.reason,
            s.on_streaming_pc ? "Streaming PC" : "Gaming PC", s.effective_mixers);
  }
  if (shorten) out += ",\"candidate_names_shortened\":true";
  out += ",\"candidates\":[";
  for (int i = 0; i < c.count; ++i) {
    const Candidate& k = c.list[i];
    out += i ? ",{\"uuid\":" : "{\"uuid\":";
    quoted(out, k.uuid);
    out += ",\"name\":";
    // Only the names in this list are cut; selected_name above stays whole, so the chosen source
    // can still be recognised.
    quoted(out, shorten ? utf8_prefix(k.name, 9) : std::string_view(k.name));
    appendf(out, ",\"reason\":\"%s\"}", k.reason);
  }
  out += "]}";
}

std::string build(const MusicCheckState& s, const OfferView& offer, bool shorten) {
  const Findings f = music_findings(s);
  const bool unselected = s.automatic && s.candidates.chosen < 0;
  std::uint32_t pending = s.cls.pending;
  // Without an active capture the two tap bits are pending as well, unless there is no chosen
  // source to capture.
  if (!s.capture_active && !unselected) pending |= kPendingCaptureTap | kPendingBusTap;
  // Worked on as a copy, so the downgrade shows in the report but not in the caller's state. A
  // profile that is already unverified keeps its own reason.
  OutputClass cls = s.cls;
  if (pending && cls.verified) {
    cls.verified = false;
    cls.reason = "pending_native_spike";
  }
  const std::string profile = mix_profile_json(cls, pending);
  // An oversized profile gives up the whole report, since the "profile" key would have no value.
  if (profile.empty()) return {};
  std::string out;
  out.reserve(2048);
  const char* state = s.capture_state == 1 ? "ready" : s.capture_state == 2 ? "fallback" : "warming_up";
  // The order is a precedence: a source that is both muted and monitor-only is reported as muted.
  const char* source = unselected ? "unselected" : s.muted ? "muted" : s.monitor_only ? "monitor_only" : "present";
  appendf(out, "{\"kind\":\"obs_mix_check\",\"phase\":%d,\"browser_pick\":%s,\"game_verified\":%s,", s.phase,
          boolean(!s.on_streaming_pc && (s.first_flags & 8u)), boolean(f.game_verified));
  appendf(out, "\"capture_state\":\"%s\",\"source\":\"%s\",\"profile\":", state, source);
  out += profile;
  out += ",\"tracks\":[";
  bool first = true;
  for (int n = 1; n <= 6; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    const bool live = n == s.live_track;
    const bool prot = (s.protected_mask & bit) != 0;
    // Tracks that are neither live nor protected get no entry; one that is both gets a single
    // entry.
    if (!live && !prot) continue;
    appendf(out, "%s{\"track\":%d,\"live\":%s,\"protected\":%s,\"finding\":\"%s\",\"pending_mask\":%u",
            first ? "" : ",", n, boolean(live), boolean(prot), finding_text(f.code[n - 1]), s.pending[n - 1]);
    first = false;
    if (s.on_streaming_pc && prot && (s.first_tracks & bit))
      appendf(out, ",\"recording_pending_mask\":%u", pending | kPendingRecTracks);
    // The contributor is stored as slot + 1 so that 0 can mean none: slot 1 is stored as 2 and
    // read back as slot_uuid[1].
    if (f.contributor[n - 1] > 0) {
      out += ",\"contributor_uuid\":";
      quoted(out, s.slot_uuid[f.contributor[n - 1] - 1]);
    }
    out += '}';
  }
  out += ']';
  if (s.phase == 4 && !unselected && s.cls.rec == Rec::tracks) {
    std::uint32_t music = 0, clean = 0;
    recording_masks(s, s.cls.rec_tracks, &music, &clean);
    appendf(out, ",\"rec_music_mask\":%u,\"rec_clean_mask\":%u", music, clean);
  }
  if (s.automatic) selection_json(out, s, shorten);
  if (s.phase == 4 && offer.id != 0)
    appendf(out, ",\"fix\":{\"id\":%u,\"tracks\":%u,\"other\":%s}", offer.id, offer.tracks, boolean(offer.other));
  out += '}';
  return out;
}

}  // namespace

const char* finding_text(int code) {
  // Indexed by finding code, so the order must match the code values, and a new code needs a new
  // entry and a new upper bound below.
  static const char* const t[] = {"unverified", "retry", "heard", "clean", "missing", "music_on_protected",
                                  "doubled", "muted", "monitor_only", "monitoring_loop", "silent_capture",
                                  "fallback", "conflicting_layout"};
  return code >= 0 && code <= 12 ? t[code] : "unverified";
}

// Both phases must hear the music at nearly the same lag, and neither gain may exceed twice the
// other: 0.5 and 0.3 agree, 0.9 and 0.3 do not.
bool consistently_heard(const Measure& a, const Measure& b) {
  return a.heard && b.heard && std::fabs(a.lag_ms - b.lag_ms) <= 20.0 && a.gain <= 2 * b.gain && b.gain <= 2 * a.gain;
}

// The control for a clean verdict: silence on another track proves something only if the music did
// reach the live track in both phases.
bool live_check(const MusicCheckState& s) {
  if (s.live_track < 1 || s.live_track > 6) return false;
  if (s.on_streaming_pc && !(s.effective_mixers & (1u << (s.live_track - 1)))) return false;
  return consistently_heard(s.records[track_record(1, s.live_track)], s.records[track_record(3, s.live_track)]);
}

// The checks run in order of precedence and the first match settles a track. Tracks that are
// neither live nor protected keep the default code.
Findings music_findings(const MusicCheckState& s) {
  Findings f;
  for (int n = 1; n <= 6; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    const bool live = n == s.live_track;
    if (!live && !(s.protected_mask & bit)) continue;
    int& code = f.code[n - 1];
    if (s.capture_state == 2) { code = kFallback; continue; }
    if (s.capture_state != 1 || s.pending[n - 1] != 0) { code = kUnverified; continue; }
    if (live && (s.protected_mask & bit)) { code = kConflictingLayout; continue; }
    if (s.monitoring_loop & bit) { code = kMonitoringLoop; continue; }
    if (s.muted) { code = kMuted; continue; }
    if (s.monitor_only) { code = kMonitorOnly; continue; }
    if (!s.capture_active) { code = kUnverified; continue; }
    // Must come before the next check, which would turn every silent capture into a retry because
    // too_quiet is set here too.
    if (s.silent_both && s.too_quiet) { code = kSilentCapture; continue; }
    if (s.too_quiet || !s.phase2_quiet) { code = kRetry; continue; }
    const Measure& p1 = s.records[track_record(1, n)];
    const Measure& p3 = s.records[track_record(3, n)];
    // The source is not routed to the live track, so a match in the records does not count as
    // heard.
    if (s.on_streaming_pc && live && !(s.effective_mixers & bit) && p1.measured && p3.measured) {
      code = kMissing;
    } else if (consistently_heard(p1, p3)) {
      code = live ? kHeard : kMusicOnProtected;
      // Looks for another slot that feeds this track and also carries the music. The last matching
      // slot is the one named, except that a monitoring loop ends the search at once.
      for (int slot = 1; slot <= 5; ++slot) {
        if (!(s.slot_mixers[slot] & bit)) continue;
        if (!consistently_heard(s.records[slot_record(1, slot)], s.records[slot_record(3, slot)])) continue;
        f.contributor[n - 1] = slot + 1;
        if (s.monitored_audible && (s.desktop_slots & (1u << slot)) && !live) {
          code = kMonitoringLoop;
          break;
        }
        code = kDoubled;
      }
    } else if (p1.measured && p3.measured && p1.gain < kHeardGain && p3.gain < kHeardGain) {
      // Silence means missing on the live track. On a protected track it means clean only with the
      // live control, a quiet phase 4 and a reference heard on that track; otherwise the check has
      // to be repeated.
      code = live ? kMissing : live_check(s) && s.phase4_quiet && (s.reference_heard & bit) ? kClean : kRetry;
    } else {
      code = kRetry;
    }
  }
  // "game_verified" also needs a mark that nothing here sets yet.
  f.game_verified = false;
  return f;
}

// Sorts the recorded tracks other than the live one into music or clean. A track in neither mask
// is undecided, and no track is in both. If a precondition fails, both masks stay 0.
void recording_masks(const MusicCheckState& s, std::uint32_t rec_tracks, std::uint32_t* music, std::uint32_t* clean) {
  *music = *clean = 0;
  if (s.capture_state != 1 || !s.capture_active || !s.phase2_quiet || s.too_quiet || s.muted || s.monitor_only ||
      s.live_track < 1 || s.live_track > 6)
    return;
  const bool live_ok = live_check(s);
  for (int n = 1; n <= 6; ++n) {
    const std::uint32_t bit = 1u << (n - 1);
    if (!(rec_tracks & bit) || n == s.live_track) continue;
    const Measure& p1 = s.records[track_record(1, n)];
    const Measure& p3 = s.records[track_record(3, n)];
    if (consistently_heard(p1, p3)) {
      *music |= bit;
    } else if (p1.measured && p3.measured && p1.gain < kHeardGain && p3.gain < kHeardGain && live_ok &&
               s.phase4_quiet && (s.reference_heard & bit)) {
      *clean |= bit;
    }
  }
}

Measure measure_windows(const float* source, const float* other, int n) {
  Measure m;
  const double ls = kvaudio::sample_energy(source, n);
  const double lo = kvaudio::sample_energy(other, n);
  // The source must reach -48 dB, or a missing match would say nothing about the other track. A
  // silent other track still counts as measured.
  m.measured = ls >= -48.0 && std::isfinite(lo);
  m.level_db = lo;
  if (!m.measured) return m;
  kvaudio::WindowLevelsResult w;
  kvaudio::window_levels(&w, source, other, n, 150);
  m.lag_ms = w.lag;
  // Turns the level difference into an amplitude ratio: -6 dB gives about 0.5. At -120 dB or below
  // the other signal counts as absent.
  m.gain = lo <= -120.0 ? 0.0 : std::pow(10.0, (lo - ls) / 20.0);
  m.heard = w.found && w.peak >= 0.72 && std::fabs(w.lag) < 149.0 && m.gain >= kHeardGain;
  return m;
}

std::string mix_profile_json(const OutputClass& c, std::uint32_t pending) {
  std::string out;
  appendf(out, "{\"mode\":\"%s\",\"live_track\":%d,\"service\":\"%s\",\"vod\":\"%s\",\"vod_track\":%d",
          mode_text(c.mode), c.live_track, service_text(c.service), vod_text(c.vod), c.vod_track);
  appendf(out, ",\"vod_flag_stale\":%s,\"vod_flag_custom\":%s,\"vod_same_as_live\":%s,\"rec\":\"%s\"",
          boolean(c.vod_flag_stale), boolean(c.vod_flag_custom), boolean(c.vod_same_as_live), rec_text(c.rec));
  json_track_list(out, "rec_tracks", c.rec_tracks);
  json_track_list(out, "rec_clean_ok", c.clean_tracks);
  out += ",\"rec_format\":";
  quoted(out, c.rec_format);
  appendf(out, ",\"rec_format_clean\":%s,\"rec_stream_encoder\":%s,\"verified\":%s,\"reason\":\"%s\",\"pending_spike\":[",
          boolean(c.rec_format_clean), boolean(c.rec_stream_encoder), boolean(c.verified),
          c.reason ? c.reason : "ok");
  // Entry i names pending bit i, so the order must follow the bit values.
  static const char* const names[] = {"simple_vod", "service_read", "rec_tracks", "capture_tap", "bus_tap"};
  bool first = true;
  for (int i = 0; i < 5; ++i) {
    if (!(pending & (1u << i))) continue;
    appendf(out, "%s\"%s\"", first ? "" : ",", names[i]);
    first = false;
  }
  out += "]}";
  // Dropped whole rather than cut, because cut JSON could not be parsed.
  if (out.size() > kProfileMax) return {};
  return out;
}

std::string mix_check_report(const MusicCheckState& s, const OfferView& offer) {
  std::string text = build(s, offer, false);
  // Only the candidate list can shrink, and it is written only in automatic mode, so a second
  // build would not help otherwise.
  if (s.automatic && text.size() > kReportMax) text = build(s, offer, true);
  if (text.size() > kReportMax) return {};
  return text;
}

}  // namespace kvmusic
