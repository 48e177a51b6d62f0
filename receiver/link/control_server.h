#pragma once
// The control server: where the sender program on the gaming PC enters the receiver. One thread
// listens on the chosen listen address and the control port, turns away peers outside the chosen
// network, bounds the connections (8 live, 3 live per address, 4 not yet logged in, 2 of those per
// address) and runs each admitted connection's session on a detached thread of its own.
//
// Around the sessions it keeps the guards they share: the failed-login lockout, the new-login
// limiter (it bounds the making of fresh key pairs under a flood), the Remote attempt limiter and
// the log-once record of the "logged in" line. All of them live in memory only.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "receiver/link/conn.h"
#include "receiver/link/network.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/value_ring.h"

namespace kvrx {
struct State;
}

namespace kvlink {

inline constexpr int k_max_live = 8;
inline constexpr int k_max_live_per_address = 3;
inline constexpr int k_max_pending = 4;
inline constexpr int k_max_pending_per_address = 2;
inline constexpr std::uint32_t k_accept_wait_ms = 200;
inline constexpr int k_listen_backlog = 4;

// Failed logins per address: the sixth refused proof inside one 60 s window ignores the address
// for 60 s. Times are monotonic seconds. Not locked: its owner locks.
class LoginLockout {
 public:
  // Counts one refused proof; true when the address is (again) shut out by it.
  bool record_failure(std::uint32_t peer, double now);
  bool locked_out(std::uint32_t peer, double now) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double window_start = 0;
    std::uint32_t failures = 0;
    double ignored_until = 0;
  };
  std::map<std::uint32_t, Entry> entries_;
};

// Token buckets before a login that makes a fresh key pair: per address 10 tokens and 2 a second
// (64 addresses, the least recently used one evicted), all addresses together 40 and 20 a second,
// with a second global bucket of the same size for addresses that logged in within 10 minutes.
// Not locked: its owner locks.
class NewLoginLimiter {
 public:
  bool admit(std::uint32_t peer, double now);
  void remember_success(std::uint32_t peer, double now);

 private:
  struct AddressBucket {
    double tokens = 0, last = 0;
    bool in_use = false;
  };
  struct GlobalBucket {
    double tokens = 0, last = 0;
    bool started = false;
  };
  AddressBucket buckets_[64];
  std::uint32_t addresses_[64] = {};
  GlobalBucket normal_, trusted_;
  ValueRing recent_;  // addresses that logged in within 10 minutes
};

// Attempts of invited (Remote) gaming PCs, in tick milliseconds. Not locked: the link endpoint
// object locks it.
class RemoteAttemptLimiter {
 public:
  bool begin(std::uint32_t peer, std::uint64_t now_ms);
  void end(std::uint32_t peer, bool success, std::uint64_t now_ms);

 private:
  struct PerAddress {
    std::deque<std::uint64_t> failure_times;
    std::int32_t in_flight = 0;
  };
  struct Grace {
    std::uint32_t peer = 0;
    std::uint64_t until = 0;
  };
  void prune(std::uint64_t now_ms);
  std::deque<std::uint64_t> failure_times_;
  std::int32_t in_flight_ = 0;
  std::map<std::uint32_t, PerAddress> by_address_;
  Grace grace_[16];
};

// Keeps the "logged in" line of one gaming PC from repeating: false only when the same key id and
// link version were seen less than 60 s ago. Locks itself.
class LoginLogOnce {
 public:
  bool should_log(const std::string& kid, std::int32_t version, double now);
  std::uint64_t calls() const;
  std::uint64_t suppressed() const;
  // Both counts, cleared (the status monitor reports them once a minute).
  void take_counts(std::uint64_t* calls, std::uint64_t* suppressed);

 private:
  mutable std::mutex mutex_;
  bool seen_ = false;
  std::string last_kid_;
  std::int32_t last_version_ = 0;
  double last_time_ = 0;
  std::uint64_t calls_ = 0, suppressed_ = 0;
};
LoginLogOnce& login_log_once();
inline bool should_log_login(const std::string& kid, std::int32_t version, double now) {
  return login_log_once().should_log(kid, version, now);
}

// A connection's place among those not yet logged in.
struct PendingEntry {
  std::uint32_t peer = 0;
  bool counted = true;
};

// What the session of one connection thread proves and may do; thread-local.
struct ControlThreadContext {
  bool remote_served = false;
  std::int32_t outcome = 0;  // 1 after a login or pairing, the lane's end reason after a Remote lane
  PendingEntry* pending_entry = nullptr;
};
// The context of the calling connection thread; null elsewhere.
ControlThreadContext* control_thread_context();

class ControlServer;

// What a session body is given.
struct Session {
  Conn& conn;
  std::uint32_t peer;
  ControlServer& server;
  ControlThreadContext& context;
};

struct ControlServerConfig {
  // The session run on each admitted connection. Its socket is non-blocking and its waits end with
  // the stop flag by the time the body runs.
  std::function<void(Session&)> session;
  // The choice the server listens on; peers outside it are turned away by the filter (without
  // one, by the choice alone). Loopback peers always pass the choice's test, so tests that need a
  // refused peer over loopback give their own filter.
  kvnet::BindChoice bound;
  std::function<bool(std::uint32_t peer)> peer_filter;
  std::atomic<bool>* stop = &kvrx::stop_requested;
  const kvos::Clock* clock = &kvos::system_clock();
  // Remote lanes: whether this connection may be served as one (none: never), and the attempt
  // limiter around such a session.
  std::function<bool()> remote_served;
  std::function<bool(std::uint32_t peer)> remote_attempt_begin;
  std::function<void(std::uint32_t peer, bool success)> remote_attempt_end;
};

// A handle of one control server; copies share it. Sessions hold a copy, so the server's records
// outlive the thread that runs it until the last session has ended.
class ControlServer {
 public:
  explicit ControlServer(ControlServerConfig config);

  // The server thread's body: returns once the stop flag is set (within the 200 ms accept wait),
  // having shut down every live session's socket, or at once, with the stop flag set, when the
  // address cannot be listened on.
  void run(const std::string& listen_address, std::uint16_t port);
  // The port listened on (useful with port 0), once listening; 0 before.
  std::uint16_t port() const;

  // --- guards the sessions use (all under the server lock) ---
  bool login_locked_out(std::uint32_t peer);
  void record_login_failure(std::uint32_t peer);
  bool admit_new_login(std::uint32_t peer, double now);
  void remember_login_success(std::uint32_t peer, double now);
  void release_pending(PendingEntry& entry);
  // True at most every 30 s: the "slowing down new logins" line may be written.
  bool slowing_line_due(double now);

  struct Counts {
    int live = 0;
    int pending = 0;
    std::map<std::uint32_t, int> live_by_address;
    std::map<std::uint32_t, int> pending_by_address;
    std::size_t sockets = 0;
  };
  Counts counts() const;
  // Waits until no connection is left counted; false when some still are after ms.
  bool wait_idle(std::uint32_t ms) const;

 private:
  struct Shared;
  explicit ControlServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void serve_control_connection(const std::shared_ptr<Shared>& shared, kvos::TcpSocket& socket,
                                       std::uint32_t peer);
  std::shared_ptr<Shared> shared_;
};

// The receiver's control server thread: serves until the stop flag is set.
void control_server(const std::string& listen_address, std::uint16_t port, ControlServerConfig config);

// Called with the receiver state lock held: the addresses that the pairing attempt counters have
// stopped (20 exchanges started, 5 early failures or 3 wrong codes).
int count_busy_addresses(const kvrx::State& state);

}  // namespace kvlink
