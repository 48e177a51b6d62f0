// Two processes on one feed block: a writer publishing as fast as its write orders allow, and this
// reader following the reader rules. Every picture and sound frame is derived from its counter, so
// an accepted torn or stale copy shows up byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/file.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/bridge/rx_stress_pattern.h"
#include "testing/child.h"

namespace kvbridge {
namespace {

namespace st = stress;

std::string writer_program() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/bridge/kv_rx_stress_writer";
}

struct SoundCheck {
  RxSoundCursor cursor;
  std::int64_t frames = 0, bad = 0, beyond_counter = 0;
};

void take_sound(const RxBlock* h, int track, SoundCheck& c, std::vector<float>& buf) {
  std::int64_t first = 0;
  const std::int64_t n = rx_read_sound(h, false, track, c.cursor, buf.data(), kRxMaxFramesPerRead, &first);
  if (n <= 0) return;
  const std::int64_t written = rx_load(track < 0 ? h->ring_written : h->track_written[track]);
  if (first + n > written) ++c.beyond_counter;
  for (std::int64_t i = 0; i < n; ++i) {
    if (buf[i * 2] != st::left_of(first + i, track) || buf[i * 2 + 1] != st::right_of(first + i, track)) ++c.bad;
  }
  c.frames += n;
}

TEST(FeedBlockStress, ReaderNeverAcceptsATornPictureOrReadsPastTheCounter) {
  const std::string name = "kvtest-" + std::to_string(kvos::current_process_id()) + "-stress";
  const std::int64_t pictures = 3000;
  const std::int64_t chunk = 400;
  kvos::remove_shared_object(rx_block_name(name, false));
  kvtest::Child writer({writer_program(), name, std::to_string(pictures), std::to_string(chunk)});
  ASSERT_EQ(writer.read_line().value_or("(none)"), "ready");
  RxMapping m;
  ASSERT_TRUE(open_rx_mapping(m, name, false, false));
  const RxBlock* h = m.header;

  RxPicture pic;
  std::int64_t accepted = 0, torn = 0, bad_pictures = 0, last = 0;
  SoundCheck game, app;
  std::vector<float> buf(kRxMaxFramesPerRead * 2);
  const std::int64_t total_frames = pictures * chunk;
  // The loop ends on what it has read, not on a count of turns: on a busy machine the writer may not
  // get a core for a long while after "ready", and a fast reader would spin through any fixed count.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    const RxPictureRead r = rx_read_picture(h, false, pic);
    if (r == RxPictureRead::ok && pic.counter != last) {
      last = pic.counter;
      ++accepted;
      bool good = pic.width == st::width_of(pic.counter) && pic.height == st::height_of(pic.counter) &&
                  pic.time_ns == pic.counter;
      for (std::size_t k = 0; good && k < pic.i420.size(); ++k) good = pic.i420[k] == st::byte_of(pic.counter, k);
      if (!good) ++bad_pictures;
    } else if (r == RxPictureRead::torn) {
      ++torn;
    } else if (r == RxPictureRead::bad_size) {
      ++bad_pictures;
    }
    take_sound(h, -1, game, buf);
    take_sound(h, 0, app, buf);
    if (last == pictures && game.cursor.pos == total_frames && app.cursor.pos == total_frames) {
      break;
    }
  }
  EXPECT_EQ(writer.read_line().value_or("(none)"), "done");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(bad_pictures, 0);
  EXPECT_EQ(game.bad + app.bad, 0);
  EXPECT_EQ(game.beyond_counter + app.beyond_counter, 0);
  EXPECT_GT(accepted, 10);
  EXPECT_GT(game.frames, 10000);
  EXPECT_EQ(last, pictures);
  EXPECT_EQ(game.cursor.pos, total_frames);
  std::printf("accepted %lld pictures, discarded %lld torn, %lld + %lld sound frames checked\n",
              static_cast<long long>(accepted), static_cast<long long>(torn), static_cast<long long>(game.frames),
              static_cast<long long>(app.frames));

  // The writer has gone: its block counts as left behind, and the next receiver starts afresh.
  EXPECT_FALSE(kvos::shared_object_live(rx_block_name(name, false)));
  RxMapping next;
  ASSERT_TRUE(open_rx_mapping(next, name, true, false));
  EXPECT_EQ(next.header->frame_counter, 0);
  EXPECT_EQ(rx_picture_slot(next.header, false, 0)[0], 0);
#ifdef _WIN32
  // Windows keeps a name while any view of its object is open: the next receiver makes that same
  // object afresh, and the old reader sees it start over.
  EXPECT_EQ(h->frame_counter, 0);
#else
  EXPECT_EQ(h->frame_counter, pictures);  // the old reader keeps its own mapping
#endif
  kvos::remove_shared_object(rx_block_name(name, false));
}

}  // namespace
}  // namespace kvbridge
