#pragma once
// The panel's capture-card page through the receiver: /api/card turns each panel action into one
// text command for the OBS plug-in, and the capture-card, self sync and camera checks run a small
// handshake with the gaming PC first (an offer in the status replies, card.sync.ack back), so that
// the plug-in only starts measuring once the gaming PC flashes and beeps.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/capture/capture_api.h"
#include "receiver/link/rx_state.h"

namespace kvchecks {

// The handshake record; times are monotonic seconds. Guarded by `lock`, never held while waiting.
struct CardSyncRequest {
  std::mutex lock;
  std::uint32_t request_id = 0;   // the check offered last; 0 before the first
  double offer_until = 0;         // the offer stands while now is before it; 0 withdrawn
  std::uint32_t acked_id = 0;     // named by the last accepted card.sync.ack
  bool ack_ok = false;
  std::string ack_code;           // the gaming PC's reason when it did not start
  bool self = false;              // a self sync or camera check, not a capture-card sync check
  std::uint32_t running_id = 0;   // the check the gaming PC runs; 0 none
  std::uint32_t finished_id = 0;  // the check that has ended
  double hold_until = 0;          // the gaming PC is busy with the running check until then
};

// What OBS's live-state block says, read once.
struct ObsLook {
  bool answering = false;  // the block is there, ours and fresh
  bool streaming = false;
  bool recording = false;
  std::uint32_t state = 4;  // the state word: 1 idle, 4 changed, 5 to 7 an output starts or runs
  bool on_air() const { return streaming || recording || (state >= 5 && state <= 7); }
};

// Where the checks meet the process; the receiver's start-up sets the real ones.
struct CardEnv {
  kvrx::State* state = nullptr;
  std::function<std::uint64_t()> now_ns;   // monotonic
  std::function<std::uint64_t()> unix_s;   // wall clock, for the first request id
  std::function<void(std::uint32_t ms)> sleep;
  std::function<bool()> stopping;
  // A kind-11 text command: true and the reply, or false with the error text, the plug-in's reply
  // when it wrote one, and the status (409, 502, 503 or 504).
  std::function<bool(const std::string& command, std::string& reply, std::string& error, int& status)> request;
  std::function<ObsLook()> obs;
  // Slot A of the card block after asking the plug-in to keep it fresh for 5 s more: `present` is
  // false without a card block; the text is empty unless it is fresh.
  std::function<std::string(bool& present)> card_state;
  std::function<std::string()> projector_status;  // slot A of the projector block while fresh
  std::function<bool()> standalone;              // the receiver runs the camera or playback without OBS
  std::function<std::string()> sound_line;       // the capture-card sound line, or ""
  kvcapture::CheckHolds* holds = nullptr;        // the test-sound holds
  kvcapture::TestSoundChecks* checks = nullptr;  // told when an offer stands or a check runs
  bool (*recording)() = nullptr;                 // null: the recorder's own state
};

class CardChecks {
 public:
  explicit CardChecks(CardEnv env) : env_(std::move(env)) {}
  // /api/card: the reply body with `status` set.
  std::string api(std::string_view method, std::string_view body, int& status);
  // card.sync.ack of the active gaming PC: the reply message.
  std::string on_ack(const std::string& message);
  // The card_sync part of the status reply, or "".
  std::string request_json();
  // The card sync summary from a fresh card state, or "".
  std::string state_json();
  // The camera check of a receiver without OBS.
  std::string camera_check(int& status);
  CardSyncRequest& record() { return req_; }

 private:
  double now_s() const { return static_cast<double>(env_.now_ns()) / 1e9; }
  std::string get();
  std::string send(const std::string& command, bool start, bool finish, bool cancel, int& status);
  std::string check_start(bool self, std::string_view body, int& status);
  std::string end_handshake(bool self);
  std::uint32_t offer(bool self);
  // Waits for the answer to offer `id`: 0 acked ok, else the refusal code ("cancelled", "noplay" or the ack's).
  std::string await_ack(std::uint32_t id);
  void publish_locked(double now);
  CardEnv env_;
  CardSyncRequest req_;
  std::mutex copy_lock_;  // the summary's own copy of slot A
};

// {"error":TEXT[,"code":CODE]}: CODE is `code`, or the "code" member of the plug-in's reply when
// `code` is empty; an empty code leaves the member out.
std::string check_error_json(std::string_view text, std::string_view reply, std::string_view code = {});
// The text of a refusal code of the checks.
std::string check_refusal_text(std::string_view code);
// The projector status word: 1 active, 0 not (or unavailable), -1 unknown.
int parse_active_avail(std::string_view status);
// The card sync summary of a card state text (at most 159 characters), or "".
std::string card_sync_summary(std::string_view state);
// Slot A of the card block as the checks count it: copied under its sequence word (at most 50
// tries, `pause` of 1 ms while the word is odd), not empty and at most 3 s old by `now_ns` (read
// after the copy); else "". The caller first sets the block's watch-until time.
std::string fresh_slot_text(const kvbridge::TextSlot& slot, const std::function<std::uint64_t()>& now_ns,
                            const std::function<void(std::uint32_t ms)>& pause);
// The finish hold: the later of hold - 3 s and now + 3 s, never later than before.
double finish_hold(double hold_until, double now);

// The process's checks, set by the receiver's start-up; null until then.
CardChecks*& card_checks();

}  // namespace kvchecks
