// The on-air guard in a real libobs: outputs of any kind tracked while OBS is idle, the 64-output
// limit, the go-live window, the projector's pending start and the on-air generation.
#include "plugin/core/on_air_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::OnAirGuard;

constexpr const char* kDummyOutput = kvtest::kTestOutputKind;

class Guard : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again before
    // libobs is used.
    if (IsSkipped()) return;
    kvtest::register_test_output();
  }
  void TearDown() override {
    // Drops the weak references before the outputs go; the guard's destructor later finds an empty
    // list.
    guard_.release();
    for (obs_output_t* o : outputs_) {
      obs_output_stop(o);
      obs_output_release(o);
    }
  }
  obs_output_t* make_output() {
    obs_output_t* o = obs_output_create(kDummyOutput, ("kv-guard-" + std::to_string(outputs_.size())).c_str(),
                                        nullptr, nullptr);
    outputs_.push_back(o);
    return o;
  }
  // Outputs that OBS knows now (other tests' and libobs's own included).
  static std::size_t obs_output_count() {
    std::size_t n = 0;
    // The comma expression counts the output and then returns true, which keeps the enumeration
    // going.
    obs_enum_outputs([](void* p, obs_output_t*) { return ++*static_cast<std::size_t*>(p), true; }, &n);
    return n;
  }

  kvtest::ManualClock clock_;
  kvtest::FakeFrontend frontend_;
  std::atomic<std::uint32_t> starting_{0};
  // Declared after the clock, frontend and starting bits because it keeps references to them:
  // built after them, destroyed before them.
  OnAirGuard guard_{frontend_, clock_, starting_};
  std::vector<obs_output_t*> outputs_;
};

TEST_F(Guard, AnOutputOfAnotherPluginIsSeenOnceTheListWasMadeWhileIdle) {
  obs_output_t* other = make_output();
  // A new guard's list is not valid, which alone counts as busy although the output has not
  // started.
  EXPECT_EQ(guard_.outputs_state(), 1) << "no list yet: anything could be going out";
  EXPECT_EQ(guard_.snapshot().other_output, 1);
  guard_.any_refresh();
  ASSERT_TRUE(guard_.tracked_valid());
  EXPECT_EQ(guard_.outputs_state(), 0);
  const std::int32_t g = guard_.generation();
  guard_.any_refresh();
  EXPECT_EQ(guard_.generation(), g) << "the same list is no change";

  ASSERT_TRUE(obs_output_start(other));
  ASSERT_TRUE(obs_output_active(other));
  EXPECT_EQ(guard_.outputs_state(), 1);
  kvplugin::OnAirSnapshot s = guard_.snapshot();
  EXPECT_EQ(s.other_output, 1);
  EXPECT_EQ(s.streaming, 0);
  EXPECT_TRUE(s.any());
  // Returns early because the scan finds the tracked output active.
  guard_.any_refresh();
  EXPECT_EQ(guard_.outputs_state(), 1) << "the list is kept while anything is on air";

  obs_output_stop(other);  // OBS ends the capture on a thread of its own
  EXPECT_TRUE(host_->pump_until([&] { return !obs_output_active(other); }, 2000));
  // No rebuild is needed to see the stop: the scan asks the output itself through its weak
  // reference.
  EXPECT_EQ(guard_.outputs_state(), 0);
  make_output();
  guard_.any_refresh();
  EXPECT_NE(guard_.generation(), g) << "a new output changes the list";
}

