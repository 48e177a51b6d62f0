/*
 * Accepts control connections, gives each admitted one its own detached thread, and keeps the
 * limits that decide who gets in. The accept loop counts a connection as live and pending before
 * its thread starts; the thread runs the configured session and then undoes both counts. Sessions
 * call back into ControlServer for login lockout, login rate and early release of the pending
 * count. These calls work on one Shared block under one lock, which is not held while a session
 * runs. Stopping shuts the open sockets down, and wait_idle tells when the live count has reached
 * zero.
 */
#include "receiver/link/control_server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <set>
#include <thread>

#include "platform/net.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

namespace {

// The slot that holds the peer, else the first one whose `until` is smallest (empty slots have 0).
template <class Slot, std::size_t N>
Slot& slot_for(Slot (&slots)[N], std::uint32_t peer) {
  std::size_t pick = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (slots[i].peer == peer) return slots[i];
    if (slots[i].until < slots[pick].until) pick = i;
  }
  return slots[pick];
}

}  // namespace

// --- failed-login lockout ---

bool LoginLockout::record_failure(std::uint32_t peer, double now) {
  // Old entries are swept only once the table has passed 256 addresses. A running lockout is kept
  // whatever its age, so the sweep cannot cut it short.
  if (entries_.size() > 256) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.window_start > 120 && !(it->second.ignored_until > now)) it = entries_.erase(it);
      else ++it;
    }
  }
  Entry& e = entries_[peer];
  // The window is fixed, not sliding: it opens at one failure, and the first failure more than 60
  // s later starts a new count.
  if (now - e.window_start > 60) {
    e.window_start = now;
    e.failures = 0;
  }
  e.failures += 1;
  // The sixth failure in a window locks the address out. With failures at 0, 10, 20, 30, 40 and 50
  // s, the last returns true and the lockout runs until 110 s; a further failure in the same
  // window extends it.
  if (e.failures > 5) {
    e.ignored_until = now + 60;
    return true;
  }
  return false;
}

bool LoginLockout::locked_out(std::uint32_t peer, double now) const {
  // Looked up with find, so asking about an unknown address adds no entry.
  const auto it = entries_.find(peer);
  return it != entries_.end() && it->second.ignored_until > now;
}

// --- new-login limiter ---

bool NewLoginLimiter::admit(std::uint32_t peer, double now) {
  // The scan looks for the peer's own bucket and notes the first free one and the least recently
  // used one as fallbacks. With all 64 in use, a new address takes over the bucket with the
  // smallest last time.
  int slot = -1, free_slot = -1, oldest = 0;
  for (int i = 0; i < 64; ++i) {
    if (buckets_[i].in_use && addresses_[i] == peer) {
      slot = i;
      break;
    }
    if (!buckets_[i].in_use && free_slot < 0) free_slot = i;
    if (buckets_[i].in_use && buckets_[i].last < buckets_[oldest].last) oldest = i;
  }
  if (slot < 0) {
    slot = free_slot >= 0 ? free_slot : oldest;
    buckets_[slot] = AddressBucket{};
    addresses_[slot] = peer;
  }
  AddressBucket& b = buckets_[slot];
  // An address may burst 10 logins and regains 2 per second. A bucket left at 0.5 and seen 0.2 s
  // later holds 0.9 and is refused; 0.1 s after that it holds 1.1 and passes this check.
  double tokens = b.in_use ? std::min(10.0, b.tokens + 2.0 * (now - b.last)) : 10.0;
  b.in_use = true;
  if (tokens < 1) {
    b.tokens = tokens;
    b.last = now;
    return false;
  }
  // Addresses that recent_ still reports draw on a global bucket of their own, so a rush of other
  // addresses that empties normal_ does not keep them out.
  const bool trusted = recent_.recent(static_cast<std::int32_t>(peer), now);
  GlobalBucket& g = trusted ? trusted_ : normal_;
  if (!g.started) {
    g.tokens = 40;
    g.last = now;
    g.started = true;
  }
  g.tokens = std::min(40.0, g.tokens + 20.0 * (now - g.last));
  g.last = now;
  // Returns before the address's tokens are written, so a login refused by the global bucket does
  // not use up one of the address's own.
  if (g.tokens < 1) return false;
  g.tokens -= 1;
  b.tokens = tokens - 1;
  b.last = now;
  return true;
}

void NewLoginLimiter::remember_success(std::uint32_t peer, double now) {
  recent_.push(static_cast<std::int32_t>(peer), now);
}

// --- Remote attempt limiter ---

