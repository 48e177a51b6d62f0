// The frame reader on a test-mode broker of this process and a writer lease, on the test's own
// clock; and the letterbox geometries.
#include "camera/ring/reader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/ring/ring_test_support.h"
#include "receiver/bridge/camera_writer.h"

namespace kvvc {
namespace {

constexpr std::int64_t kT0 = 10'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr Mode kMode{64, 32, 30};

std::vector<std::uint8_t> filled(int w, int h, std::uint8_t y, std::uint8_t uv) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 3 / 2, uv);
  std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(w) * h, y);
  return p;
}

class CameraReader : public ::testing::Test {
 protected:
  void SetUp() override {
    test::own_session("ringr");
    broker_ = std::make_unique<test::InProcessBroker>();
    ASSERT_TRUE(broker_->ok()) << broker_->error;
    ASSERT_TRUE(writer_.acquire(true, kT0));
  }
  bool write(std::uint8_t y, std::int64_t time, std::int64_t now) {
    const auto p = filled(kMode.width, kMode.height, y, 128);
    return writer_.write_frame(time, kMode.width, kMode.height, p.data(), 30, now);
  }
  // Reads and gives the delivered picture's first Y byte, or -1 for no picture.
  int read(std::int64_t now, std::int64_t limit = 500 * kMs) {
    return reader_.read_frame(true, dest_.data(), kMode, now, limit) ? dest_[0] : -1;
  }
  FrameSlot* slot(std::size_t i) { return ring_slot(writer_.view.data(), i); }

  std::unique_ptr<test::InProcessBroker> broker_;
  FrameWriterLease writer_;
  FrameReader reader_;
  std::vector<std::uint8_t> dest_ = std::vector<std::uint8_t>(64 * 32 * 3 / 2);
};

TEST_F(CameraReader, DeliversTheNewestPictureAndRepeatsItUntilTooOld) {
  EXPECT_EQ(read(kT0), -1);  // a fresh lease, nothing published
  ASSERT_TRUE(write(10, kT0, kT0));
  EXPECT_EQ(read(kT0 + 1), 10);
  const std::uint64_t offers = reader_.offer_reads, copies = reader_.copies;
  // Calls faster than the writer: the same picture again, no new copy, no socket traffic.
  EXPECT_EQ(read(kT0 + 2), 10);
  EXPECT_EQ(read(kT0 + 499 * kMs), 10);
  EXPECT_EQ(reader_.copies, copies);
  EXPECT_EQ(reader_.offer_reads, offers);
  EXPECT_EQ(read(kT0 + 500 * kMs), -1);  // L old: no picture
  // A newer picture is copied and delivered.
  ASSERT_TRUE(write(11, kT0 + 510 * kMs, kT0 + 510 * kMs));
  EXPECT_EQ(read(kT0 + 510 * kMs), 11);
  EXPECT_EQ(reader_.copies, copies + 1);
}

TEST_F(CameraReader, HeartbeatAndFreshnessLimits) {
  ASSERT_TRUE(write(10, kT0, kT0));
  EXPECT_EQ(read(kT0), 10);
  const std::uint64_t offers = reader_.offer_reads;
  // With the 300 ms limit a heartbeat 0.4 s old gives no picture, but the live shortcut spares the socket.
  EXPECT_EQ(read(kT0 + 400 * kMs, 300 * kMs), -1);
  EXPECT_EQ(reader_.offer_reads, offers);
  // A limit outside 1..500 ms is 500 ms: a 0.45 s old picture is still shown, 0.5 s is not.
  EXPECT_EQ(read(kT0 + 450 * kMs, 0), 10);
  EXPECT_EQ(read(kT0 + 450 * kMs, 900 * kMs), 10);
  // 0.6 s without a heartbeat: no picture, offers are asked for, at most every 250 ms while mapped.
  EXPECT_EQ(read(kT0 + 600 * kMs), -1);
  EXPECT_EQ(reader_.offer_reads, offers + 1);
  EXPECT_TRUE(reader_.view.valid());
  EXPECT_EQ(read(kT0 + 849 * kMs), -1);
  EXPECT_EQ(reader_.offer_reads, offers + 1);
  EXPECT_EQ(read(kT0 + 850 * kMs), -1);
  EXPECT_EQ(reader_.offer_reads, offers + 2);
  // A heartbeat from more than 0.5 s in the future is not a live writer.
  writer_.beat_idle(kT0 + 1500 * kMs);
  EXPECT_EQ(read(kT0 + 900 * kMs), -1);
}

