// The link side of the path check: replies of path.start, media.allow and ping, and how a check
// ends, over a loopback connection (the datagram side is shown through the real receiver).
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>

#include "platform/udp.h"
#include "receiver/link/conn.h"
#include "receiver/link/link_crypto.h"
#include "receiver/link/link_test_support.h"
#include "receiver/link/remote_live.h"

namespace {

const std::string k_kid = "0123456789abcdef";

// The tests play both ends of one loopback link: rx_ with rx_crypto_ stands for the receiver, gpc_
// with gpc_crypto_ for the gaming PC. The two crypto objects take the side tags in opposite order,
// so that each opens what the other seals. handle() runs the receiver's handler on a second thread
// while the test thread goes on talking with say() and reply().
class PathLink : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = kvlinktest::make_pair();
    ASSERT_TRUE(pair_.ok);
    rx_ = std::make_unique<kvlink::Conn>(pair_.server, nullptr);
    gpc_ = std::make_unique<kvlink::Conn>(pair_.client, nullptr);
    kvrw::RemoteRecord r;
    // State 2 is what lets path.start through; the first test sets the state to 1 and gets
    // "inactive" even for an active peer.
    r.state = 2;
    r.kid = k_kid;
    r.values[0].fill(7);
    live_.table.records[k_kid] = r;
    // A free UDP port of loopback for the check (taken and let go).
    kvos::UdpSocket probe = kvos::UdpSocket::create();
    // Port 0 leaves the choice to the system; the chosen number is read back below and becomes the
    // port of the check.
    ASSERT_TRUE(probe.bind_exclusive(kvlinktest::loopback(1), 0));
    live_.config.bound_address = kvlinktest::loopback(1);
    live_.config.path_test_port = probe.local_port();
  }
  // One message of the gaming PC and the handler's run on it, on a thread of its own.
  std::future<bool> handle(const std::string& message, bool active = true) {
    // Sent before the handler's thread starts, so the message is already on its way when that
    // thread begins to read.
    EXPECT_TRUE(kvlink::send_sealed(*gpc_, gpc_crypto_, message));
    return std::async(std::launch::async, [this, active] {
      std::string line, msg;
      // A message that never arrives or does not open gives false, the same result as a handler
      // that ends the session.
      if (!rx_->recv_message(line, 10000) || !kvlink::open_frame(rx_crypto_, line, &msg)) return false;
      return live_.handle_path(*rx_, rx_crypto_, k_kid, msg, kvlinktest::loopback(1), active, session_,
                               kvrw::LiveHooks());
    });
  }
  std::string reply() {
    std::string line, msg;
    // A timeout, a closed link and a frame that does not open all become "(none)", so a missing
    // reply fails a comparison instead of hanging the test.
    if (!gpc_->recv_message(line, 20000) || !kvlink::open_frame(gpc_crypto_, line, &msg)) return "(none)";
    // The plain link form carries its counter as "n" after "t"; the reply is the rest.
    return std::regex_replace(msg, std::regex(R"(,"n":[0-9]+)"), "");
  }
  void say(const std::string& message) { ASSERT_TRUE(kvlink::send_sealed(*gpc_, gpc_crypto_, message)); }

  kvlinktest::SocketPair pair_;
  std::unique_ptr<kvlink::Conn> rx_, gpc_;
  kvlink::LinkCrypto rx_crypto_{kvlink::receiver_side_tag(), kvlink::sender_side_tag()};
  kvlink::LinkCrypto gpc_crypto_{kvlink::sender_side_tag(), kvlink::receiver_side_tag()};
  kvrw::Live live_;
  std::uint64_t session_ = 0;
};

TEST_F(PathLink, InactivePeersUnknownPcsAndPings) {
  const struct {
    const char* message;
    bool active;
    const char* reply;
  } rows[] = {
      {R"({"t":"ping"})", true, R"({"t":"pong"})"},
      {R"({"t":"path.start"})", false, R"({"t":"path.err","code":"inactive"})"},
      {R"({"t":"media.allow","nonce":"00112233445566778899aabbccddeeff"})", false,
       R"({"t":"media.err","code":"inactive"})"},
      {R"({"t":"media.allow","nonce":"00112233445566778899aabbccddeeff"})", true,
       R"({"t":"media.err","code":"no-run"})"},
  };
  for (const auto& row : rows) {
    auto done = handle(row.message, row.active);
    EXPECT_EQ(reply(), row.reply) << row.message;
    // The handler returns true for a refused request too: an error reply does not end the session.
    EXPECT_TRUE(done.get());
  }
  // None of the refused requests may have opened a path session, so the number is still 0.
  EXPECT_EQ(session_, 0u);
  live_.table.records[k_kid].state = 1;  // pending: not yet a Remote pairing to check
  auto done = handle(R"({"t":"path.start"})");
  EXPECT_EQ(reply(), R"({"t":"path.err","code":"inactive"})");
  EXPECT_TRUE(done.get());
}

