// The writer lease on a test-mode broker of this process, on the test's own clock.
#include "receiver/bridge/camera_writer.h"

#include <vector>

#include <gtest/gtest.h>

#include "camera/ring/ring_test_support.h"

namespace kvvc {
namespace {

constexpr std::int64_t kT0 = 10'000'000'000;
constexpr std::int64_t kMs = 1'000'000;

class CameraWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    test::own_session("ringw");
    broker_ = std::make_unique<test::InProcessBroker>();
    ASSERT_TRUE(broker_->ok()) << broker_->error;
  }
  RingHeader* header() { return ring_header(broker_->ring()); }
  std::int64_t seq(std::size_t i) { return ring_slot(broker_->ring(), i)->sequence; }
  std::unique_ptr<test::InProcessBroker> broker_;
  std::vector<std::uint8_t> picture_ = std::vector<std::uint8_t>(kSlotDataBytes, 0x55);
};

TEST_F(CameraWriter, TakesTheLeaseAndWritesSlotsInOrder) {
  FrameWriterLease w;
  ASSERT_TRUE(w.acquire(true, kT0));
  EXPECT_EQ(w.fail_stage, 0u);
  EXPECT_EQ(w.attempts, 1u);
  EXPECT_EQ(header()->epoch, 1);
  EXPECT_EQ(w.epoch, 1);
  EXPECT_EQ(header()->rate_class, 0);
  // Slot order 0, 2, 1, 0 with sequences 2, 4, 6, 8.
  const std::size_t slots[] = {0, 2, 1, 0};
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(w.write_frame(kT0, 64, 32, picture_.data(), 30, kT0));
    EXPECT_EQ(seq(slots[k]), 2 * k + 2) << k;
    EXPECT_EQ(ring_slot(broker_->ring(), slots[k])->epoch, 1);
  }
  EXPECT_EQ(seq(2), 4);
  EXPECT_EQ(seq(1), 6);
  EXPECT_EQ(header()->rate_class, 30);
  EXPECT_EQ(header()->heartbeat_ns, kT0);
  ASSERT_TRUE(w.write_frame(kT0, 64, 32, picture_.data(), 60, kT0 + 1));
  EXPECT_EQ(header()->rate_class, 60);
  // An idle beat touches no slot.
  w.beat_idle(kT0 + 5);
  EXPECT_EQ(header()->rate_class, -1);
  EXPECT_EQ(header()->heartbeat_ns, kT0 + 5);
  EXPECT_EQ(seq(0), 8);
  EXPECT_EQ(seq(2), 10);
  EXPECT_EQ(seq(1), 6);

  // Before next_check_ns nothing happens; after it, the liveness check keeps lease and epoch.
  EXPECT_TRUE(w.acquire(true, kT0 + 100 * kMs));
  EXPECT_EQ(w.attempts, 1u);
  EXPECT_TRUE(w.acquire(true, kT0 + 250 * kMs));
  EXPECT_EQ(w.attempts, 1u);
  EXPECT_EQ(w.epoch, 1);

  // Release retires: no writer, a new epoch, empty slots.
  w.release();
  EXPECT_EQ(header()->epoch, 2);
  EXPECT_EQ(header()->heartbeat_ns, 0);
  EXPECT_EQ(header()->rate_class, 0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seq(i), 0);
}

