/*
 * Decides when a run of test beeps may start, which cue id goes out with a status reply, and which
 * playback figures are passed on. cue_poll_part handles one poll: a new request first goes to
 * api_test_cues, which arms a run or says why not, then cue_time_json adds the live id. Both work
 * on the cue fields of the shared receiver state, where cue number 0 means that no cue is live.
 * dc_play_min_json stands apart and reads just the poll text.
 */
#include "receiver/checks/test_cues.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "receiver/checks/check_driver.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"

namespace kvchecks {

namespace {

// Ids start from a random seed, or from the clock if that fails. Zero is skipped both when seeding
// and when wrapping, where 0xFFFFFFFF is followed by 1, because it stands for "no cue".
std::uint32_t next_cue_id(kvrx::State& st) {
  while (st.cue_counter == 0) {
    std::uint32_t seed = 0;
    if (!kvcore::random_bytes(&seed, sizeof seed)) seed = static_cast<std::uint32_t>(kvcore::mono_ns());
    st.cue_counter = seed;
  }
  st.cue_counter = st.cue_counter == 0xFFFFFFFFu ? 1u : st.cue_counter + 1u;
  return st.cue_counter;
}

bool linked(const kvrx::State& st) { return st.paired && !st.paired_pcs.empty(); }

// The value behind "name": (blanks skipped): true 1, false 0 or a number; false when there is none.
bool scan_value(std::string_view text, std::string_view name, double& out) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return false;
  std::size_t p = at + key.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) ++p;
  const std::string_view rest = text.substr(p);
  if (rest.substr(0, 4) == "true") return out = 1, true;
  if (rest.substr(0, 5) == "false") return out = 0, true;
  // Keeps out words such as nan and inf, which strtod would accept. Signed forms still get through
  // to the NaN test and the caller's range check.
  if (rest.empty() || !(rest[0] == '-' || rest[0] == '+' || rest[0] == '.' || (rest[0] >= '0' && rest[0] <= '9')))
    return false;
  const std::string num(rest.substr(0, 64));
  char* end = nullptr;
  const double v = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || std::isnan(v)) return false;
  out = v;
  return true;
}

}  // namespace

std::string api_test_cues(kvrx::State& st, std::uint64_t obs, std::int64_t now_ns) {
  // Drops the generation in the upper half: 5 << 32 | 1 becomes 1, idle.
  const auto state = static_cast<std::uint32_t>(obs);
  if (state != 1) return check_texts(static_cast<int>(state));
  if (!linked(st)) return "Pair a Gaming PC first.";
  const double now = static_cast<double>(now_ns) / 1e9;
  // Without any poll so far the age is -1, which fails the freshness test just as a poll time in
  // the future does.
  const double age = st.cue_poll_at > 0 ? now - st.cue_poll_at : -1;
  const bool fresh = st.cue_sender_gen == st.pairing_generation && age >= 0 && age <= 10;
  if (st.cue_sender && fresh) {
    st.cue_number = next_cue_id(st);
    st.cue_gen = st.pairing_generation;
    st.cue_until_ns = now_ns + k_cue_run_ns;
    st.cue_result = 0;
    st.test_until = now + static_cast<double>(k_cue_run_ns) / 1e9;
    // Old onsets and levels must go, or the new run would be measured together with the previous
    // one.
    st.beep_times.clear();
    st.flash_times.clear();
    st.test_db = kvrx::k_no_level_db;
    st.test_frames = 0;
    return {};
  }
  kvlog::out(
      "panel: safe test cues refused: cue_sender=%d cue_sender_gen=%llu peer_generation=%llu "
      "last_tagged_poll_age=%.1fs (%s)\n",
      st.cue_sender ? 1 : 0, static_cast<unsigned long long>(st.cue_sender_gen),
      static_cast<unsigned long long>(st.pairing_generation), age,
      fresh ? "fresh poll but the Sender does not tag its cues (AV1 or an older Sender)"
            : "no fresh tagged status poll from the active Gaming PC (control link fault or re-pair)");
  const char* head = "Check unavailable until both PCs support safe test cues. ";
  // For 20 s after a switch of PC a missing poll is expected, so the user is told to wait before
  // being told to pair again.
  if (!fresh && st.pc_switch_at > 0 && now - st.pc_switch_at < 20)
    return std::string(head) +
           "The status link from your Gaming PC is still starting after pairing: wait a few seconds and try again.";
  if (fresh) return std::string(head) + "Install the same Korvanel version on both PCs.";
  return std::string(head) +
         "Your Gaming PC's status link to this PC is not arriving: get a new pairing code on this PC and connect again.";
}

