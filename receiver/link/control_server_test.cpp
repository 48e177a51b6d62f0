/*
 * Runs the control server over real loopback sockets and calls its shared guards directly with
 * chosen times. The fixture serves a small scripted session from its own thread, while clients use
 * different 127.0.0.x source addresses so that one machine looks like several peers. The captured
 * log lets the tests check what was written and what stayed silent. Tests that connect call
 * start() first, and clients_ keeps the sockets in connection order, refused ones included, which
 * gives login() its index. The fixture's manual clock and the guards' time arguments replace real
 * 60 s waits.
 */
#include "receiver/link/control_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "receiver/core/log.h"
#include "receiver/link/link_test_support.h"
#include "testing/manual_clock.h"

namespace {

using kvlinktest::elapsed_ms;
using kvlinktest::loopback;
using kvlinktest::read_until_quiet;
using kvlinktest::send_text;
using Clock = std::chrono::steady_clock;

// A stand-in session: greets, frees its pending place on "login", throws on request.
void test_session(kvlink::Session& s) {
  // Without the thread's context or its pending entry the session ends before greeting, so
  // connect() reads an empty line and the test fails.
  if (!kvlink::control_thread_context() || kvlink::control_thread_context()->pending_entry == nullptr) return;
  if (!s.conn.send_all("hello")) return;
  std::string line;
  // 30 s is longer than the tests' own waits for a session's end, so a passing test ended it by
  // stop flag, closed socket or command, not by time-out.
  while (s.conn.recv_message(line, 30000)) {
    if (line == "login") {
      // The place is freed before "ok" goes out, so a client that has read "ok" can check the
      // lower pending count at once without polling.
      s.server.release_pending(*s.context.pending_entry);
      s.context.outcome = 1;
      if (!s.conn.send_all("ok")) return;
    } else if (line == "throw") {
      throw std::runtime_error("boom");
    } else if (line == "throw-int") {
      // An int is not a std::exception, so this reaches the server's handling of errors that carry
      // no text.
      throw 42;
    } else if (line == "quit") {
      return;
    }
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  // The sink is called from the server and session threads as well as the test's own, so each
  // append takes log_mutex_.
  ControlServerTest() {
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> l(log_mutex_);
      log_ += text;
    });
  }
  // The order matters: the server thread is joined while server_ still exists, then closing the
  // clients ends sessions that still wait for a message. Sessions run detached and use stop_ and
  // the sink, so all of them must be gone before the sink is removed and the members are
  // destroyed.
  ~ControlServerTest() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    clients_.clear();
    if (server_) {
      EXPECT_TRUE(server_->wait_idle(5000));
    }
    kvlog::set_sink(nullptr);
  }

  void start(std::function<bool(std::uint32_t)> filter = {}) {
    kvlink::ControlServerConfig config;
    config.session = test_session;
    config.stop = &stop_;
    config.clock = &clock_;
    config.peer_filter = std::move(filter);
    server_.emplace(config);
    // Port 0 lets the system pick a free port. port() stays 0 until the server listens, so the
    // loop below waits for that before any client connects.
    thread_ = std::thread([this] { server_->run("127.0.0.1", 0); });
    const auto t0 = Clock::now();
    while (server_->port() == 0 && elapsed_ms(t0) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(server_->port(), 0);
  }

  // A client from 127.0.0.<last>; true when the server let it in (it greets), false when the
  // connection was closed without a byte.
  bool connect(std::uint8_t last) {
    auto s = std::make_unique<kvos::TcpSocket>(
        kvos::TcpSocket::connect(loopback(1), server_->port(), 3000, loopback(last)));
    EXPECT_TRUE(s->valid());
    const std::string got = kvlinktest::read_line(*s, 3000);
    // Refused sockets are kept too, so an index counts them. After a refusal the next admitted
    // client is clients_.size() - 1, not the number admitted.
    clients_.push_back(std::move(s));
    if (got.empty()) return false;
    EXPECT_EQ(got, "hello\n");
    return true;
  }
  void login(std::size_t client) {
    ASSERT_TRUE(send_text(*clients_[client], "login\n"));
    EXPECT_EQ(kvlinktest::read_line(*clients_[client], 2000), "ok\n");
  }
  std::string log() {
    std::lock_guard<std::mutex> l(log_mutex_);
    return log_;
  }
  // The count drops when the session thread has cleaned up, shortly after its socket ended.
  bool wait_for(const std::function<bool(const kvlink::ControlServer::Counts&)>& pred) {
    const auto t0 = Clock::now();
    while (elapsed_ms(t0) < 30000) {
      if (pred(server_->counts())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The server gets pointers to stop_ and clock_, so both must live until the last session has
  // ended; the destructor waits for that.
  std::atomic<bool> stop_{false};
  kvtest::ManualClock clock_;
  std::optional<kvlink::ControlServer> server_;
  std::thread thread_;
  std::vector<std::unique_ptr<kvos::TcpSocket>> clients_;
  std::mutex log_mutex_;
  std::string log_;
};

// Each client logs in at once, so the smaller limits on pending connections don't interfere. Three
// from .2, three from .3 and two from .4 make the eight; after one quits, .5 takes the free place.
TEST_F(ControlServerTest, LiveConnectionsAreLimitedInTotalAndPerAddress) {
  start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(connect(2));
    login(clients_.size() - 1);
  }
  EXPECT_FALSE(connect(2));  // a fourth from the same address
  for (std::uint8_t a : {3, 3, 3, 4, 4}) {
    ASSERT_TRUE(connect(a)) << int(a);
    login(clients_.size() - 1);
  }
  const auto c = server_->counts();
  EXPECT_EQ(c.live, 8);
  EXPECT_EQ(c.pending, 0);
  EXPECT_EQ(c.live_by_address.at(loopback(2)), 3);
  EXPECT_FALSE(connect(5));  // a ninth from anywhere
  // One session ending makes room again.
  ASSERT_TRUE(send_text(*clients_[0], "quit\n"));
  ASSERT_TRUE(wait_for([](const auto& c) { return c.live == 7; }));
  EXPECT_TRUE(connect(5));
}

// Two addresses with two connections each fill the four pending places. login(0) lowers the total
// to 3 and the share of .2 to 1, so .2 may connect again: it then has 3 live, 2 of them pending,
// and the server has 5 live.
TEST_F(ControlServerTest, ConnectionsNotLoggedInAreLimitedAndLoginFreesThePlace) {
  start();
  ASSERT_TRUE(connect(2));
  ASSERT_TRUE(connect(2));
  EXPECT_FALSE(connect(2));  // a third pending one from the same address
  ASSERT_TRUE(connect(3));
  ASSERT_TRUE(connect(3));
  EXPECT_EQ(server_->counts().pending, 4);
  EXPECT_FALSE(connect(4));  // a fifth pending one
  login(0);
  EXPECT_EQ(server_->counts().pending, 3);
  EXPECT_TRUE(connect(2));  // admitted although the first is still live
  const auto c = server_->counts();
  EXPECT_EQ(c.live, 5);
  EXPECT_EQ(c.live_by_address.at(loopback(2)), 3);
  EXPECT_EQ(c.pending_by_address.at(loopback(2)), 2);
}

TEST_F(ControlServerTest, PeerOutsideTheNetworkIsClosedWithoutData) {
  start([](std::uint32_t peer) { return peer != loopback(3); });
  EXPECT_FALSE(connect(3));
  EXPECT_TRUE(connect(2));
  EXPECT_EQ(server_->counts().live, 1);
  EXPECT_EQ(log().find("control:"), std::string::npos);  // refusals are silent
}

// One session throws a std::exception and the other an int. Both must close the socket, give back
// their places and leave a log line, the first with its text in brackets.
TEST_F(ControlServerTest, SessionThatThrowsIsLoggedAndItsCountsReleased) {
  start();
  ASSERT_TRUE(connect(2));
  ASSERT_TRUE(connect(3));
  ASSERT_TRUE(send_text(*clients_[0], "throw\n"));
  ASSERT_TRUE(send_text(*clients_[1], "throw-int\n"));
  bool closed = false;
  read_until_quiet(*clients_[0], 2000, &closed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(wait_for([](const auto& c) { return c.live == 0; }));
  const auto c = server_->counts();
  EXPECT_EQ(c.pending, 0);
  // Empty maps show that an address is erased when its count falls to zero, rather than kept with
  // a 0.
  EXPECT_TRUE(c.live_by_address.empty());
  EXPECT_TRUE(c.pending_by_address.empty());
  EXPECT_EQ(c.sockets, 0u);
  EXPECT_NE(log().find("control: a connection ended on an error (boom)\n"), std::string::npos);
  EXPECT_NE(log().find("control: a connection ended on an error\n"), std::string::npos);
}

// The 40 attempts go round addresses .2 to .9. The first four, from .2 to .5, take the pending
// places and keep them, so the other 36 are refused.
TEST_F(ControlServerTest, FloodOfConnectionsStaysWithinTheLimits) {
  start();
  int admitted = 0;
  for (int i = 0; i < 40; ++i) {
    if (connect(static_cast<std::uint8_t>(2 + i % 8))) ++admitted;
    const auto c = server_->counts();
    EXPECT_LE(c.live, 8);
    EXPECT_LE(c.pending, 4);
  }
  EXPECT_EQ(admitted, 4);  // nobody logs in: four pending places
  clients_.clear();
  ASSERT_TRUE(server_->wait_idle(3000));
  const auto c = server_->counts();
  EXPECT_EQ(c.pending, 0);
  EXPECT_EQ(c.sockets, 0u);
  EXPECT_TRUE(c.live_by_address.empty());
}

TEST_F(ControlServerTest, StopEndsTheAcceptLoopAndEverySession) {
  start();
  for (std::uint8_t a : {2, 3, 4}) ASSERT_TRUE(connect(a));
  const auto t0 = Clock::now();
  stop_ = true;
  thread_.join();
  // The accept loop looks at the flag every 200 ms and sessions end with it; a session that sat
  // out its read time-out would take far longer.
  EXPECT_LT(elapsed_ms(t0), 2000);
  for (auto& client : clients_) {
    bool closed = false;
    read_until_quiet(*client, 2000, &closed);
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(server_->wait_idle(2000));
  EXPECT_EQ(server_->counts().sockets, 0u);
  // Nobody listens any more.
  kvos::TcpSocket late = kvos::TcpSocket::connect(loopback(1), server_->port(), 1000);
  EXPECT_FALSE(late.valid());
}

// The server runs on the test's own thread here, without start(): the holder already has the port,
// so run() must return by itself and set the stop flag.
TEST_F(ControlServerTest, TakenPortIsReportedAndStopsTheReceiver) {
  kvos::TcpSocket holder = kvos::TcpSocket::create();
  ASSERT_TRUE(holder.bind_listen(loopback(1), 0, 4));
  kvlink::ControlServerConfig config;
  config.session = test_session;
  config.stop = &stop_;
  kvlink::ControlServer server(config);
  const auto t0 = Clock::now();
  server.run("127.0.0.1", holder.local_port());
  EXPECT_LT(elapsed_ms(t0), 1000);
  EXPECT_TRUE(stop_.load());
  EXPECT_NE(log().find("could not listen on 127.0.0.1:" + std::to_string(holder.local_port()) + "\n"),
            std::string::npos);
}

// The cases are a leading zero, a trailing space, the any address, three parts and a host name. No
// session is given because none is ever admitted, and the flag is cleared each round because the
// round before set it.
TEST_F(ControlServerTest, ListenAddressThatIsNoPlainDottedQuadStopsSilently) {
  for (const char* bad : {"01.2.3.4", "1.2.3.4 ", "0.0.0.0", "1.2.3", "localhost"}) {
    stop_ = false;
    kvlink::ControlServerConfig config;
    config.stop = &stop_;
    kvlink::ControlServer server(config);
    server.run(bad, 0);
    EXPECT_TRUE(stop_.load()) << bad;
  }
  EXPECT_EQ(log(), "");
}

// The guard is called directly, so no client connects. The sixth failure at 0 s shuts the address
// out until 60 s, and the seventh at 5 s moves that to 65 s. It is therefore still shut out at 63
// s and free at 65.001 s.
TEST_F(ControlServerTest, SixthFailedLoginLocksTheAddressOutForSixtySeconds) {
  start();
  const std::uint32_t peer = loopback(7);
  for (int i = 0; i < 5; ++i) server_->record_login_failure(peer);
  EXPECT_FALSE(server_->login_locked_out(peer));
  EXPECT_EQ(log().find("too many"), std::string::npos);
  server_->record_login_failure(peer);
  EXPECT_TRUE(server_->login_locked_out(peer));
  EXPECT_FALSE(server_->login_locked_out(loopback(8)));
  EXPECT_NE(log().find("control: too many failed logins from one address, ignoring it for 60 s\n"), std::string::npos);
  // A seventh failure 5 s later moves the end of the lockout.
  clock_.advance_ms(5000);
  server_->record_login_failure(peer);
  clock_.advance_ms(58000);
  EXPECT_TRUE(server_->login_locked_out(peer));
  clock_.advance_ms(2001);
  EXPECT_FALSE(server_->login_locked_out(peer));
}

// The window opens with the failure at 100 s, so the one at 165 s falls outside it and counts as
// the first of a new window instead of the sixth.
TEST(LoginLockout, WindowRestartsAfterSixtySeconds) {
  kvlink::LoginLockout l;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(l.record_failure(1, 100 + i));
  EXPECT_FALSE(l.record_failure(1, 165));  // a new window: one failure
  EXPECT_FALSE(l.locked_out(1, 166));
  // Above 256 entries the stale ones go.
  for (std::uint32_t a = 10; a < 300; ++a) l.record_failure(a, 0);
  l.record_failure(5, 1000);
  EXPECT_LE(l.size(), 3u);
}

// Ten calls at 50.0 s empty the bucket of address 1. Half a second at 2 tokens a second gives back
// exactly one, which the next call spends.
TEST(NewLoginLimiter, TenAtOnceThenTwoASecondPerAddress) {
  kvlink::NewLoginLimiter l;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.admit(1, 50.0)) << i;
  EXPECT_FALSE(l.admit(1, 50.0));
  EXPECT_TRUE(l.admit(2, 50.0));  // another address has its own bucket
  EXPECT_TRUE(l.admit(1, 50.5));
  EXPECT_FALSE(l.admit(1, 50.5));
}

// Forty different addresses spend one token each, so only the global bucket runs dry, not one of
// their own. In the second half the known address asks 601 s after its login, just past the 600 s.
TEST(NewLoginLimiter, FortyAtOnceForAllAddressesWithRoomForKnownOnes) {
  kvlink::NewLoginLimiter l;
  l.remember_success(1000, 10.0);
  for (std::uint32_t a = 0; a < 40; ++a) EXPECT_TRUE(l.admit(a, 20.0)) << a;
  EXPECT_FALSE(l.admit(40, 20.0));
  EXPECT_TRUE(l.admit(1000, 20.0));  // logged in within 10 minutes: the second bucket
  EXPECT_TRUE(l.admit(41, 20.05));   // 20 a second: one token after 50 ms
  EXPECT_FALSE(l.admit(42, 20.05));
  // After 10 minutes the known address shares the normal bucket again.
  kvlink::NewLoginLimiter m;
  m.remember_success(1000, 10.0);
  for (std::uint32_t a = 0; a < 40; ++a) EXPECT_TRUE(m.admit(a, 611.0));
  EXPECT_FALSE(m.admit(1000, 611.0));
}

// Each address spends its ten tokens one second after the address before it, which makes address 0
// the least recently used. Address 5 is asked again at its own time, so nothing has refilled and
// its slot still shows empty.
TEST(NewLoginLimiter, LeastRecentlyUsedAddressIsEvicted) {
  kvlink::NewLoginLimiter l;
  for (std::uint32_t a = 0; a < 64; ++a) {
    for (int i = 0; i < 10; ++i) l.admit(a, 1000.0 + a);
  }
  EXPECT_FALSE(l.admit(5, 1000.0 + 5));
  // A 65th address takes the oldest slot (address 0), which comes back full afterwards.
  EXPECT_TRUE(l.admit(64, 2000.0));
  EXPECT_TRUE(l.admit(0, 2000.0));
}

// 69.9 s is 59.9 s after the first line and stays quiet, while 131 s is exactly 60 s after 71 s
// and is logged again. That makes five calls with one suppressed.
TEST(LoginLogOnce, SameGamingPcAndVersionIsQuietForSixtySeconds) {
  kvlink::LoginLogOnce once;
  EXPECT_TRUE(once.should_log("aa", 4, 10));
  EXPECT_FALSE(once.should_log("aa", 4, 69.9));
  EXPECT_TRUE(once.should_log("aa", 3, 70));  // another link version
  EXPECT_TRUE(once.should_log("bb", 3, 71));
  EXPECT_TRUE(once.should_log("bb", 3, 131));
  EXPECT_EQ(once.calls(), 5u);
  EXPECT_EQ(once.suppressed(), 1u);
  std::uint64_t calls = 0, quiet = 0;
  once.take_counts(&calls, &quiet);
  EXPECT_EQ(calls, 5u);
  EXPECT_EQ(quiet, 1u);
  EXPECT_EQ(once.calls(), 0u);
}

// Each admitted begin() is matched by an end(), while a refused one needs none. Two failures at
// 1000 ms and three at 2000 ms refuse address 1 at 3000 ms.
TEST(RemoteAttemptLimiter, InFlightAndFailureLimits) {
  kvlink::RemoteAttemptLimiter l;
  EXPECT_TRUE(l.begin(1, 0));
  EXPECT_TRUE(l.begin(1, 0));
  EXPECT_FALSE(l.begin(1, 0));  // two at once per address
  EXPECT_TRUE(l.begin(2, 0));
  EXPECT_TRUE(l.begin(3, 0));
  EXPECT_FALSE(l.begin(4, 0));  // four at once in all
  for (std::uint32_t a : {1u, 1u, 2u, 3u}) l.end(a, false, 1000);
  // Address 1: two failures; three more make five.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(l.begin(1, 2000));
    l.end(1, false, 2000);
  }
  EXPECT_FALSE(l.begin(1, 3000));
  EXPECT_TRUE(l.begin(1, 62000));  // the first failures are old by now
  l.end(1, true, 62000);
}

// Thirty addresses fail once each, so no single address reaches its own limit, only the total
// does. Address 500 succeeded shortly before and is still admitted.
TEST(RemoteAttemptLimiter, GlobalFailuresSpareAnAddressThatSucceededRecently) {
  kvlink::RemoteAttemptLimiter l;
  ASSERT_TRUE(l.begin(500, 0));
  l.end(500, true, 0);
  for (std::uint32_t a = 0; a < 30; ++a) {
    ASSERT_TRUE(l.begin(a, 10)) << a;
    l.end(a, false, 10);
  }
  EXPECT_FALSE(l.begin(99, 20));
  EXPECT_TRUE(l.begin(500, 20));
}

}  // namespace
