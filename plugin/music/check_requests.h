#pragma once
// The receiver's check requests (kind 14): the forms of their argument, the one run the plug-in
// keeps, the checks that decide whether a run may start or go on, and the numbered outcomes with
// the texts the receiver shows. Plain logic; the OBS side lives in music_check.h.
#include <cstdint>
#include <string_view>

namespace kvmusic {

inline constexpr std::int64_t kRunLifeNs = 45'000'000'000ll;
inline constexpr std::int64_t kCheckPastNs = 2'000'000'000ll;
inline constexpr std::int64_t kCheckAheadNs = 1'000'000'000ll;

// Outcome codes.
enum : std::int32_t {
  kRunDone = 1,
  kRunExpired = 2,
  kRunUnavailable = 3,
  kRunObsUnknown = 4,
  kRunOnAir = 5,
  kRunStarting = 6,
  kRunReconnecting = 7,
  kRunBusy = 8,
  kRunPcChanged = 9,
  kRunProgramChanged = 10,
  kRunFeedChanged = 11,
  kRunSourceChanged = 12,
  kRunAlreadyStarted = 13,
  kRunNotCurrent = 14,
  kRunCancelled = 15,
  kRunInvalid = 16,
};
// The text of an outcome (the empty text for 1).
const char* run_code_text(std::int32_t code);

struct CheckRequest {
  char kind = 0;  // 'S', 'M', 'P' or 'C'
  std::uint32_t run_id = 0, context = 0, feed = 0;
  char uuid[37] = {};  // empty when none
};
bool check_request_parse(std::string_view text, CheckRequest* out);

struct PhaseReport {
  int phase = 0;
  std::uint32_t token_a = 0, token_b = 0;
  std::uint32_t flags = 0;       // low 8 bits of W
  std::uint32_t track_mask = 0;  // bits 8-13 of W, shifted down
};
bool phase_report_parse(std::string_view text, PhaseReport* out);

// A 36-character UUID with '-' at 8, 13, 18 and 23 and lower-case hexadecimal digits elsewhere.
bool check_uuid_ok(std::string_view text);

struct MusicRun {
  char kind = 0;
  std::uint32_t run_id = 0, context = 0, feed = 0;
  char uuid[37] = {};
  std::int32_t session_id = 0, pc_id = 0;
  std::int64_t deadline = 0;  // 0 while no run was ever started
  std::int32_t status = 0;    // 1 while pending
  bool pending() const { return deadline != 0 && status == kRunDone; }
  bool has_uuid() const { return uuid[0] != 0; }
};

// What a run is checked against (values of the live-state publisher and the feed block).
struct CheckView {
  std::int32_t state = 1;  // OBS state code: 1 idle, 4 unknown, 5 on air, 6 starting, 7 reconnecting
  std::uint32_t context = 0, feed = 0;
  bool source_present = true;
};
std::int32_t music_check_verdict(std::uint32_t run_context, std::uint32_t run_feed, std::int64_t deadline,
                                 std::int64_t now, const CheckView& view);

struct RunIds {
  std::int32_t session_id = 0, pc_id = 0;  // the receiver's, from its feed block
  std::uint32_t request_session = 0, request_id = 0, request_pc = 0;
};
bool request_time_ok(std::int64_t request_ns, std::int64_t now);
std::int32_t music_run_begin(MusicRun& run, const RunIds& ids, const CheckRequest& request,
                             std::int64_t request_ns, std::int64_t now, const CheckView& view);

}  // namespace kvmusic