namespace {
constexpr std::uint64_t k_old_ms = 60000;

// Expects times in rising order and none later than now, since the subtraction is unsigned. An
// entry exactly 60000 ms old is dropped.
void drop_old(std::deque<std::uint64_t>& times, std::uint64_t now) {
  while (!times.empty() && now - times.front() >= k_old_ms) times.pop_front();
}
}  // namespace

// Admits an attempt only while at most 3 others run in total and at most 1 from this address. Each
// true result must be matched by one end call, or the in-flight counts stay raised.
bool RemoteAttemptLimiter::begin(std::uint32_t peer, std::uint64_t now_ms) {
  drop_old(failure_times_, now_ms);
  auto it = by_address_.find(peer);
  const std::int32_t peer_in_flight = it == by_address_.end() ? 0 : it->second.in_flight;
  if (in_flight_ > 3 || peer_in_flight > 1) return false;
  if (it != by_address_.end()) {
    drop_old(it->second.failure_times, now_ms);
    // Running attempts count as if they had failed: with 4 failures in the last minute and 1
    // attempt in flight the sum is 5, and the next one is refused.
    if (peer_in_flight + static_cast<std::int64_t>(it->second.failure_times.size()) >= 5) return false;
  }
  bool graced = false;
  for (const Grace& g : grace_)
    if (g.peer == peer && g.until > now_ms) graced = true;
  // Grace lifts only this overall limit of 30; the limits per address and on attempts in flight
  // still hold.
  if (!graced && static_cast<std::int64_t>(failure_times_.size()) + in_flight_ >= 30) return false;
  by_address_[peer].in_flight += 1;
  in_flight_ += 1;
  // Runs after the increment, so the entry just counted is not empty and cannot be erased.
  prune(now_ms);
  return true;
}

void RemoteAttemptLimiter::end(std::uint32_t peer, bool success, std::uint64_t now_ms) {
  if (in_flight_ > 0) in_flight_ -= 1;
  auto it = by_address_.find(peer);
  if (it != by_address_.end() && it->second.in_flight > 0) it->second.in_flight -= 1;
  if (success) {
    // A success gives the address ten minutes of grace. If no slot holds it yet, it replaces the
    // one that ends soonest.
    slot_for(grace_, peer) = Grace{peer, now_ms + 600000};
  } else {
    failure_times_.push_back(now_ms);
    by_address_[peer].failure_times.push_back(now_ms);
  }
  prune(now_ms);
}

void RemoteAttemptLimiter::prune(std::uint64_t now_ms) {
  if (by_address_.size() <= 64) return;
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    drop_old(it->second.failure_times, now_ms);
    if (it->second.failure_times.empty() && it->second.in_flight == 0) it = by_address_.erase(it);
    else ++it;
  }
}

// --- log-once ---

bool LoginLogOnce::should_log(const std::string& kid, std::int32_t version, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool quiet = seen_ && kid == last_kid_ && version == last_version_ && now - last_time_ < 60;
  seen_ = true;
  last_kid_ = kid;
  last_version_ = version;
  last_time_ = now;
  calls_ += 1;
  if (quiet) suppressed_ += 1;
  return !quiet;
}

std::uint64_t LoginLogOnce::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::uint64_t LoginLogOnce::suppressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suppressed_;
}

// Reads and clears under one lock, so a call counted by another thread in between is not lost.
void LoginLogOnce::take_counts(std::uint64_t* calls, std::uint64_t* suppressed) {
  std::lock_guard<std::mutex> lock(mutex_);
  *calls = calls_;
  *suppressed = suppressed_;
  calls_ = suppressed_ = 0;
}

LoginLogOnce& login_log_once() {
  // Never deleted, so detached connection threads can still use it while the process exits.
  static LoginLogOnce* instance = new LoginLogOnce;
  return *instance;
}

// --- the server ---

namespace {
thread_local ControlThreadContext* current_context = nullptr;

// Erases an entry that reaches zero, so the map holds only addresses with something still counted.
void count_down(std::map<std::uint32_t, int>& counts, std::uint32_t peer) {
  auto it = counts.find(peer);
  if (it == counts.end()) return;
  if (--it->second <= 0) counts.erase(it);
}
}  // namespace

ControlThreadContext* control_thread_context() { return current_context; }

// Held by shared_ptr from the server object, the running accept loop and each connection thread,
// so it outlives whichever ends first. The stop flag and clock in config are plain pointers and
// must live as long as those threads.
struct ControlServer::Shared {
  explicit Shared(ControlServerConfig c) : config(std::move(c)) {}
  ControlServerConfig config;

