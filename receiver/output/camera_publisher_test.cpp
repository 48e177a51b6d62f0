// The game camera publisher on the test's own clock: the checks and fits of submit, the pacing,
// the queue bounds, the messages, and the worker against an in-process test-mode broker.
#include "receiver/output/camera_publisher.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "receiver/bridge/camera_ring.h"
#include "camera/ring/ring_test_support.h"

namespace kvoutput {
namespace {

// A start of 100 s leaves room for due times before it that are still positive.
constexpr std::int64_t kT0 = 100'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
// Must equal the whole-number period submit uses for 30 a second, or the tick edges below would be
// off.
constexpr std::int64_t kTick30 = 33'333'333;

// An I420 picture with planes of its own; the frame points into them.
struct Picture {
  // `pad` adds unused bytes to the end of each line, so a conversion that ignores the line size
  // reads wrong values.
  Picture(int w, int h, int pad = 0) : w(w), h(h) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    y.assign(static_cast<std::size_t>(w + pad) * h, 0);
    u.assign(static_cast<std::size_t>(cw + pad) * ch, 0);
    v.assign(static_cast<std::size_t>(cw + pad) * ch, 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[static_cast<std::size_t>(r) * (w + pad) + c] = static_cast<std::uint8_t>(r * 7 + c);
    for (int r = 0; r < ch; ++r)
      for (int c = 0; c < cw; ++c) {
        u[static_cast<std::size_t>(r) * (cw + pad) + c] = static_cast<std::uint8_t>(r + 3 * c);
        // Differs from the U pattern already at the first sample, 1 against 0, so swapped chroma
        // planes show up.
        v[static_cast<std::size_t>(r) * (cw + pad) + c] = static_cast<std::uint8_t>(5 * r + c + 1);
      }
    f.format = AV_PIX_FMT_YUV420P;
    f.width = w;
    f.height = h;
    // Points into this object's own vectors, so a copied Picture would still refer to the buffers
    // of the one it was copied from.
    f.data[0] = y.data();
    f.data[1] = u.data();
    f.data[2] = v.data();
    f.linesize[0] = w + pad;
    f.linesize[1] = f.linesize[2] = cw + pad;
    f.color_range = AVCOL_RANGE_MPEG;
    f.colorspace = AVCOL_SPC_BT709;
  }
  // Rows stored bottom-up: the frame starts at the last row and walks upwards.
  void flip() {
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? h : (h + 1) / 2;
      // Must come before the sign change: the step to the last row uses the positive line size.
      f.data[p] += static_cast<std::ptrdiff_t>(rows - 1) * f.linesize[p];
      f.linesize[p] = -f.linesize[p];
    }
  }
  int w, h;
  std::vector<std::uint8_t> y, u, v;
  AVFrame f{};
};

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker calls this from its own thread, which is why `now` is atomic.
    pub.clock = [this] { return now.load(); };
    pub.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    // Returned as a copy, so the caller can look through it while the worker adds lines.
    return lines;
  }
  template <class F>
  static bool wait_for(F&& done) {
    // The limit runs on real time, because the test's own clock moves only when a test moves it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::atomic<std::int64_t> now{kT0};
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: its destructor joins the worker, which still uses
  // the clock, the mutex and the lines above.
  CameraPublisher pub;
};

