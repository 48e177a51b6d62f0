#pragma once
// The capture API of the local web panel: recording, the replay buffer, clips and Record with OBS
// under POST /api/capture/..., and the capture status of GET /api/capture. The panel's router checks
// the connection, token and method and hands over the exact path and the raw body.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "receiver/capture/capture.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {

inline constexpr const char* k_sound_only_why =
    "Your gaming PC sends only sound, so Korvanel has no game picture to save. Record your capture card in OBS.";

// What the capture API and Record with OBS use of the receiver process; start-up sets it once.
struct CaptureServices {
  Capture* capture = nullptr;    // set once the recorder runs; null: recording is not available
  kvrx::State* state = nullptr;  // null: kvrx::state()
  kvos::Clock* clock = nullptr;  // null: the system clock
};
CaptureServices& capture_services();

// --- check holds ---
// Sync, card, camera and Music checks hold one while they play test sounds; the recorder does not
// start while one is live. The one registry of these holds.
struct CheckHolds {
  std::mutex lock;
  std::uint64_t issued = 0;
  struct Entry {
    std::uint64_t id;
    std::int64_t until;  // monotonic nanoseconds
  };
  std::vector<Entry> holds;  // in the order of issue
};
CheckHolds& check_holds();

// A check's hold; gives it back when it goes.
struct CheckHold {
  CheckHolds* registry = nullptr;
  std::uint64_t id = 0;
  CheckHold() = default;
  CheckHold(const CheckHold&) = delete;
  CheckHold& operator=(const CheckHold&) = delete;
  ~CheckHold();
};
void check_hold_release(CheckHold& token);
// Gives back what the token holds, then takes a new hold until now + duration (clamped to 0..60 s).
// While the receiver records nothing is taken and the answer is "recording"; else the empty text.
// `recording` is asked under the registry's lock; null asks the recorder of capture_services().
std::string check_hold_acquire(CheckHolds& registry, CheckHold& token, std::int64_t now_ns,
                               std::int64_t duration_ns, bool (*recording)() = nullptr);
// True while a hold of the registry ends after now.
bool check_holds_live(CheckHolds& registry, std::int64_t now_ns);

// The check drivers' records that say whether test sounds may play right now. Lock order: the
// checks lock first; each record's own lock is taken alone.
struct TestSoundChecks {
  // Held by a check driver while it starts a check, and by a recording start while it looks for
  // running checks, so that no check starts in between.
  std::mutex checks_lock;

  std::mutex card_sync_lock;
  std::int32_t card_sync_active = 0;
  double card_sync_end = 0;  // monotonic seconds
  std::int32_t camera_check_active = 0;
  std::int32_t camera_generation_asked = 0, camera_generation_answered = 0;  // equal once answered
  double camera_check_end = 0;
  std::vector<std::int64_t> test_sound_deadlines_ns;  // monotonic; also under card_sync_lock

  std::mutex sync_check_lock;  // sync check or Music check (Preview)
  bool sync_check_active = false;
  std::int64_t sync_check_deadline_ns = 0;
  std::uint32_t music_check_id = 0;  // the Music check the hold belongs to
};
TestSoundChecks& test_sound_checks();

// True while a running check could put test sounds into a recording.
bool test_sounds_active();

// {"error":message} with the status code set.
std::string api_error_json(int& status, int code, const std::string& message);
// The status reply of GET /api/capture.
std::string capture_status_json();
// One POST under /api/capture/: the reply body, with `status` set.
std::string api_capture_action(const std::string& path, const std::string& body, int& status);

}  // namespace kvcapture
