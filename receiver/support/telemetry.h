#pragma once
// Opt-in usage sharing: the telemetry object, its hourly period records, the sample lists whose
// medians go into them, the queue of finished records, the files in the data folder that remember
// the choice, the installation id and what was already reported, and the sender thread that posts
// one record at a time to the usage endpoint over HTTPS.
//
// Nothing here waits for the network on a caller's thread: the recording operations take the
// state mutex briefly, and every wait of the sender can be cut short within 10 ms.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace kvtel {

inline constexpr const char* k_version = "1.1.0";
inline constexpr const char* k_endpoint_path = "/functions/v1/korvanel-beta/telemetry";
inline constexpr std::int64_t k_period_s = 3600;
inline constexpr std::int64_t k_retry_s = 600;
inline constexpr std::size_t k_queue_max = 24;
inline constexpr std::size_t k_samples_max = 4096;
inline constexpr std::size_t k_log_lines = 200;
inline constexpr std::uint64_t k_log_max_bytes = 65536;

struct TelemetryRecord {
  bool telemetry_on = true;
  std::int32_t period_hours = 1;
  std::string mode;  // "network", "card" or empty (none)
  std::int32_t setup_completed = -1;
  std::int64_t setup_seconds = -1;
  std::int64_t link_drops = 0;
  std::int64_t link_rtt_ms = -1;
  std::int64_t crashes = 0;
  std::int64_t golive_count = 0;
  double link_loss_pct;
  double send_encode_ms;
  double send_late_pct;
  TelemetryRecord();
};
void telemetry_record_init(TelemetryRecord& r);

// A bounded list of measurements: NaN, infinite and negative values are ignored, values above the
// cap are stored as the cap, and a full list drops its oldest half.
struct SampleList {
  double cap = 0;
  std::vector<double> values;
  void add(double v);
};
// The element at index count / 2 after a partial sort (the upper middle); NaN for an empty list.
double median(std::vector<double> values);

// The abort of one POST: the sender checks it before the request leaves and while it waits.
struct Abort {
  std::atomic<bool> flag{false};
  std::mutex mutex;
  void set() {
    std::lock_guard<std::mutex> l(mutex);
    flag.store(true);
  }
};

// Where the records go: scheme "https", host and port, and the CA file the peer is checked
// against (empty: the system's store).
struct Endpoint {
  std::string host;
  int port = 443;
  std::string ca_file;
};

// One POST: (body, user agent, time limit in ms, abort) -> the HTTP status, or 0 for any failure.
using PostFn = std::function<int(const std::string& body, const std::string& user_agent, int limit_ms, Abort& abort)>;
// The real POST through the OS seam's HTTPS client to the endpoint's usage path.
int telemetry_post(const std::string& body, const std::string& user_agent, int limit_ms, Abort& abort,
                   const Endpoint& endpoint);

struct Options {
  PostFn post;                                   // required
  const kvos::Clock* clock = &kvos::system_clock();  // local time of the send log
  bool (*random)(void*, std::size_t) = nullptr;  // the installation id's bytes; null: the system's
};

class Telemetry {
 public:
  struct QueuedRecord {
    std::uint64_t sequence = 0;
    TelemetryRecord record;
  };
  struct State {
    std::string dir;
    std::string version;
    Options options;
    std::mutex mutex;
    std::mutex id_mutex;
    std::condition_variable cv;
    bool on = false, off_sent = false, off_pending = false, wake = false, stop = false, final_ = false,
         exited = false;
    std::shared_ptr<Abort> in_flight;
    std::int64_t period_start = 0;
    bool period_started = false;
    std::int64_t last_now = 0;
    std::int64_t next_send = 0;
    std::uint64_t sequence = 0;
    TelemetryRecord current;
    SampleList rtt{10000, {}}, loss{100, {}}, encode{1000, {}}, late{100, {}};
    std::deque<QueuedRecord> queue;
    // The recording guard: on, not stopping, not in the exit flush.
    bool recording() const { return on && !stop && !final_; }
  };

  static std::unique_ptr<Telemetry> make(const std::string& dir, const std::string& version, bool choice_on,
                                         Options options);
  Telemetry(const std::string& dir, const std::string& version, bool choice_on, Options options);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  bool on();
  std::string install_id();

  void add_crashes(std::int64_t n);
  void add_link_drop();
  void set_mode(bool card);
  void add_golive();
  void add_link_samples(double rtt_ms, double loss_pct);
  void add_send_samples(double encode_ms, double late_pct);
  void set_setup(std::int64_t seconds);

  // Closes the period when it is due (or forced) and wakes the sender when a record may leave.
  void roll_period(std::int64_t now_s, bool force);
  void changed(bool on);
  void request_off_record();
  // (the id files are gone, the state was reset); the old id in `old_id`.
  std::pair<bool, bool> forget(std::string& old_id);
  // The exit flush: the current period closes and at most one record leaves, within 3 s.
  void flush_wait(std::int64_t now_s);
  void stop(std::chrono::steady_clock::time_point deadline);

  // For tests and the OBS watcher's roll: the shared state.
  std::shared_ptr<State> state() const { return state_; }

 private:
  static void roll_locked(State& s, std::int64_t now_s, bool force);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

void telemetry_thread(std::shared_ptr<Telemetry::State> state);
void sender_loop(Telemetry::State& state);

// The record as compact JSON with its members in their fixed order; empty when the id or the
// version text is malformed.
std::string telemetry_record_json(const std::string& id, const std::string& version, const TelemetryRecord& r);
void json_append_capped_int(std::string& out, std::int64_t value, std::int64_t cap);
void json_append_fixed2(std::string& out, double value, double cap);

// --- files of the data folder ---
bool is_install_id(std::string_view text);
std::string install_id_load(const std::string& dir, bool create, bool (*random)(void*, std::size_t) = nullptr);
// 0 absent, 1 unreadable or other content, 2 "0", 3 "1".
int marker_file_state(const std::string& path);
bool telemetry_choice_on(const std::string& dir);
bool telemetry_choice_is(const std::string& dir, std::string_view text);
bool max_marker_update(const std::string& path, std::uint64_t value);
bool telemetry_file_write(const std::string& path, std::string_view bytes);
// Appends the line to telemetry-send.log, keeping its last 200 lines; a log that is empty or over
// 64 KiB starts again from this line.
bool telemetry_send_log_tail(const std::string& dir, const std::string& line);
std::string telemetry_path(const std::string& dir, std::string_view name);
bool telemetry_file_absent(const std::string& path);

// The start-up crash count: a dump newer than the last clean exit, made after the user opted in
// (newer than telemetry-choice), is counted once through telemetry-receiver-crash.
bool count_previous_crash(Telemetry& t, const std::string& dir);

}  // namespace kvtel