TEST(CameraFit, KeepsTheShapeInside1080p) {
  // 3840x2 and 2x2160 reach the minimum of 2, since the scaled side would be 1 and rounds down to
  // 0. 1922x1080 shows the rounding to even, and 1440x1440 a picture limited by its height.
  struct Case {
    int w, h, tw, th;
  } cases[] = {{3840, 2160, 1920, 1080}, {2560, 1080, 1920, 810}, {1440, 1440, 1080, 1080}, {1920, 1080, 1920, 1080},
               {3840, 2, 1920, 2},       {2, 2160, 2, 1080},      {1280, 720, 1280, 720},   {1922, 1080, 1920, 1078}};
  for (const Case& c : cases) {
    int tw = 0, th = 0;
    camera_fit(c.w, c.h, tw, th);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

TEST_F(Publisher, SubmitChecksInOrder) {
  struct Case {
    const char* what;
    // Spoils one property of a good 64x32 picture. A size changed here has no matching buffer,
    // which is fine because submit refuses it before it reads a plane.
    void (*change)(Picture&);
    std::int64_t due;
    int reason;  // -1: queued
    // The raw frame value for format, range and colorspace; 0 for the other reasons.
    std::uint32_t error;
  } cases[] = {
      {"plain", [](Picture&) {}, kT0, -1, 0},
      {"yuvj420p", [](Picture& p) { p.f.format = AV_PIX_FMT_YUVJ420P; }, kT0, publish_reason::format, AV_PIX_FMT_YUVJ420P},
      {"nv12", [](Picture& p) { p.f.format = AV_PIX_FMT_NV12; }, kT0, publish_reason::format, AV_PIX_FMT_NV12},
      {"10-bit", [](Picture& p) { p.f.format = AV_PIX_FMT_YUV420P10LE; }, kT0, publish_reason::format, AV_PIX_FMT_YUV420P10LE},
      {"odd width", [](Picture& p) { p.f.width = 63; }, kT0, publish_reason::size, 0},
      {"odd height", [](Picture& p) { p.f.height = 31; }, kT0, publish_reason::size, 0},
      {"too wide", [](Picture& p) { p.f.width = 3842; }, kT0, publish_reason::size, 0},
      {"too small", [](Picture& p) { p.f.height = 0; }, kT0, publish_reason::size, 0},
      {"full range", [](Picture& p) { p.f.color_range = AVCOL_RANGE_JPEG; }, kT0, publish_reason::range, AVCOL_RANGE_JPEG},
      {"unspecified range", [](Picture& p) { p.f.color_range = AVCOL_RANGE_UNSPECIFIED; }, kT0, -1, 0},
      {"bt601", [](Picture& p) { p.f.colorspace = AVCOL_SPC_SMPTE170M; }, kT0, publish_reason::colorspace, AVCOL_SPC_SMPTE170M},
      {"unspecified matrix", [](Picture& p) { p.f.colorspace = AVCOL_SPC_UNSPECIFIED; }, kT0, -1, 0},
      {"due 0", [](Picture&) {}, 0, publish_reason::due_past, 0},
      {"due 0 beats a missing plane", [](Picture& p) { p.f.data[1] = nullptr; }, 0, publish_reason::due_past, 0},
      {"missing plane", [](Picture& p) { p.f.data[2] = nullptr; }, kT0, publish_reason::planes, 0},
      {"short luma line", [](Picture& p) { p.f.linesize[0] = 63; }, kT0, publish_reason::planes, 0},
      {"short chroma line", [](Picture& p) { p.f.linesize[1] = 31; }, kT0, publish_reason::planes, 0},
      {"negative line sizes", [](Picture& p) { p.flip(); }, kT0, -1, 0},
      {"due half a second ago", [](Picture&) {}, kT0 - 500 * kMs, -1, 0},
      {"due further back", [](Picture&) {}, kT0 - 500 * kMs - 1, publish_reason::due_past, 0},
      {"due far past", [](Picture&) {}, 1, publish_reason::due_past, 0},
      {"due in exactly 9 s", [](Picture&) {}, kT0 + 9'000'000'000, -1, 0},
      {"due 9 s and 1 ns ahead", [](Picture&) {}, kT0 + 9'000'000'001, publish_reason::due_future, 0},
  };
  for (const Case& c : cases) {
    // A new publisher for each case, so an earlier tick, count or last reason cannot affect the
    // next one.
    CameraPublisher p;
    p.clock = [] { return kT0; };
    Picture pic(64, 32);
    c.change(pic);
    const bool ok = p.submit(&pic.f, c.due, 30);
    EXPECT_EQ(ok, c.reason < 0) << c.what;
    // A queued picture leaves the starting value -1, the same number the table uses for "queued".
    EXPECT_EQ(p.last_reason.load(), c.reason) << c.what;
    EXPECT_EQ(p.last_error.load(), c.error) << c.what;
    EXPECT_EQ(p.queued_pictures(), c.reason < 0 ? 1u : 0u) << c.what;
    if (c.reason >= 0) {
      EXPECT_EQ(p.rejects[static_cast<std::size_t>(c.reason)].load(), 1u) << c.what;
    }
  }
}

TEST_F(Publisher, ConvertsToNv12NearestNeighbour) {
  // Same size: rows copied, chroma interleaved.
  Picture same(64, 32, 16);
  // The lines are 80 and 48 bytes long for 64 and 32 visible samples, so the packed result must
  // have lost the padding.
  ASSERT_TRUE(pub.submit(&same.f, kT0, 30));
  QueuedPicture q = pub.queued_front();
  ASSERT_EQ(q.width, 64);
  ASSERT_EQ(q.nv12.size(), 64u * 32 * 3 / 2);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 64; ++c) ASSERT_EQ(q.nv12[r * 64 + c], same.y[r * 80 + c]) << r << "," << c;
  for (int r = 0; r < 16; ++r)
    for (int k = 0; k < 32; ++k) {
      // U comes first in each pair, and a chroma row takes as many bytes as a luma row because it
      // holds both planes.
      ASSERT_EQ(q.nv12[64 * 32 + r * 64 + 2 * k], same.u[r * 48 + k]);
      ASSERT_EQ(q.nv12[64 * 32 + r * 64 + 2 * k + 1], same.v[r * 48 + k]);
    }

  // Bottom-up rows give the same picture.
  CameraPublisher flipped_pub;
  flipped_pub.clock = [] { return kT0; };
  Picture flipped(64, 32);
  flipped.flip();
  ASSERT_TRUE(flipped_pub.submit(&flipped.f, kT0, 30));
  const QueuedPicture fq = flipped_pub.queued_front();
  // The stored last row begins with 31 * 7 = 217 and the stored first row with 0, so this tells
  // the two directions apart.
  EXPECT_EQ(fq.nv12[0], flipped.y[31 * 64]) << "the frame's first row is the stored last one";

  // Scaled: 3840x2160 into 1920x1080, every second column and row.
  CameraPublisher big_pub;
  big_pub.clock = [] { return kT0; };
  Picture big(3840, 2160);
  // The fit is exactly 2 to 1, so each expected source position is twice the target one; a rate of
  // 60 is passed to see it kept in the queue.
  ASSERT_TRUE(big_pub.submit(&big.f, kT0, 60));
  const QueuedPicture bq = big_pub.queued_front();
  ASSERT_EQ(bq.width, 1920);
  ASSERT_EQ(bq.height, 1080);
  EXPECT_EQ(bq.rate, 60);
  // The first and last rows and columns are included to catch a step that drifts or runs past the
  // edge: target column 1919 reads 3838.
  for (int r : {0, 1, 539, 1079})
    for (int c : {0, 1, 957, 1919}) EXPECT_EQ(bq.nv12[r * 1920 + c], big.y[(2 * r) * 3840 + 2 * c]) << r << "," << c;
  const std::size_t uv = 1920u * 1080;
  for (int r : {0, 269, 539})
    for (int k : {0, 480, 959}) {
      // The source chroma plane is 1920x1080 and the target one 960x540, so row 539 and pair 959
      // read row 1078 and column 1918.
      EXPECT_EQ(bq.nv12[uv + r * 1920 + 2 * k], big.u[(2 * r) * 1920 + 2 * k]);
      EXPECT_EQ(bq.nv12[uv + r * 1920 + 2 * k + 1], big.v[(2 * r) * 1920 + 2 * k]);
    }
}

TEST_F(Publisher, OnePicturePerTick) {
  Picture pic(64, 32);
  // Rounds down to the start of tick 3000, which is 99,999,999,000 ns, so that one nanosecond
  // either way has a known effect.
  const std::int64_t tick_start = (kT0 / kTick30) * kTick30;
  EXPECT_TRUE(pub.submit(&pic.f, tick_start, 30));
  // The last nanosecond of tick 3000.
  EXPECT_TRUE(pub.submit(&pic.f, tick_start + kTick30 - 1, 30)) << "same tick: left out, not refused";
  EXPECT_EQ(pub.queued_pictures(), 1u);
  EXPECT_TRUE(pub.submit(&pic.f, tick_start - 1, 30)) << "an earlier tick is left out too";
  EXPECT_EQ(pub.queued_pictures(), 1u);
  // The first nanosecond of tick 3001, so it is queued.
  EXPECT_TRUE(pub.submit(&pic.f, tick_start + kTick30, 30));
  EXPECT_EQ(pub.queued_pictures(), 2u);
  // 60 a second: a new class starts its ticks afresh, and the ticks are halved.
  EXPECT_TRUE(pub.submit(&pic.f, tick_start + kTick30 + 1, 60));
  EXPECT_EQ(pub.queued_pictures(), 3u);
  // This due time and the one before both lie in tick 6002 at 60 a second, so only the first is
  // queued.
  EXPECT_TRUE(pub.submit(&pic.f, tick_start + kTick30 + 2, 60));
  EXPECT_EQ(pub.queued_pictures(), 3u);
  // A reset lets the next picture in whatever its tick; the queue is emptied.
  pub.reset();
  EXPECT_EQ(pub.queued_pictures(), 0u);
  EXPECT_EQ(pub.queued_bytes_now(), 0u);
  // The same due time was left out a moment ago; the reset alone makes it acceptable.
  EXPECT_TRUE(pub.submit(&pic.f, tick_start + kTick30 + 2, 60));
  EXPECT_EQ(pub.queued_pictures(), 1u);
  EXPECT_EQ(pub.queued_bytes_now(), 64u * 32 * 3 / 2);
  // Pictures left out by the pacing are not refusals, so no reason may have counted them.
  for (auto& r : pub.rejects) EXPECT_EQ(r.load(), 0u);
}

TEST_F(Publisher, QueueHolds270Pictures) {
  Picture pic(64, 32);
  // 60 a second, so that 271 ticks stay within the 9 s ahead a picture may be due.
  constexpr std::int64_t tick60 = 16'666'666;
  // Each step is one tick, so the pacing leaves nothing out. At 3,072 bytes a picture the byte
  // limit is far away, and the picture limit is the one reached.
  for (int i = 0; i < 270; ++i) ASSERT_TRUE(pub.submit(&pic.f, kT0 + (i + 1) * tick60, 60)) << i;
  EXPECT_EQ(pub.queued_pictures(), 270u);
  // Due about 4.5 s ahead, well inside the window, so queue_full is the only reason left to refuse
  // it.
  EXPECT_FALSE(pub.submit(&pic.f, kT0 + 271 * tick60, 60));
  EXPECT_EQ(pub.rejects[publish_reason::queue_full].load(), 1u);
  // One refusal so far, so its line appears at once with x1.
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "Korvanel Game camera: picture not published (queue_full) x1, error 0, total 1");
}

TEST_F(Publisher, QueueHolds256MiB) {
  // 3840x2160 fits into 1920x1080: 3,110,400 bytes each, so 86 fit and the 87th does not.
  Picture pic(3840, 2160);
  // Counts up to the first refusal. 87 ticks are about 2.9 s and 87 pictures are below 270, so
  // neither the time window nor the picture limit ends the loop.
  int queued = 0;
  while (pub.submit(&pic.f, kT0 + (queued + 1) * kTick30, 30)) ++queued;
  EXPECT_EQ(queued, static_cast<int>(k_publish_queue_bytes / 3'110'400));
  // Confirms that the loop ended on the queue limit and not on another check.
  EXPECT_EQ(pub.last_reason.load(), publish_reason::queue_full);
}

TEST_F(Publisher, OneLinePerReasonPer10Seconds) {
  // The first call writes its line; the other two are only counted.
  for (int i = 0; i < 3; ++i) pub.camera_publish_message(publish_reason::not_connected, 0);
  pub.camera_publish_message(publish_reason::pipe_open, 2);
  // One nanosecond short of the interval, so the next call must still be held back.
  now += 10'000'000'000 - 1;
  pub.camera_publish_message(publish_reason::not_connected, 0);
  now += 1;
  // The interval is now complete. The line says x4 for the three calls held back and this one, and
  // total 5 with the very first.
  pub.camera_publish_message(publish_reason::not_connected, 0);
  // Each reason has its own interval and count: no pipe_open call was held back, so this line says
  // x1.
  pub.camera_publish_message(publish_reason::pipe_open, 2);
  const std::vector<std::string> want = {
      "Korvanel Game camera: picture not published (not_connected) x1, error 0, total 1",
      "Korvanel Game camera: picture not published (pipe_open) x1, error 2, total 1",
      "Korvanel Game camera: picture not published (not_connected) x4, error 0, total 5",
      "Korvanel Game camera: picture not published (pipe_open) x1, error 2, total 2",
  };
  EXPECT_EQ(logged(), want);
  EXPECT_EQ(pub.last_reason.load(), publish_reason::pipe_open);
  EXPECT_EQ(pub.last_error.load(), 2u);
  // Without a sink nothing is written, the counts still go up.
  CameraPublisher quiet;
  // The false is the fixed return value, which lets submit return the call directly; it does not
  // mean that counting failed.
  EXPECT_FALSE(quiet.camera_publish_message(publish_reason::size, 0));
  EXPECT_EQ(quiet.rejects[publish_reason::size].load(), 1u);
}

TEST(PublisherNames, StatusJsonAndNames) {
  CameraPublisher p;
  EXPECT_EQ(p.camera_status_json(),
            "{\"format\":0,\"size\":0,\"range\":0,\"colorspace\":0,\"planes\":0,\"due_past\":0,\"due_future\":0,"
            "\"queue_full\":0,\"pipe_open\":0,\"pipe_owner\":0,\"pipe_reply\":0,\"mutex_open\":0,\"mutex_owner\":0,"
            "\"mutex_busy\":0,\"map_open\":0,\"not_connected\":0,\"publish_failed\":0}");
  EXPECT_STREQ(publish_failure_name(-1), "");
  EXPECT_STREQ(publish_failure_name(17), "unknown");
  EXPECT_STREQ(publish_failure_name(-2), "unknown");
  EXPECT_STREQ(publish_failure_name(16), "publish_failed");
  // A search that may match only at position 0, so this tests how the report begins.
  EXPECT_EQ(p.stop_report().rfind("Camera frames published: 0 (not published: {\"format\":0,", 0), 0u);
  // Before a failure the last reason is -1, whose name is empty; the report has to say "none"
  // instead.
  EXPECT_NE(p.stop_report().find("}, last none error 0)"), std::string::npos);
  p.camera_publish_message(publish_reason::map_open, 7);
  EXPECT_NE(p.stop_report().find("\"map_open\":1,"), std::string::npos);
  EXPECT_NE(p.stop_report().find("}, last map_open error 7)"), std::string::npos);
}

// --- the worker and the ring ---

class PublisherRing : public Publisher {
 protected:
  void SetUp() override {
    // Sets the test clock and the log sink; an override that left this out would run the worker on
    // the real clock.
    Publisher::SetUp();
    kvvc::test::own_session("pubring");
  }
  // A failed ASSERT in here ends only this helper; the calling test goes on.
  void start_broker() {
    broker = std::make_unique<kvvc::test::InProcessBroker>();
    ASSERT_TRUE(broker->ok()) << broker->error;
  }
  // Needs start_broker first, since `broker` is null until then.
  kvvc::RingHeader* header() { return kvvc::ring_header(broker->ring()); }
  // The slot holding the newest picture.
  const kvvc::FrameSlot* newest() {
    const kvvc::FrameSlot* best = nullptr;
    for (std::size_t i = 0; i < 3; ++i) {
      const kvvc::FrameSlot* s = kvvc::ring_slot(broker->ring(), i);
      // Compares sequence numbers, not frame times; while the slots are equal the first one is
      // kept.
      if (!best || kvvc::ring_load(s->sequence) > kvvc::ring_load(best->sequence)) best = s;
    }
    return best;
  }
  std::unique_ptr<kvvc::test::InProcessBroker> broker;
};

TEST_F(PublisherRing, WritesOnlyTheNewestDuePicture) {
  start_broker();
  Picture pic(64, 32);
  // Due 300, 200 and 100 ms ago, all within the half second allowed. They are queued before the
  // worker starts, so it finds them together.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pub.submit(&pic.f, kT0 - (3 - i) * 100 * kMs, 30));
  ASSERT_TRUE(pub.submit(&pic.f, kT0 + 5 * kTick30, 30)) << "one not yet due";
  ASSERT_TRUE(pub.start(true, false));
  ASSERT_TRUE(wait_for([&] { return pub.published.load() == 1; }));
  // Only the later picture may remain: the two skipped ones and the written one have left the
  // queue.
  ASSERT_TRUE(wait_for([&] { return pub.queued_pictures() == 1; }));
  // The slot carries the due time of the picture, not the time it was written.
  EXPECT_EQ(newest()->frame_time_ns, kT0 - 100 * kMs);
  EXPECT_EQ(newest()->width, 64u);
  EXPECT_EQ(header()->rate_class, 30);
  // The last one goes out when its time comes.
  now += 5 * kTick30;
  ASSERT_TRUE(wait_for([&] { return pub.published.load() == 2; }));
  EXPECT_EQ(newest()->frame_time_ns, kT0 + 5 * kTick30);
  // The skipped pictures were accepted and then overtaken, which counts under no reason.
  for (auto& r : pub.rejects) EXPECT_EQ(r.load(), 0u);
  // Publishing never beats idle: the heartbeat stays at the last write.
  const std::int64_t beat = header()->heartbeat_ns;
  now += 300 * kMs;
  EXPECT_EQ(header()->rate_class, 30);
  EXPECT_EQ(header()->heartbeat_ns, beat);
  // Joins the worker, so the lease has been released when the header is read below.
  pub.stop();
  EXPECT_EQ(header()->heartbeat_ns, 0);
  EXPECT_EQ(header()->rate_class, 0);
}

TEST_F(PublisherRing, ResetMovesTheEpochBeforeTheNextPicture) {
  start_broker();
  ASSERT_TRUE(pub.start(true, false));
  Picture pic(64, 32);
  const std::int64_t tick_start = (kT0 / kTick30) * kTick30;
  // Due one microsecond before kT0, so the worker can write it without the clock being moved.
  ASSERT_TRUE(pub.submit(&pic.f, tick_start, 30));
  ASSERT_TRUE(wait_for([&] { return pub.published.load() == 1; }));
  // Read only after the first write was counted, so the slot really holds that picture's epoch.
  const std::int64_t epoch = newest()->epoch;
  pub.reset();
  ASSERT_TRUE(pub.submit(&pic.f, tick_start + 1, 30)) << "same tick after a reset";
  ASSERT_TRUE(wait_for([&] { return pub.published.load() == 2; }));
  // The worker retires the ring before it writes the next picture, so the new slot must carry a
  // later epoch than the old one.
  EXPECT_GT(newest()->epoch, epoch);
  EXPECT_EQ(newest()->epoch, header()->epoch);
}

TEST_F(PublisherRing, WithoutBrokerCountsNotConnectedAndPipeOpen) {
  ASSERT_TRUE(pub.start(true, false));
  Picture pic(64, 32);
  // The failed attempt is counted before a picture exists. The clock stands still, so the count
  // can be expected to be exactly one.
  ASSERT_TRUE(wait_for([&] { return pub.rejects[publish_reason::pipe_open].load() == 1; }));
  for (int i = 0; i < 5; ++i) {
    // Due at this very moment, so the worker takes it at once and finds no lease.
    ASSERT_TRUE(pub.submit(&pic.f, now.load(), 30));
    // Waits for each picture before the clock moves, so two of them are never due together and one
    // cannot overtake the other.
    ASSERT_TRUE(wait_for([&] { return pub.rejects[publish_reason::not_connected].load() == static_cast<unsigned>(i + 1); }));
    now += kTick30 + 1;  // a new tick, and a new lease attempt
    // At least, not exactly: the test does not fix how many attempts the worker makes.
    ASSERT_TRUE(wait_for([&] { return pub.rejects[publish_reason::pipe_open].load() >= static_cast<unsigned>(i + 2); }));
  }
  EXPECT_EQ(pub.published.load(), 0u);
  std::vector<std::string> pipe, connect;
  for (const std::string& l : logged()) {
    if (l.find("(pipe_open)") != std::string::npos) pipe.push_back(l);
    if (l.find("(not_connected)") != std::string::npos) connect.push_back(l);
  }
  // The clock moves by about 167 ms in all, so the failures after the first stay inside the
  // interval of 10 s.
  EXPECT_EQ(pipe.size(), 1u) << "one line per 10 s";
  EXPECT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0], "Korvanel Game camera: picture not published (not_connected) x1, error 0, total 1");
}