TEST_F(CameraWriter, PictureBounds) {
  FrameWriterLease w;
  ASSERT_TRUE(w.acquire(true, kT0));
  struct Case {
    std::int64_t time;
    int width, height;
    bool ok;
  };
  const Case cases[] = {
      {kT0, 1920, 1080, true},          {kT0 + 1'000'000'000, 2, 2, true}, {kT0 + 1'000'000'001, 2, 2, false},
      {kT0 - 500'000'000, 2, 2, true},  {kT0 - 500'000'001, 2, 2, false},  {kT0, 1922, 1080, false},
      {kT0, 1920, 1082, false},         {kT0, 641, 360, false},            {kT0, 640, 361, false},
      {kT0, 0, 0, false},               {kT0, -2, 2, false},               {0, 2, 2, false},
  };
  std::int64_t written = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(w.write_frame(c.time, c.width, c.height, picture_.data(), 30, kT0), c.ok)
        << c.time - kT0 << " " << c.width << "x" << c.height;
    if (c.ok) ++written;
  }
  EXPECT_EQ(w.counter, 2 * written);
  EXPECT_FALSE(w.write_frame(kT0, 2, 2, nullptr, 30, kT0));
  // A full-size picture fills a slot's data exactly.
  const FrameSlot* s = ring_slot(broker_->ring(), 0);
  EXPECT_EQ(s->bytes, kSlotDataBytes);
  EXPECT_EQ(s->width, 1920u);
  EXPECT_EQ(s->y_stride, 1920u);
  EXPECT_EQ(s->uv_stride, 1920u);
  EXPECT_EQ(s->fourcc, kFourccNv12);
  FrameWriterLease none;
  EXPECT_FALSE(none.write_frame(kT0, 2, 2, picture_.data(), 30, kT0));
}

TEST_F(CameraWriter, SecondWriterWaitsAndTakesOverAfterRelease) {
  FrameWriterLease a, b;
  ASSERT_TRUE(a.acquire(true, kT0));
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t before = b.attempts;
    EXPECT_FALSE(b.acquire(true, kT0 + i * 250 * kMs));
    EXPECT_EQ(b.attempts, before + 1);
    EXPECT_EQ(b.fail_stage, 6u);
    EXPECT_EQ(b.fail_error, camera_error::wait_timeout);
    // Not again before 250 ms have passed.
    EXPECT_FALSE(b.acquire(true, kT0 + i * 250 * kMs + 249 * kMs));
    EXPECT_EQ(b.attempts, before + 1);
  }
  a.release();
  EXPECT_TRUE(b.acquire(true, kT0 + 750 * kMs));
  EXPECT_EQ(header()->epoch, b.epoch);
  EXPECT_EQ(b.epoch, 3);  // a's take, a's release, b's take
}

TEST_F(CameraWriter, FollowsABrokerRestartAndLetsGoOfAGoneBroker) {
  FrameWriterLease w;
  ASSERT_TRUE(w.acquire(true, kT0));
  const std::string old_guid = guid_text(w.session_guid);
  broker_.reset();  // names and socket gone
  broker_ = std::make_unique<test::InProcessBroker>();
  ASSERT_TRUE(broker_->ok());
  // One call moves the lease onto the new ring.
  ASSERT_TRUE(w.acquire(true, kT0 + 250 * kMs));
  EXPECT_NE(guid_text(w.session_guid), old_guid);
  EXPECT_EQ(guid_text(w.session_guid), guid_text(broker_->objects.offer.session_guid));
  EXPECT_EQ(header()->epoch, 1);

  // The broker goes: the writer keeps its view for up to half a second, then retires and releases;
  // later attempts come every 33.3 ms.
  const std::int64_t ok_at = kT0 + 250 * kMs;
  broker_.reset();
  EXPECT_TRUE(w.acquire(true, ok_at + 250 * kMs));
  EXPECT_EQ(w.fail_stage, 1u);
  EXPECT_TRUE(w.write_frame(ok_at + 250 * kMs, 2, 2, picture_.data(), 30, ok_at + 250 * kMs));
  EXPECT_TRUE(w.acquire(true, ok_at + 250 * kMs + 33 * kMs));  // too early for a retry: the view stays
  EXPECT_TRUE(w.held());
  EXPECT_TRUE(w.acquire(true, ok_at + 499 * kMs + 999'999));  // 499.999999 ms since the last success
  EXPECT_FALSE(w.acquire(true, ok_at + 500 * kMs + 33'333'333 + 1));
  EXPECT_FALSE(w.held());
  EXPECT_EQ(w.mutex_held, false);
  const std::uint64_t before = w.attempts;
  EXPECT_FALSE(w.acquire(true, ok_at + 600 * kMs));
  EXPECT_FALSE(w.acquire(true, ok_at + 600 * kMs + 33'333'332));
  EXPECT_FALSE(w.acquire(true, ok_at + 600 * kMs + 33'333'333));
  EXPECT_EQ(w.attempts, before + 2);
}

}  // namespace
}  // namespace kvvc
