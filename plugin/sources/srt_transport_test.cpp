/*
 * Drives the SRT listener on a free loopback port, with real ffmpeg processes as the callers. A
 * test sets the passphrase, opens the listener, waits until a sender is pending, hands that
 * connection over as the session and reads from it. The fixture's stop flag and listen address are
 * shared with the transport, so a test can change the address under a running read. Results are
 * checked through the return codes of read and the text in note().
 */
#include "plugin/sources/srt_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/udp.h"
#include "plugin/sources/srt_rules.h"
#include "testing/child.h"
#include "testing/free_ports.h"

namespace kvsources {
namespace {

constexpr char kPass[] = "Abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK";  // 47 characters

// ffmpeg as the gaming PC: a small live picture as MPEG-TS over SRT in caller mode.
std::unique_ptr<kvtest::Child> sender(int port, const std::string& passphrase, int seconds = 60) {
  // The connect timeout is in milliseconds, so a caller that gets no answer gives up after 5
  // seconds.
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&connect_timeout=5000";
  // An empty passphrase leaves the option out, so this caller asks for no encryption.
  if (!passphrase.empty()) url += "&passphrase=" + passphrase;
  // With -re the picture is sent at its natural speed, so the stream really lasts about `seconds`
  // instead of being encoded in one burst.
  return std::make_unique<kvtest::Child>(std::vector<std::string>{
      "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
      "testsrc2=size=320x180:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
      "-f", "mpegts", url});
}

// Waits (generously, the machine may be loaded) for the condition.
template <typename F>
bool wait_for(F done, int ms = 30000) {
  // The deadline is looked at only between two calls of the condition: it is tried at least once,
  // and one that blocks, such as a read, can overrun `ms`.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SrtTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = kvtest::free_loopback_ports(1)[0];
    ASSERT_NE(port_, 0);
    // The address is asked for through a callback, so a later store to address_ reaches the
    // transport without reopening it.
    t_ = std::make_unique<SrtTransport>(&stop_, [this] { return address_.load(); });
  }
  void TearDown() override {
    stop_.store(true);
    t_->close();
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> address_{kLoopback};
  int port_ = 0;
  // Declared last and so destroyed first, while the flag and the address it refers to still exist.
  std::unique_ptr<SrtTransport> t_;
};

TEST_F(SrtTransportTest, NoLibraryLeavesTheListenerClosedWithItsNote) {
  SrtTransport none(&stop_, [] { return kLoopback; }, {"libkorvanel-no-such-srt.so.9"});
  EXPECT_FALSE(none.open_listener(port_, 120));
  EXPECT_FALSE(none.listener_open());
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(none.note().rfind("srt.dll not found", 0), 0u) << none.note();
  EXPECT_NE(none.note().find("libsrt.so.1.5"), std::string::npos) << "the note names what was looked for";
}

TEST_F(SrtTransportTest, PairedSenderIsTakenAndReadAsTransportStream) {
  t_->set_passphrase(kPass);
  ASSERT_TRUE(t_->open_listener(port_, 120)) << t_->note();
  EXPECT_TRUE(t_->note().empty()) << t_->note();
  EXPECT_EQ(t_->bound_address(), kLoopback);
  // The library OBS's FFmpeg brought along is the one used.
  ASSERT_NE(t_->api(), nullptr);
  EXPECT_NE(t_->api()->library_path.find("libsrt"), std::string::npos) << t_->api()->library_path;
  auto s = sender(port_, kPass);
  ASSERT_TRUE(wait_for([&] { return t_->pending(); })) << "the sender was not taken";
  EXPECT_EQ(t_->peer().rfind("127.0.0.1:", 0), 0u) << t_->peer();
  t_->use_session(t_->take_pending());
  // Seven MPEG-TS packets of 188 bytes, 1316 in all, the usual payload of one SRT live message.
  std::uint8_t buf[188 * 7];
  std::int64_t total = 0;
  bool synced = false;
  // A read gives at most 1316 bytes, so reaching 100000 takes at least 76 reads, not just one
  // lucky packet.
  while (total < 100000) {
    const std::int64_t n = t_->read(buf, sizeof buf);
    ASSERT_GT(n, 0);
    if (total == 0) synced = buf[0] == 0x47;
    total += n;
  }
  EXPECT_TRUE(synced) << "MPEG-TS starts at a sync byte";

  // A second sender takes over at once: the running connection's read ends for it.
  auto second = sender(port_, kPass);
  // Kept outside the lambda so that the result that ended the wait can be told apart afterwards;
  // data of the first sender may still come before it.
  std::int64_t n = 1;
  ASSERT_TRUE(wait_for([&] { return (n = t_->read(buf, sizeof buf)) <= 0; }));
  EXPECT_EQ(n, kReadEnd);
  EXPECT_TRUE(t_->pending());
}

TEST_F(SrtTransportTest, WrongOrNoPassphraseIsRefused) {
  struct Case {
    const char* ours;
    const char* theirs;
  } cases[] = {
      {kPass, "Zbcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK"},  // wrong
      {kPass, ""},                                                // none
      {"", kPass},                                                // unpaired here: nobody is let in
  };
  for (const Case& c : cases) {
    // All cases share one port, so the previous listener has to go before the next one opens with
    // its own passphrase.
    t_->close();
    t_->set_passphrase(c.ours);
    ASSERT_TRUE(t_->open_listener(port_, 120)) << t_->note();
    // Only 5 seconds of picture: a caller that was let in by mistake would finish with exit code 0
    // and fail the check, well within the 60 second wait.
    auto s = sender(port_, c.theirs, 5);
    // ffmpeg gives up once the handshake is refused (or its connect time runs out).
    EXPECT_NE(s->wait(60000), 0) << c.theirs;
    EXPECT_FALSE(t_->pending()) << "ours \"" << c.ours << "\" theirs \"" << c.theirs << "\"";
  }
}

TEST_F(SrtTransportTest, PortHeldByAnotherSocketFailsWithTheReason) {
  kvos::UdpSocket holder = kvos::UdpSocket::create();
  // SRT runs over UDP, so a plain UDP socket that owns the port is enough to make the listener's
  // bind fail.
  ASSERT_TRUE(holder.bind_exclusive(kLoopback, static_cast<std::uint16_t>(port_)));
  t_->set_passphrase(kPass);
  EXPECT_FALSE(t_->open_listener(port_, 120));
  EXPECT_EQ(t_->note().rfind("bind/listen 127.0.0.1:" + std::to_string(port_) + ": ", 0), 0u) << t_->note();
  EXPECT_NE(t_->note().find("(system error "), std::string::npos) << t_->note();
  // With the port free again the same transport must open: a failed attempt may not leave it
  // unusable.
  holder.close();
  EXPECT_TRUE(t_->open_listener(port_, 120)) << t_->note();
}

TEST_F(SrtTransportTest, ChangedListenAddressEndsTheRead) {
  t_->set_passphrase(kPass);
  ASSERT_TRUE(t_->open_listener(port_, 120)) << t_->note();
  auto s = sender(port_, kPass);
  ASSERT_TRUE(wait_for([&] { return t_->pending(); }));
  t_->use_session(t_->take_pending());
  std::uint8_t buf[1316];
  ASSERT_GT(t_->read(buf, sizeof buf), 0);
  // The sender keeps running, so only the new address can end the read.
  address_.store(0xC0A80114u);  // the receiver moved to 192.168.1.20
  std::int64_t n = 1;
  ASSERT_TRUE(wait_for([&] { return (n = t_->read(buf, sizeof buf)) <= 0; }, 5000)) << "within about a second";
  // kReadExit, not the kReadEnd of a takeover: the reader has to leave the transport, not wait for
  // the next sender.
  EXPECT_EQ(n, kReadExit);
  EXPECT_TRUE(t_->reset_requested());
  EXPECT_FALSE(t_->address_unchanged()) << "a requested reset stays until the transport closes";
  t_->close();
  EXPECT_FALSE(t_->reset_requested());
}

}  // namespace
}  // namespace kvsources