TEST_F(CameraReader, FutureSlotsAndTheHighestUsableSequence) {
  // Sequences 2, 4, 6: 6 is delivered; when 6 lies in the future, 4 is, and 6 when its time comes.
  ASSERT_TRUE(write(2, kT0, kT0));
  ASSERT_TRUE(write(4, kT0 + 10 * kMs, kT0 + 10 * kMs));
  ASSERT_TRUE(write(6, kT0 + 200 * kMs, kT0 + 20 * kMs));
  EXPECT_EQ(read(kT0 + 20 * kMs), 4);
  EXPECT_EQ(read(kT0 + 199 * kMs), 4);
  EXPECT_EQ(read(kT0 + 200 * kMs), 6);
  // Nothing older than the last delivered picture is taken, whatever its sequence.
  ASSERT_TRUE(write(8, kT0 + 100 * kMs, kT0 + 210 * kMs));
  EXPECT_EQ(read(kT0 + 210 * kMs), 6);
}

TEST_F(CameraReader, ANewEpochStartsFromNothing) {
  ASSERT_TRUE(write(2, kT0 + 100 * kMs, kT0 + 100 * kMs));
  EXPECT_EQ(read(kT0 + 100 * kMs), 2);
  writer_.release();
  FrameWriterLease next;
  ASSERT_TRUE(next.acquire(true, kT0 + 110 * kMs));
  const auto p = filled(kMode.width, kMode.height, 9, 128);
  // Earlier than the last picture of the old epoch, still delivered.
  ASSERT_TRUE(next.write_frame(kT0 + 50 * kMs, kMode.width, kMode.height, p.data(), 30, kT0 + 110 * kMs));
  EXPECT_EQ(read(kT0 + 110 * kMs), 9);
}

TEST_F(CameraReader, SlotsThatFailTheirChecksAreNeverShown) {
  struct Case {
    const char* what;
    void (*spoil)(FrameSlot*);
  };
  const Case cases[] = {
      {"width 1921", [](FrameSlot* s) { s->width = 1921; }},
      {"odd height", [](FrameSlot* s) { s->height = 31; }},
      {"stride", [](FrameSlot* s) { s->y_stride = 66; }},
      {"uv stride", [](FrameSlot* s) { s->uv_stride = 62; }},
      {"fourcc 0", [](FrameSlot* s) { s->fourcc = 0; }},
      {"bytes", [](FrameSlot* s) { s->bytes = 0xFFFFFFFFu; }},
      {"odd sequence", [](FrameSlot* s) { s->sequence += 1; }},
      {"epoch", [](FrameSlot* s) { s->epoch += 1; }},
      {"time 0", [](FrameSlot* s) { s->frame_time_ns = 0; }},
      {"width 0", [](FrameSlot* s) { s->width = 0; s->y_stride = 0; s->uv_stride = 0; s->bytes = 0; }},
      {"negative width", [](FrameSlot* s) { s->width = 0xFFFFFFC0u; }},
  };
  std::int64_t now = kT0;
  for (const Case& c : cases) {
    FrameReader fresh;
    now += 1 * kMs;
    ASSERT_TRUE(writer_.acquire(true, now));
    writer_.retire_ring();
    ASSERT_TRUE(write(7, now, now));
    c.spoil(slot(0));
    EXPECT_FALSE(fresh.read_frame(true, dest_.data(), kMode, now, 500 * kMs)) << c.what;
  }
}