std::string cue_time_json(kvrx::State& st, std::uint64_t caller_generation, bool av_check, std::uint32_t obs_state,
                          std::int64_t now_ns) {
  if (obs_state != 1) {
    // Test beeps never go into a live stream: a cue id is dropped, and none is handed out, while
    // OBS is not idle, also in the continuous test mode.
    if (st.cue_number != 0) {
      st.cue_result = 1;
      st.cue_number = 0;
      st.cue_until_ns = 0;
    }
  } else if (av_check &&
             (st.cue_number == 0 || st.cue_gen != st.pairing_generation || now_ns >= st.cue_until_ns)) {
    // Continuous mode hands out ids that last 5 s and renews one at the first call after it runs
    // out. An armed 12 s run that is still live keeps its own id.
    st.cue_number = next_cue_id(st);
    st.cue_gen = st.pairing_generation;
    st.cue_until_ns = now_ns + 5'000'000'000LL;
    st.cue_result = 0;
  }
  // A caller from an older pairing gets no id, though its call may have renewed or dropped the
  // stored one above.
  if (caller_generation == st.pairing_generation && st.cue_number != 0 && st.cue_gen == st.pairing_generation &&
      now_ns < st.cue_until_ns)
    return ",\"cue\":" + std::to_string(st.cue_number);
  return {};
}

std::string dc_play_min_json(std::string_view poll, std::size_t capacity) {
  struct Member {
    const char* name;
    double max;
  };
  static const Member members[] = {
      {"dc_play_min", 1e7},    {"dc_play_drop", 1e12},   {"dc_play_skip", 1e12},   {"dc_play_enc", 1e12},
      {"dc_play_gap_ms", 1e9}, {"dc_play_down_s", 1e9}, {"dc_play_pauses", 1e7}, {"dc_play_restart_gap_ms", 1e9},
  };
  std::string out;
  for (const Member& m : members) {
    double v = 0;
    // Written as a negated range so that anything not provably inside it is skipped.
    if (!scan_value(poll, m.name, v) || !(v >= 0 && v <= m.max)) continue;
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, ",\"%s\":%.0f", m.name, v);
    // A member that doesn't fit is left out whole, and a shorter one after it may still be added.
    // The extra 1 is for the terminating zero.
    if (n < 0 || out.size() + static_cast<std::size_t>(n) + 1 > capacity) continue;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string cue_poll_part(kvrx::State& st, const std::string& poll, std::uint64_t caller_generation, TestAsk& ask,
                          bool av_check, std::uint64_t obs, std::int64_t now_ns) {
  const std::int64_t want = kvcore::json_scan_int(poll, "want_test");
  // The poll repeats its request number, so a run is armed once per new number. A refusal is kept
  // and repeated in each reply that still carries a request.
  if (want > 0 && want != ask.last_want) {
    ask.last_want = want;
    ask.why = api_test_cues(st, obs, now_ns);
    if (ask.why.empty())
      kvlog::out("panel: test sound asked by the gaming PC (#%lld), tagged cue run armed\n", static_cast<long long>(want));
  }
  std::string out;
  if (want > 0 && !ask.why.empty()) out += ",\"test_why\":\"" + kvobsimport::json_escape_drop_controls(ask.why) + "\"";
  // Comes after the arming above, so the id of a new run goes out in the same reply. Callers that
  // don't announce cue tagging get none.
  if (kvcore::json_scan_int(poll, "cue_tag") == 1)
    out += cue_time_json(st, caller_generation, av_check, static_cast<std::uint32_t>(obs), now_ns);
  return out;
}

}  // namespace kvchecks