TEST_F(PathLink, PathEndBeforeAnyDatagramAndTheUploadTestAskedTooEarly) {
  auto done = handle(R"({"t":"path.start"})");
  const std::string ok = reply();
  // The run value is not known beforehand, so only the text before it and the members after it are
  // compared.
  ASSERT_EQ(ok.rfind(R"({"t":"path.ok","run":")", 0), 0u) << ok;
  EXPECT_NE(ok.find(",\"port\":" + std::to_string(live_.config.path_test_port) +
                    ",\"max_bytes\":8000000,\"decide_ms\":36000}"),
            std::string::npos)
      << ok;
  // The same request is sent twice on purpose: the first is refused as incomplete, the second as
  // busy, so the order of these two replies matters.
  say(R"({"t":"uptest.go"})");
  EXPECT_EQ(reply(), R"({"t":"uptest.err","code":"uptest-incomplete"})");
  say(R"({"t":"uptest.go"})");
  EXPECT_EQ(reply(), R"({"t":"uptest.err","code":"uptest-busy"})");
  say(R"({"t":"ping"})");
  EXPECT_EQ(reply(), R"({"t":"pong"})") << "no ep during a check";
  // The gaming PC claims success, yet path.done below must still say ok 0, with every counter at
  // 0, because no datagram came in.
  say(R"({"t":"path.result","ok":1})");
  say(R"({"t":"path.end"})");
  EXPECT_EQ(reply(), R"({"t":"path.done","ok":0,"saw":0,"stop":3,"raw_in":0,"acc_in":0,"out":0})");
  EXPECT_TRUE(done.get());
  EXPECT_NE(session_, 0u);
  {
    std::lock_guard<std::mutex> l(live_.media_mutex);
    EXPECT_EQ(live_.media.feed, kvlink::MediaKey::idle) << "the run ended";
    EXPECT_EQ(live_.media.confirmed_run, 0u);
  }
  // Now that a path session exists, the pong carries ep; the ping of the first test, with session_
  // at 0, got none.
  done = handle(R"({"t":"ping"})");
  EXPECT_EQ(reply(), R"({"t":"pong","ep":0})");
  EXPECT_TRUE(done.get());
  done = handle(R"({"t":"media.allow","nonce":"00112233445566778899aabbccddeeff"})");
  EXPECT_EQ(reply(), R"({"t":"media.err","code":"no-run"})") << "no confirmed run";
  EXPECT_TRUE(done.get());
}

TEST_F(PathLink, AStrayKindDuringACheckEndsTheSessionWithoutPathDone) {
  auto done = handle(R"({"t":"path.start"})");
  ASSERT_EQ(reply().rfind(R"({"t":"path.ok")", 0), 0u);
  say(R"({"t":"status"})");
  EXPECT_FALSE(done.get());
  // The handler has returned: nothing more was sent (a path.done would already be there).
  pair_.server.shutdown_both();
  // With the server side shut down, reply() meets the end of the stream and need not wait out its
  // 20 seconds.
  EXPECT_EQ(reply(), "(none)");
  std::lock_guard<std::mutex> l(live_.media_mutex);
  EXPECT_EQ(live_.media.feed, kvlink::MediaKey::idle) << "the run ended with the check";
}

TEST_F(PathLink, TheMediaPortInUseIsAPathSetupError) {
  // holder lives to the end of the test, so the check cannot take the same port with an exclusive
  // bind.
  kvos::UdpSocket holder = kvos::UdpSocket::create();
  ASSERT_TRUE(holder.bind_exclusive(live_.config.bound_address,
                                    static_cast<std::uint16_t>(live_.config.path_test_port)));
  auto done = handle(R"({"t":"path.start"})");
  EXPECT_EQ(reply(), R"({"t":"path.err","code":"path-setup"})");
  EXPECT_TRUE(done.get());
  std::lock_guard<std::mutex> l(live_.media_mutex);
  EXPECT_EQ(live_.media.feed, kvlink::MediaKey::idle);
}

}  // namespace