TEST_F(CameraReader, FollowsABrokerRestartAndCopesWithNoBroker) {
  ASSERT_TRUE(write(3, kT0, kT0));
  EXPECT_EQ(read(kT0), 3);
  const std::string old_guid = guid_text(reader_.session_guid);
  writer_.release();
  broker_.reset();
  broker_ = std::make_unique<test::InProcessBroker>();
  ASSERT_TRUE(broker_->ok());
  ASSERT_TRUE(writer_.acquire(true, kT0 + 250 * kMs));
  ASSERT_TRUE(write(5, kT0 + 250 * kMs, kT0 + 250 * kMs));
  // The old ring shows no writer (retired): the offer names the new GUID and the ring is mapped in this call.
  EXPECT_EQ(read(kT0 + 260 * kMs), 5);
  EXPECT_NE(guid_text(reader_.session_guid), old_guid);

  // No broker at all: no picture; offers every 33.3 ms; the mapping goes after 0.5 s without one.
  writer_.release();
  broker_.reset();
  FrameReader lonely;
  std::vector<std::uint8_t> d(dest_.size());
  std::int64_t now = kT0 + 1000 * kMs;
  EXPECT_FALSE(lonely.read_frame(true, d.data(), kMode, now, 0));
  EXPECT_EQ(lonely.offer_reads, 1u);
  EXPECT_FALSE(lonely.read_frame(true, d.data(), kMode, now + 33'333'332, 0));
  EXPECT_EQ(lonely.offer_reads, 1u);
  EXPECT_FALSE(lonely.read_frame(true, d.data(), kMode, now + 33'333'333, 0));
  EXPECT_EQ(lonely.offer_reads, 2u);
  EXPECT_FALSE(lonely.view.valid());
}