  mutable std::mutex lock;  // the server lock
  mutable std::condition_variable idle_cv;
  std::atomic<int> live{0};
  std::map<std::uint32_t, int> live_by_address;
  int pending = 0;
  std::map<std::uint32_t, int> pending_by_address;
  std::set<kvos::SocketHandle> sockets;
  LoginLockout lockout;
  NewLoginLimiter limiter;
  double slowing_line_at = -1;
  std::atomic<std::uint16_t> port{0};

  double now_s() const { return static_cast<double>(config.clock->mono_ns()) / 1e9; }

  // Under the server lock.
  void uncount_pending(PendingEntry& entry) {
    // The flag makes release idempotent: a session may give up its pending place early, and the
    // release at the end of the connection then changes nothing.
    if (!entry.counted) return;
    entry.counted = false;
    pending -= 1;
    count_down(pending_by_address, entry.peer);
  }

  // Under the server lock: undoes an admission.
  void uncount_live(kvos::TcpSocket& socket, std::uint32_t peer) {
    // The handle leaves the set before the socket closes, because the system may reuse its number
    // afterwards and the shutdown in run would then hit another socket.
    sockets.erase(socket.handle());
    socket.close();
    live -= 1;
    count_down(live_by_address, peer);
    idle_cv.notify_all();
  }
};

namespace {
struct Admitted {
  kvos::TcpSocket socket;
  std::uint32_t peer = 0;
};

// Clears the thread's context however the session ends.
struct ContextScope {
  explicit ContextScope(ControlThreadContext* c) { current_context = c; }
  ~ContextScope() { current_context = nullptr; }
};
}  // namespace

ControlServer::ControlServer(ControlServerConfig config)
    : shared_(std::make_shared<Shared>(std::move(config))) {}

std::uint16_t ControlServer::port() const { return shared_->port.load(); }

// Blocks until the stop flag is set. If it cannot listen, it sets that flag itself, which also
// stops whatever else watches it. It does not wait for the connection threads.
void ControlServer::run(const std::string& listen_address, std::uint16_t port) {
  std::shared_ptr<Shared> s = shared_;
  std::atomic<bool>& stop = *s->config.stop;
  kvos::TcpSocket listener = kvos::TcpSocket::create();
  if (!listener.valid()) {
    stop = true;
    return;
  }
  // Only a plain dotted quad: "0.0.0.0" would listen on every network of this PC.
  const std::uint32_t address = kvnet::parse_ipv4_strict(listen_address);
  if (address == 0) {
    stop = true;
    return;
  }
  if (!listener.bind_listen(address, port, k_listen_backlog)) {
    kvlog::out("could not listen on %s:%d\n", listen_address.c_str(), static_cast<int>(port));
    stop = true;
    return;
  }
  s->port = listener.local_port();
  kvrx::startup_mark_once(kvrx::startup_step_control_listening, "control server listening");

  while (!stop.load()) {
    kvos::TcpSocket client;
    std::uint32_t peer = 0;
    // The wait is bounded, so the loop gets back to the stop flag even when nobody connects.
    if (listener.accept(k_accept_wait_ms, &client, &peer) != kvos::AcceptResult::accepted) continue;
    if (stop.load()) break;
    const bool allowed = s->config.peer_filter ? s->config.peer_filter(peer) : kvnet::peer_allowed(peer, s->config.bound);
    if (!allowed) continue;  // closed silently

    {
      std::lock_guard<std::mutex> lock(s->lock);
      const auto live_here = s->live_by_address.find(peer);
      const auto pending_here = s->pending_by_address.find(peer);
      if (s->live.load() >= k_max_live ||
          (live_here != s->live_by_address.end() && live_here->second >= k_max_live_per_address) ||
          s->pending >= k_max_pending ||
          (pending_here != s->pending_by_address.end() && pending_here->second >= k_max_pending_per_address))
        continue;  // closed silently
      // Counted here and not in the new thread, so the next accepted connection is already checked
      // against this one.
      s->live += 1;
      s->live_by_address[peer] += 1;
      s->pending += 1;
      s->pending_by_address[peer] += 1;
      s->sockets.insert(client.handle());
    }

    // The thread owns the record and deletes it after serving; if the thread cannot be started,
    // the handler below does.
    auto* record = new Admitted{std::move(client), peer};
    try {
      std::thread([s, record] {
        serve_control_connection(s, record->socket, record->peer);
        delete record;
      }).detach();
    } catch (const std::exception&) {
      // No thread will serve this connection, so both counts and the socket entry are undone here.
      std::lock_guard<std::mutex> lock(s->lock);
      PendingEntry entry{peer, true};
      s->uncount_pending(entry);
      s->uncount_live(record->socket, peer);
      delete record;
    }
  }

  std::lock_guard<std::mutex> lock(s->lock);
  // Only shut down, not closed: this ends the sessions' reads and writes, while each thread still
  // closes its own socket. The lock keeps the handles valid during the loop.
  for (kvos::SocketHandle h : s->sockets) kvos::shutdown_socket(h);
  listener.close();
}

