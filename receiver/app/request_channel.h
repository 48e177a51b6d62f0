#pragma once
// The request channel: the receiver's one way to have something done inside OBS.
//
// One request at a time travels from the receiver to the plug-in: the request goes into the
// request area of the main feed block, the plug-in polls it, runs it on OBS's UI thread and answers
// in the live-state block's result window, matched by session id and request id; a text command's
// reply comes back in slot B of the card block. The gate keeps one request in flight in this
// process: every sender holds it from before the write until the answer was read and the request
// file removed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/link/rx_state.h"

namespace kvrx {

inline constexpr char kLocalImportId[] = "94de04ef77fb65fe";

// Set while a restart is being decided: no new request is written meanwhile.
extern std::atomic<bool> restart_pending;
// Tick count (ms) of the last go-live request (kind 2); 0 none.
extern std::atomic<std::uint64_t> last_golive_tick_ms;

// The caller's copy of one request. The request file, when one was written, is removed when the
// record goes (or earlier by `remove_request_file`).
struct ObsRequest {
  std::uint32_t session_id = 0;
  std::uint32_t request_id = 0;
  std::uint32_t pc_generation = 0;
  std::int64_t time_ns = 0;
  std::uint32_t result_counter = 0;
  bool answered_by_id = false;
  std::string request_file;
  std::string argument;

  ObsRequest() = default;
  ObsRequest(const ObsRequest&) = delete;
  ObsRequest& operator=(const ObsRequest&) = delete;
  ~ObsRequest() { remove_request_file(); }
  void remove_request_file();
};

struct ObsAnswer {
  std::int32_t code = 0;
  std::string text;  // at most 95 characters
  std::int64_t value = 0;
};

struct ImportDescriptor {
  std::string id;   // 16 characters
  std::string key;
};

// Where the channel meets the rest of the process. Tests replace the clock and the sleep.
struct ChannelContext {
  std::atomic<kvbridge::RxBlock*> main_block{nullptr};
  const kvos::Clock* clock = &kvos::system_clock();
  std::function<void(std::uint32_t ms)> sleep;  // unset: a real sleep
  std::string import_dir;                       // empty: the data folder's "obs-import"
};
ChannelContext& channel();
// The folder of staged imports and of the apply request files: the data folder's "obs-import"
// (the channel's import_dir when set).
std::string obs_import_dir();

class RequestGate {
 public:
  bool try_begin();
  // Waits while a request is in flight, until the monotonic deadline.
  bool take_until(std::uint64_t deadline_ns);
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool in_flight_ = false;
};
RequestGate& request_gate();

// Holds the gate once taken and releases it exactly once, on every path.
class GateHold {
 public:
  GateHold() = default;
  explicit GateHold(bool taken) : taken_(taken) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { release(); }
  bool taken() const { return taken_; }
  void release();

 private:
  bool taken_ = false;
};

bool obs_request_try_begin();

// Writes one request; the caller holds the gate.
bool obs_apply_request(std::uint32_t kind, ObsRequest& record, const ImportDescriptor* import,
                       const SenderRef* guard);
// Waits for the answer, at most 5 s after the request time.
bool obs_request_answer(ObsRequest& record, ObsAnswer& answer);

// Kind 11: a text command of a plug-in feature and its reply text; on a refusal of the plug-in
// (status 409) `reply` is the reply it wrote, if any, and `error` its result text.
bool obs_request_wait(const std::string& command, std::string& reply, std::string& error, int& status);
// Kind 12: a setup command; the empty text on success, else the error text.
std::string obs_request_checked(const std::string& command);

}  // namespace kvrx
