// A Gaming PC source's reader against the real Korvanel: when the receiver ends and a new one
// starts under the same name, the reader moves to the new feed block at its next name check, long
// before an old block that merely went quiet would count as gone.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/sources/feed_reader.h"
#include "plugin/sources/test_sink.h"
#include "testing/live_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(SourceLive, ARestartedReceiverIsPickedUpAtOnce) {
  kvtest::capture_obs_log();
  kvtest::LiveReceiver rx("reader-restart");
  ASSERT_TRUE(rx.start());
  kvplugin::CueGuard guard;
  kvtest::RecordingSink sink;
  kvsources::FeedReader::Options o;
  o.kind = kvsources::FeedKind::game;
  o.receiver_name = rx.name();
  o.tick = [] { return std::int64_t{16'666'666}; };
  kvsources::FeedReader reader(o, sink, kvos::system_clock(), guard);
  auto pass_until = [&](auto done, int ms) {
    for (const auto until = Clock::now() + std::chrono::milliseconds(ms); !done() && Clock::now() < until;) {
      reader.pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(pass_until([&] { return reader.connected(); }, 20000));

  ASSERT_EQ(rx.stop(), 0);
  ASSERT_TRUE(rx.start());
  const auto started = Clock::now();
  ASSERT_TRUE(pass_until([&] { return kvtest::obs_log_count("connected to the Korvanel Receiver") >= 2; }, 20000));
  // The old block would count as gone only 5 s after its last heartbeat, and be reopened a second
  // later; the name check moves over within a pass or two.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(kvtest::obs_log_count("the Korvanel Receiver stopped"), 0) << "never waited for the gone rule";
  EXPECT_EQ(rx.stop(), 0);
  kvtest::release_obs_log();
}

}  // namespace