TEST(CameraReaderTorn, ARewrittenSlotNeverYieldsATornPicture) {
  test::own_session("ringt");
  test::InProcessBroker broker;
  ASSERT_TRUE(broker.ok());
  constexpr Mode mode{320, 180, 30};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> leased{false};
  std::thread w([&] {
    FrameWriterLease lease;
    // The broker answers one client at a time, and the reader asks it too: a writer that found it
    // busy tries again, as the receiver's camera output does.
    const std::int64_t lease_by = qpc_now_ns() + 30'000'000'000;
    while (!lease.acquire(true, qpc_now_ns())) {
      if (stop.load() || qpc_now_ns() > lease_by) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    leased.store(true);
    std::vector<std::uint8_t> a = filled(mode.width, mode.height, 40, 40), b = filled(mode.width, mode.height, 200, 200);
    for (std::uint64_t i = 0; !stop.load(); ++i) {
      const std::int64_t now = qpc_now_ns();
      lease.write_frame(now, mode.width, mode.height, (i % 2 ? a : b).data(), 30, now);
      written.fetch_add(1);
    }
  });
  FrameReader r;
  std::vector<std::uint8_t> d(static_cast<std::size_t>(mode.width) * mode.height * 3 / 2);
  int delivered = 0;
  // Until enough pictures went both ways, within a generous bound for a loaded machine.
  const std::int64_t give_up = qpc_now_ns() + 60'000'000'000;
  while ((delivered < 2000 || written.load() < 5000) && qpc_now_ns() < give_up) {
    if (!r.read_frame(true, d.data(), mode, qpc_now_ns(), 0)) continue;
    ++delivered;
    const std::uint8_t first = d[0];
    ASSERT_TRUE(first == 40 || first == 200);
    for (std::uint8_t v : d) ASSERT_EQ(v, first) << "torn picture after " << delivered;
  }
  stop.store(true);
  w.join();
  EXPECT_TRUE(leased.load());
  EXPECT_GT(delivered, 0);
}

TEST(CameraLetterbox, Geometries) {
  struct Case {
    int sw, sh, dw, dh, fw, fh, x0, y0;
  };
  const Case cases[] = {
      {1280, 720, 1920, 1080, 1920, 1080, 0, 0},  {1920, 1080, 1280, 720, 1280, 720, 0, 0},
      {1440, 1080, 1920, 1080, 1440, 1080, 240, 0}, {1920, 800, 1920, 1080, 1920, 800, 0, 140},
      {2, 2, 1280, 720, 720, 720, 280, 0},        {64, 32, 64, 32, 64, 32, 0, 0},
  };
  for (const Case& c : cases) {
    const auto src = filled(c.sw, c.sh, 200, 60);
    std::vector<std::uint8_t> d(static_cast<std::size_t>(c.dw) * c.dh * 3 / 2, 0);
    letterbox_nv12(src.data(), c.sw, c.sh, d.data(), Mode{c.dw, c.dh, 30});
    auto y = [&](int x, int row) { return d[static_cast<std::size_t>(row) * c.dw + x]; };
    auto uv = [&](int x, int row) { return d[static_cast<std::size_t>(c.dw) * c.dh + static_cast<std::size_t>(row) * c.dw + x]; };
    const std::string what = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " into " + std::to_string(c.dw) + "x" +
                             std::to_string(c.dh);
    EXPECT_EQ(y(c.x0, c.y0), 200) << what;
    EXPECT_EQ(y(c.x0 + c.fw - 1, c.y0 + c.fh - 1), 200) << what;
    EXPECT_EQ(uv(c.x0, c.y0 / 2), 60) << what;
    EXPECT_EQ(uv(c.x0 + c.fw - 1, c.y0 / 2 + c.fh / 2 - 1), 60) << what;
    if (c.x0 > 0) {
      EXPECT_EQ(y(c.x0 - 1, c.y0), 16) << what;
      EXPECT_EQ(y(c.x0 + c.fw, c.y0), 16) << what;
      EXPECT_EQ(uv(c.x0 - 1, c.y0 / 2), 128) << what;
    }
    if (c.y0 > 0) {
      EXPECT_EQ(y(c.x0, c.y0 - 1), 16) << what;
      EXPECT_EQ(y(c.x0, c.y0 + c.fh), 16) << what;
      EXPECT_EQ(uv(c.x0, c.y0 / 2 - 1), 128) << what;
    }
  }
  // Nearest neighbour: a 2x2 picture with four distinct lumas keeps its quadrants.
  const std::uint8_t quad[6] = {10, 20, 30, 40, 90, 91};
  std::vector<std::uint8_t> d(1280 * 720 * 3 / 2);
  letterbox_nv12(quad, 2, 2, d.data(), Mode{1280, 720, 30});
  EXPECT_EQ(d[280], 10);
  EXPECT_EQ(d[280 + 719], 20);
  EXPECT_EQ(d[719 * 1280 + 280], 30);
  EXPECT_EQ(d[719 * 1280 + 280 + 719], 40);
  EXPECT_EQ(d[1280 * 720 + 280], 90);
  EXPECT_EQ(d[1280 * 720 + 281], 91);
}

// The fit written out plainly, one sample per destination pixel: the fast paths must agree with it.
std::vector<std::uint8_t> plain_letterbox(const std::vector<std::uint8_t>& src, int sw, int sh, int dw, int dh) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(dw) * dh * 3 / 2);
  int fw, fh;
  if (sh * dw < sw * dh) {
    fw = dw;
    fh = std::max(2, (dw * sh / sw) / 2 * 2);
  } else {
    fh = dh;
    fw = std::max(2, (dh * sw / sh) / 2 * 2);
  }
  std::fill(d.begin(), d.begin() + dw * dh, 16);
  std::fill(d.begin() + dw * dh, d.end(), 128);
  const int x0 = (dw - fw) / 2 / 2 * 2, y0 = (dh - fh) / 2 / 2 * 2;
  const int step = static_cast<int>(static_cast<long long>(sw) * 65536 / fw);
  for (int i = 0; i < fh; ++i)
    for (int j = 0; j < fw; ++j) d[(y0 + i) * dw + x0 + j] = src[(i * sh / fh) * sw + ((j * step) >> 16)];
  for (int k = 0; k < fh / 2; ++k)
    for (int m = 0; m < fw / 2; ++m) {
      const int off = ((2 * m * step) >> 16) / 2 * 2;
      d[dw * dh + (y0 / 2 + k) * dw + x0 + 2 * m] = src[sw * sh + (k * sh / fh) * sw + off];
      d[dw * dh + (y0 / 2 + k) * dw + x0 + 2 * m + 1] = src[sw * sh + (k * sh / fh) * sw + off + 1];
    }
  return d;
}

TEST(CameraLetterbox, AgreesWithThePlainFit) {
  const int cases[][4] = {{1280, 720, 1920, 1080}, {1920, 1080, 1280, 720}, {1440, 1080, 1920, 1080},
                          {1920, 800, 1920, 1080},  {1366, 768, 1280, 720},   {640, 480, 1920, 1080},
                          {2, 2, 1280, 720},        {1920, 1080, 640, 360},   {1080, 1920, 1280, 720}};
  std::uint32_t seed = 12345;
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(c[0]) * c[1] * 3 / 2);
    for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::vector<std::uint8_t> d(static_cast<std::size_t>(c[2]) * c[3] * 3 / 2);
    letterbox_nv12(src.data(), c[0], c[1], d.data(), Mode{c[2], c[3], 30});
    EXPECT_TRUE(d == plain_letterbox(src, c[0], c[1], c[2], c[3])) << c[0] << "x" << c[1] << " into " << c[2] << "x" << c[3];
  }
}

}  // namespace
}  // namespace kvvc