TEST_F(Guard, MoreThanSixtyFourOutputsCountAsBusyUntilFewerRemain) {
  while (obs_output_count() < 70) make_output();
  // Of at least 70 outputs the first 64 are recorded; the 65th only sets the overflow flag.
  guard_.any_refresh();
  EXPECT_TRUE(guard_.tracked_overflow());
  EXPECT_EQ(guard_.tracked_count(), kvplugin::kTrackedOutputsMax);
  // None of the outputs made here was started, so the overflow flag is what makes the guard busy.
  EXPECT_EQ(guard_.outputs_state(), 1);
  EXPECT_EQ(guard_.snapshot().other_output, 1);
  guard_.any_refresh();
  EXPECT_TRUE(guard_.tracked_overflow()) << "still more than 64";
  // The guard's weak references do not keep outputs alive, so the count really falls. The second
  // condition ends the loop if the remaining outputs are not this test's own.
  while (obs_output_count() > 10 && !outputs_.empty()) {
    obs_output_release(outputs_.back());
    outputs_.pop_back();
  }
  guard_.any_refresh();
  EXPECT_FALSE(guard_.tracked_overflow());
  EXPECT_EQ(guard_.outputs_state(), 0);
}

TEST_F(Guard, TheGoLiveWindowAndStartingBits) {
  // Makes the list valid first, so the busy answers below come from the window and not from a
  // missing list.
  guard_.any_refresh();
  guard_.open_go_live_window();
  EXPECT_EQ(guard_.snapshot().starting, 1);
  EXPECT_EQ(guard_.outputs_state(), 1);
  // One millisecond before the end the window is still open; the next step reaches the end
  // exactly, which already counts as closed.
  clock_.advance_ms(19'999);
  EXPECT_EQ(guard_.snapshot().starting, 1);
  clock_.advance_ms(1);
  EXPECT_EQ(guard_.snapshot().starting, 0);
  guard_.open_go_live_window();
  guard_.clear_go_live_window();  // the stream started
  EXPECT_EQ(guard_.snapshot().starting, 0);

  starting_ = kvplugin::kStartingReplay;
  EXPECT_EQ(guard_.snapshot().starting, 1);
  // Leaving out the replay buffer also masks its starting bit, so nothing is left in the word.
  EXPECT_EQ(guard_.snapshot_full().starting, 0);
  starting_ = 0;
  frontend_.replay_buffer = true;
  EXPECT_EQ(guard_.snapshot().replay, 1);
  EXPECT_EQ(guard_.snapshot_full().replay, 0);
  frontend_.replay_buffer = false;
  frontend_.streaming = true;
  // With streaming on, the refresh returns before it touches the list or the generation.
  const std::int32_t g = guard_.generation();
  guard_.any_refresh();
  EXPECT_EQ(guard_.generation(), g) << "no refresh while live";
  EXPECT_EQ(guard_.snapshot().streaming, 1);
}

TEST_F(Guard, AProjectorStartStaysPendingUntilTheProjectorReportsIt) {
  kvplugin::ProjectorStatus status{false, 6};
  // Captured by reference, so later changes to status reach the guard at its next query.
  guard_.projector_status = [&] { return std::optional(status); };
  guard_.set_pending_projector_request(7);
  // The projector reports request 6 as done and 7 is pending, so it counts as on air although it
  // is not active.
  EXPECT_EQ(guard_.snapshot().projector, 1);
  EXPECT_TRUE(guard_.with_projector());
  EXPECT_TRUE(guard_.request_pending(status));
  EXPECT_TRUE(guard_.request_pending(std::nullopt));
  const std::int32_t g = guard_.generation();
  status.request_done = 7;
  // This query itself sees 7 reported, clears the request and raises the generation, so the check
  // below expects exactly one step.
  EXPECT_EQ(guard_.snapshot().projector, 0);
  EXPECT_EQ(guard_.generation(), g + 1);
  // Nothing is pending any more, so the generation is not raised a second time.
  EXPECT_FALSE(guard_.request_pending(status));
  // An active projector counts without any pending request.
  status.active = true;
  EXPECT_EQ(guard_.snapshot().projector, 1);
}

TEST(DecimalText, DigitsOfTheUnsignedValue) {
  EXPECT_EQ(kvplugin::decimal_text_w(0), u"0");
  // The cast wraps -1 to the largest 32-bit value, so no minus sign can appear.
  EXPECT_EQ(kvplugin::decimal_text_w(static_cast<std::uint32_t>(-1)), u"4294967295");
  EXPECT_EQ(kvplugin::decimal_text_w(1020), u"1020");
}

}  // namespace