void ControlServer::serve_control_connection(const std::shared_ptr<Shared>& s, kvos::TcpSocket& socket,
                                             std::uint32_t peer) {
  // The session's waits end with the stop flag, so the socket must not block.
  socket.set_nonblocking(true);
  Conn conn(socket, s->config.stop, *s->config.clock);
  PendingEntry pending{peer, true};
  ControlThreadContext context;
  context.pending_entry = &pending;
  {
    ContextScope scope(&context);
    context.remote_served = s->config.remote_served && s->config.remote_served();
    bool admitted_remote = false;
    bool run_session = true;
    if (context.remote_served) {
      // Without a begin callback the attempt counts as admitted. A refused one skips the session
      // and also the end callback, so the two stay paired.
      admitted_remote = !s->config.remote_attempt_begin || s->config.remote_attempt_begin(peer);
      run_session = admitted_remote;
    }
    if (run_session && s->config.session) {
      // A second handle on the same Shared, through which the session reaches the common limits.
      ControlServer server(s);
      Session session{conn, peer, server, context};
      try {
        // Called without the server lock, because the methods a session may call take that
        // non-recursive mutex themselves. Exceptions stop here, since one leaving a thread would
        // end the process.
        s->config.session(session);
      } catch (const std::exception& e) {
        kvlog::out("control: a connection ended on an error (%s)\n", e.what());
      } catch (...) {
        kvlog::out("control: a connection ended on an error\n");
      }
    }
    // Reached after an exception too, so a begun attempt is always ended; a nonzero outcome counts
    // as success.
    if (admitted_remote && s->config.remote_attempt_end) s->config.remote_attempt_end(peer, context.outcome != 0);
  }
  {
    std::lock_guard<std::mutex> lock(s->lock);
    s->uncount_pending(pending);
  }
  std::lock_guard<std::mutex> lock(s->lock);
  s->uncount_live(socket, peer);
}

bool ControlServer::login_locked_out(std::uint32_t peer) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  return shared_->lockout.locked_out(peer, shared_->now_s());
}

void ControlServer::record_login_failure(std::uint32_t peer) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  if (shared_->lockout.record_failure(peer, shared_->now_s()))
    kvlog::out("control: too many failed logins from one address, ignoring it for 60 s\n");
}

bool ControlServer::admit_new_login(std::uint32_t peer, double now) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  return shared_->limiter.admit(peer, now);
}

void ControlServer::remember_login_success(std::uint32_t peer, double now) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  shared_->limiter.remember_success(peer, now);
}

void ControlServer::release_pending(PendingEntry& entry) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  shared_->uncount_pending(entry);
}

// Unlike the login log, the time moves only when the answer is true, so steady calls get true
// about every 30 s. The starting value of -1 lets the first call through.
bool ControlServer::slowing_line_due(double now) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  if (shared_->slowing_line_at >= 0 && now - shared_->slowing_line_at < 30) return false;
  shared_->slowing_line_at = now;
  return true;
}

ControlServer::Counts ControlServer::counts() const {
  std::lock_guard<std::mutex> lock(shared_->lock);
  Counts c;
  c.live = shared_->live.load();
  c.pending = shared_->pending;
  c.live_by_address = shared_->live_by_address;
  c.pending_by_address = shared_->pending_by_address;
  c.sockets = shared_->sockets.size();
  return c;
}

// Returns true at once when nothing is live, and false if connections remain after ms.
bool ControlServer::wait_idle(std::uint32_t ms) const {
  std::unique_lock<std::mutex> lock(shared_->lock);
  return shared_->idle_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared_->live.load() == 0; });
}

void control_server(const std::string& listen_address, std::uint16_t port, ControlServerConfig config) {
  ControlServer(std::move(config)).run(listen_address, port);
}

// An address that reaches several of the thresholds still counts once.
int count_busy_addresses(const kvrx::State& state) {
  int n = 0;
  for (const auto& [address, a] : state.attempts_by_address)
    if (a.started >= 20 || a.early_failures >= 5 || a.wrong_codes >= 3) ++n;
  return n;
}

}  // namespace kvlink