TEST_F(PublisherRing, BeaconBeatsIdleAndStopClearsTheRing) {
  start_broker();
  ASSERT_TRUE(pub.start(true, true));
  // The beat carries the publisher's clock, so it can be compared with the exact test time.
  ASSERT_TRUE(wait_for([&] { return header()->heartbeat_ns == kT0; }));
  EXPECT_EQ(header()->rate_class, -1);
  Picture pic(64, 32);
  // Beacon mode does not change submit: the picture passes the checks and is queued, and the
  // worker throws it away.
  EXPECT_TRUE(pub.submit(&pic.f, kT0, 30));
  now += 100 * kMs;
  ASSERT_TRUE(wait_for([&] { return header()->heartbeat_ns == kT0 + 100 * kMs; }));
  now += 100 * kMs;
  // A second step shows that the beats go on and follow the clock.
  ASSERT_TRUE(wait_for([&] { return header()->heartbeat_ns == kT0 + 200 * kMs; }));
  EXPECT_EQ(header()->rate_class, -1);
  EXPECT_EQ(pub.published.load(), 0u);
  // Sequence 0 in all three slots shows that the submitted picture was not written anywhere.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(kvvc::ring_slot(broker->ring(), i)->sequence, 0);
  pub.stop();
  EXPECT_EQ(header()->heartbeat_ns, 0);
  // 0 after the release is distinct from the -1 of an idle writer and the 30 of one that
  // publishes.
  EXPECT_EQ(header()->rate_class, 0);
}

}  // namespace
}  // namespace kvoutput
