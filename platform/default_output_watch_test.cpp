// The default-output watch against a PulseAudio server the test starts itself, whose default sink
// the test changes.
#include "platform/default_output_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testing/pulse_host.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

// Initialised at namespace scope, so the call has run before any test starts; the string is the
// name of the fixture below.
const bool kServerSuite = kvtest::pulse_host::server_suite("DefaultOutputWatchTest");

class DefaultOutputWatchTest : public ::testing::Test {
 protected:
  // PULSE_SERVER has to name the test server before a test calls start(), because the watch picks
  // its server there. Making "one" the default first means a later switch to "two" is a real
  // change.
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.why();
    env = std::make_unique<kvtest::ScopedEnv>("PULSE_SERVER", server.address());
    ASSERT_TRUE(server.add_null_sink("one", "float32le", 2, 48000, "", "one"));
    ASSERT_TRUE(server.add_null_sink("two", "float32le", 2, 48000, "", "two"));
    ASSERT_TRUE(server.set_default_sink("one"));
  }
  // Waits up to 30 s for `changes` to reach `n`.
  bool wait_for(int n) {
    // The count is tested before sleeping, so a change reported before this call is not missed.
    // With >= several reports for one switch also satisfy the wait.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return changes >= n; });
  }
  // Runs on the watch's thread while the test body waits on its own, hence the lock around the
  // counter.
  DefaultOutputWatch watch{[this] {
    std::lock_guard<std::mutex> lock(mutex);
    ++changes;
    changed.notify_all();
  }};
  kvtest::PulseServer server;
  std::unique_ptr<kvtest::ScopedEnv> env;
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
};

TEST_F(DefaultOutputWatchTest, StartsOnTheServerAndKnowsItsDefault) {
  ASSERT_TRUE(watch.start());
  EXPECT_TRUE(watch.start()) << "a second start keeps the running watch";
  EXPECT_FALSE(watch.current().empty());
  watch.stop();
  watch.stop();
  EXPECT_TRUE(watch.start()) << "a stopped watch starts again";
}

TEST_F(DefaultOutputWatchTest, ANewDefaultOutputIsReported) {
  ASSERT_TRUE(watch.start());
  const std::string before = watch.current();
  ASSERT_TRUE(server.set_default_sink("two"));
  // Waiting first matters: current() gives the output as last seen, which may still be the old one
  // until the change is reported.
  ASSERT_TRUE(wait_for(1)) << "no change reported within 30 s";
  EXPECT_NE(watch.current(), before);
  watch.stop();
  // A stopped watch reports nothing more.
  const int seen = changes;
  ASSERT_TRUE(server.set_default_sink("one"));
  ASSERT_TRUE(server.add_null_sink("three", "float32le", 2, 48000, "", "three"));  // a round trip after the change
  // The counter is compared with its value from just after stop(), not with 1, since the number of
  // reports per switch is not fixed.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(changes, seen);
}

}  // namespace
}  // namespace kvos
