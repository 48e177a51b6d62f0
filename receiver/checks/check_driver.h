#pragma once
// The receiver's side of the stream and Music checks that the gaming PC drives over the control
// link (check.prepare, check.start, check.sample, check.cancel). Each message becomes a check
// ticket, goes to the OBS plug-in as one request of kind 14, and comes back as exactly one
// check.result. Around a Music check, recordings are held off because the check plays test sounds.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/capture/capture_api.h"
#include "receiver/checks/music_check.h"
#include "receiver/checks/transport_report.h"
#include "receiver/link/rx_state.h"

namespace kvchecks {

// The text of a result code (codes 1 to 17; any other: the plug-in did not complete the check).
std::string check_texts(int code);
// {"t":"check.result","id":..,"code":..,"deadline_ns":..,"context":..,"feed":..,"why":".."}
std::string check_result_json(int code, std::uint32_t id, std::uint64_t deadline_ns, std::uint32_t context,
                              std::uint32_t feed);

// A check step as the plug-in gets it.
struct CheckTicket {
  char kind = 0;  // 'S' stream start, 'M' Music start, 'P' sample, 'C' cancel
  std::uint32_t id = 0, context = 0, feed = 0;
  std::string uuid;  // empty or 36 characters
};
std::string ticket_text(const CheckTicket& t);
bool parse_ticket(std::string_view text, CheckTicket& out);

// The "music" member of a sample: a phase digit and three words of 8 lower-case hex digits.
struct MusicWord {
  int phase = 0;
  std::uint32_t w0 = 0, w1 = 0;
  std::uint32_t flags = 0;  // bits 0-7 of the third word; bits 0 and 1 are the mode
  std::uint32_t upper = 0;  // the third word shifted right by 8
};
bool parse_music_word(std::string_view text, MusicWord& out);
// The 25 characters a sample's request argument gets behind its ticket.
std::string music_word_text(const MusicWord& w);

// One step's trip through the plug-in.
struct PluginStep {
  bool posted = false;
  bool answered = false;
  std::int32_t code = 0;
  std::string word;           // the answer word
  std::uint64_t value = 0;    // the check's deadline (monotonic ns), 0 none
  std::uint32_t session_id = 0, request_id = 0;
  std::uint64_t request_ns = 0;
  std::string reply;          // slot B's text for this request, read when `word` names one
};

// Where the driver meets the process; the receiver's start-up sets the real ones.
struct CheckEnv {
  kvrx::State* state = nullptr;
  std::function<std::uint64_t()> now_ns;
  // The live-state read: 4 unknown, 3 older plug-in, else generation << 32 | state.
  std::function<std::uint64_t(std::uint64_t now_ns)> obs_read;
  // The plug-in request lock, taken until a monotonic deadline, and its release.
  std::function<bool(std::uint64_t deadline_ns)> lock_take;
  std::function<void()> lock_release;
  // Posts the argument as a request of kind 14 for the sender and waits for its answer.
  std::function<PluginStep(const std::string& argument, const kvrx::SenderRef& sender)> ask;
  // Reads slot B for the step once its answer named a reply.
  std::function<std::string(const PluginStep& step)> reply;
  kvcapture::CheckHolds* holds = nullptr;       // the test-sound holds
  kvcapture::TestSoundChecks* checks = nullptr; // the Music check hold lives in its sync check record
  bool (*recording)() = nullptr;                // null: the recorder's own state
  MusicCheckResult* music = nullptr;            // the stored Music check result; null keeps none
};

class CheckDriver {
 public:
  explicit CheckDriver(CheckEnv env) : env_(std::move(env)) {}
  // The check.result for one of the four check kinds.
  std::string run(std::string_view kind, const std::string& text, const kvrx::SenderRef& sender);
  // The stored stream check baseline (under the state lock).
  StreamCheckBaseline& baseline() { return baseline_; }

 private:
  std::string prepare(const kvrx::SenderRef& sender);
  CheckEnv env_;
  StreamCheckBaseline baseline_;  // guarded by the state lock
};

// The process's driver over the real request channel, set by the receiver's start-up.
CheckDriver*& check_driver();
std::string run_sync_check(std::string_view kind, const std::string& text, const kvrx::SenderRef& sender);

}  // namespace kvchecks
