#pragma once
// Requests to start or stop the projector from any thread, queued and run one after another on
// OBS's UI thread (the mailbox), with the results ring the status reports, the two locks of the
// plug-in and the re-entry rules of the thread that holds the session lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "projector/core/drawing.h"
#include "projector/core/projector_text.h"
#include "projector/core/status.h"

namespace kvproj {

enum RequestKind : std::int32_t { kStart = 1, kStop = 2, kStopSession = 3, kSourceCheck = 4, kToggle = 5 };
inline constexpr std::int32_t kMaxQueued = 64;
inline constexpr std::size_t kTargetField = 288, kShortField = 64;

struct ProjectorRequest {
  ProjectorRequest* next = nullptr;
  std::int32_t kind = 0;
  std::uint64_t number = 0;  // start and stop only
  std::uint64_t value = 0;   // stop_session, source_check: the session number
  std::uint64_t coll_gen = 0;
  char target[kTargetField] = {};
  char placement[kShortField] = {};
  char uuid[kShortField] = {};
};

// What the session layer does for the requests. Every call but post_wake and log is made with
// the session lock held by the calling thread; none with the state lock held.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Starts a session; false with the error text.
  virtual bool session_start(const char* target, const char* placement, const char* uuid, std::string* error) = 0;
  virtual void session_stop() = 0;
  // The source check of session n (a source target no longer in any scene stops).
  virtual void source_check(std::uint64_t n) = 0;
  virtual void reap_threads(int limit_ms) = 0;
  virtual void settings_save(const char* target, const char* placement) = 0;
  // The placement stored in projector.json, at most 31 characters.
  virtual std::string settings_placement() = 0;
  // Wakes the mailbox thread (OBS's UI thread) to drain; false when that could not be asked.
  virtual bool post_wake() = 0;
  virtual void log_warning(const std::string& line) = 0;
};

// Module state guarded by the state lock.
struct ModuleState {
  bool closing = false, unloaded = false, mailbox = false;
  std::uint64_t coll_gen = 0;
  bool switching = false;
  // queue
  ProjectorRequest* head = nullptr;
  ProjectorRequest* tail = nullptr;
  std::int32_t count = 0;
  bool wake_posted = false;
  std::uint64_t pending_stop = 0;
  bool source_check_pending = false;
  std::uint64_t request_counter = 0, request_done = 0;
  bool request_ok = false;
  RequestResult results[kResultSlots];
  std::uint32_t write_index = 0;
  // session
  std::uint64_t session_counter = 0, current = 0;
  bool active = false;
  Target target;
  std::string placement;
  DrawState draw;
  int kept_threads = 0;  // window threads that did not end within the stop's limit
};

class ProjectorCore {
 public:
  explicit ProjectorCore(SessionHost& host) : host_(host) {}
  ~ProjectorCore();

  std::mutex& state_lock() { return state_mutex_; }
  ModuleState& state() { return st_; }  // under state_lock()
  std::condition_variable& state_cv() { return state_cv_; }

  // --- queueing (any thread) ---
  // Makes and queues a start or stop; the request number, or 0 with `error`.
  std::uint64_t request_new(std::int32_t kind, const char* target, const char* placement, const char* uuid,
                            std::string* error);
  // Queues any request (taking it over); true when queued or, for stop_session, coalesced.
  bool request_enqueue(ProjectorRequest* request, std::string* error, std::uint64_t* number = nullptr);
  bool queue_simple(std::int32_t kind, std::uint64_t value);

  // --- the mailbox thread ---
  // A wake message: unless unloaded, drain.
  void on_wake();
  // The 250 ms sweep: drain when work waits.
  void on_sweep();
  void drain();

  // --- session lock ---
  bool holds_session_lock() const { return holder_.load() == std::this_thread::get_id(); }
  void session_lock();
  // Runs deferred stops, then releases the session lock.
  void session_unlock();
  void stop_now();
  void stop_session_number(std::uint64_t n);
  // Every queued request is dropped as "OBS is closing" and the session stopped.
  void close_down();

  // Frontend events of the scene collection (session lock rules inside).
  void collection_changing();
  void collection_settled();

  StatusSnapshot snapshot(const std::string& session_id);
  // The status handler's answer: the JSON text, or "{}" once unloaded.
  std::string status_text(const std::string& session_id);
  // The work a start or stop request does (also for a toggle); public for the close-down test.
  void request_run(ProjectorRequest* r);

 private:
  void request_finish(ProjectorRequest* r);
  void record_result(std::uint64_t number, bool ok, const std::string& error);  // state lock held

  SessionHost& host_;
  std::mutex state_mutex_;
  std::condition_variable state_cv_;
  ModuleState st_;
  std::mutex session_mutex_;
  std::atomic<std::thread::id> holder_{};
  std::uint64_t deferred_stop_ = 0;  // under the state lock
};

// Whether a start's target names something other than the program (such starts go stale when
// the scene collection changes).
bool named_target(const char* target);

}  // namespace kvproj
