// The preview from OBS's preview block (written here as the plug-in would) and from the receiver's
// own feed block, and how the reply is shared between askers.
#include "receiver/app/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/jpeg.h"
#include "testing/request_channel_fixture.h"

namespace kvrx {
namespace {

// A picture with some detail: a luma ramp across, chroma ramps down.
std::vector<std::uint8_t> i420_ramp(int w, int h) {
  // Expects even sizes: with an odd one these halves would be smaller than the rounded-up planes
  // that the scaler reads.
  const int cw = w / 2, ch = h / 2;
  // One full luma plane, then U and V of a quarter each: 1280x720 takes 921600 + 2 * 230400 bytes.
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h + 2u * cw * ch);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(16 + x * 219 / w);
  std::uint8_t* u = p.data() + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(cw) * ch;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // U climbs from 64 to 191 while V falls from 192 to 65, so swapped chroma planes would
      // change the colours.
      u[static_cast<std::size_t>(y) * cw + x] = static_cast<std::uint8_t>(64 + y * 128 / ch);
      v[static_cast<std::size_t>(y) * cw + x] = static_cast<std::uint8_t>(192 - y * 128 / ch);
    }
  return p;
}

// Finds a member by its quoted name and returns its value without quotes, or "" when it is absent.
// It handles no escapes, which is enough for the flat replies compared here.
std::string member(const std::string& reply, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size();
  if (reply[from] == '"') return reply.substr(from + 1, reply.find('"', from + 1) - from - 1);
  return reply.substr(from, reply.find_first_of(",}", from) - from);
}

// Everything of the reply but its picture.
std::string head(const std::string& reply) {
  // Cuts just before the jpeg member and closes the object again, so the rest can be compared as
  // fixed text. A reply without a picture comes back whole.
  const std::size_t at = reply.find(",\"jpeg\":");
  return at == std::string::npos ? reply : reply.substr(0, at) + "}";
}

// The reply cache and the receiver state live as long as the process, so each test has to start
// and end with both reset. The feed block comes from the base fixture; the OBS block is made only
// by the tests that need it.
class Preview : public kvtest::RequestChannelFixture {
 protected:
  void SetUp() override {
    RequestChannelFixture::SetUp();
    // A name of its own keeps a real OBS block, or that of another test, from answering first.
    block_names().thumb = "Local\\" + kvtest::unique_test_name("KvThumb");
    kvos::remove_shared_object(block_names().thumb);
    preview_forget();
  }
  void TearDown() override {
    // The mapping is let go before its name is removed and the base fixture is torn down.
    thumb.reset();
    kvos::remove_shared_object(block_names().thumb);
    set_feed(0, false);
    preview_forget();
    RequestChannelFixture::TearDown();
  }
  static void set_feed(std::int32_t feed_state, bool sound_only) {
    // The same mutex under which the preview reads these two fields.
    std::lock_guard<std::mutex> l(state().mutex);
    state().feed_state = feed_state;
    state().sound_only = sound_only;
  }
  void feed_picture(int w, int h) {
    const std::vector<std::uint8_t> p = i420_ramp(w, h);
    // ASSERT in a helper leaves only the helper; the test goes on with its failure recorded.
    ASSERT_TRUE(kvbridge::rx_write_picture(rx.header, false, p.data(), w, h,
                                           static_cast<std::int64_t>(kvos::system_clock().mono_ns()), 0, 60, 1));
  }
  kvbridge::ThumbBlock* make_thumb() {
    // Refuses a name that is still live, in which case the caller gets null.
    thumb = kvos::SharedMapping::create(block_names().thumb, kvbridge::kThumbBlockSize,
                                        kvos::SharedMapping::IfLive::refuse);
    return thumb ? static_cast<kvbridge::ThumbBlock*>(thumb.data()) : nullptr;
  }
  // A program picture of w x h in one colour, `age_ns` old.
  bool program_picture(std::uint32_t w, std::uint32_t h, std::int64_t age_ns) {
    // Later calls write into the same block, so a test can change single fields between two
    // pictures.
    kvbridge::ThumbBlock* b = thumb ? static_cast<kvbridge::ThumbBlock*>(thumb.data()) : make_thumb();
    if (!b) return false;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      // Bytes in the order B, G, R, A.
      bgra[i] = 200;
      bgra[i + 1] = 100;
      bgra[i + 2] = 50;
      bgra[i + 3] = 255;
    }
    // The age is taken off in signed arithmetic, and the result is the time at which the picture
    // claims to have been written.
    return kvbridge::thumb_write(*b, bgra.data(), w, h,
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(kvos::system_clock().mono_ns()) - age_ns));
  }
  static std::string fresh_preview() {
    // Without this a test that changes the state twice within 0.9 s would see its first reply
    // again.
    preview_forget();
    return preview_thumbnail();
  }

  kvos::SharedMapping thumb;
};

TEST_F(Preview, FeedPicturesBecome320x180JpegsOfTheScaledPicture) {
  set_feed(1, false);
  // All three are 16:9, so each must come out as 320x180.
  for (const auto& size : {std::pair{1920, 1080}, std::pair{1280, 720}, std::pair{3840, 2160}}) {
    SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
    feed_picture(size.first, size.second);
    const std::string reply = fresh_preview();
    EXPECT_EQ(head(reply), R"({"t":"preview","src":"feed","w":320,"h":180})");
    std::string text;
    ASSERT_TRUE(kvcore::base64_decode_str(member(reply, "jpeg"), text));
    const std::vector<std::uint8_t> jpeg(text.begin(), text.end());
    EXPECT_LE(jpeg.size(), kPreviewJpegMax);
    // Decodes the JPEG and compares it with a direct scale of the same source, which separates
    // JPEG loss from errors in choosing the picture.
    kvcore::DecodedImage decoded;
    std::uint32_t w = 0, h = 0;
    const std::uint8_t black[3] = {0, 0, 0};
    ASSERT_TRUE(kvcore::wic_decode_image(jpeg.data(), jpeg.size(), 4096, 4096, false, black, decoded, w, h));
    ASSERT_EQ(w, 320u);
    ASSERT_EQ(h, 180u);
    const std::vector<std::uint8_t> source = i420_ramp(size.first, size.second);
    std::vector<std::uint8_t> bgr;
    int sw = 0, sh = 0;
    ASSERT_TRUE(preview_scale_i420(source.data(), size.first, size.second, bgr, sw, sh));
    double error = 0;
    // The decoded picture has four bytes a pixel and the scaled one three, hence the two strides.
    for (std::size_t i = 0; i < 320u * 180u; ++i)
      for (int c = 0; c < 3; ++c) error += std::abs(int(decoded.pixels[i * 4 + c]) - int(bgr[i * 3 + c]));
    // A mean difference below 4 levels in 255 leaves room for JPEG loss, but not for wrong colours
    // or a shifted picture.
    EXPECT_LT(error / (320.0 * 180 * 3), 4.0);
  }
}

TEST_F(Preview, FeedStatesAndSoundOnly) {
  // Written once and valid throughout, so every "none" below comes from the state and not from a
  // missing picture.
  feed_picture(1280, 720);
  const struct {
    std::int32_t feed_state;
    bool sound_only;
    const char* head;
  } cases[] = {
      {1, false, R"({"t":"preview","src":"feed","w":320,"h":180})"},
      {2, false, R"({"t":"preview","src":"brb","w":320,"h":180})"},
      {1, true, R"({"t":"preview","src":"none","sound_only":1})"},
      {2, true, R"({"t":"preview","src":"none","sound_only":1})"},
      {0, false, R"({"t":"preview","src":"none"})"},
      {0, true, R"({"t":"preview","src":"none"})"},
  };
  // sound_only is reported only while there is a feed: in state 0 the reply is the plain "none",
  // even with the flag set.
  for (const auto& c : cases) {
    set_feed(c.feed_state, c.sound_only);
    EXPECT_EQ(head(fresh_preview()), c.head) << c.feed_state << " " << c.sound_only;
  }
  // Without a feed block the reply is "none", although the state says that a feed is live.
  channel().main_block = nullptr;
  set_feed(1, false);
  EXPECT_EQ(fresh_preview(), R"({"t":"preview","src":"none"})");
}

TEST_F(Preview, ObsProgramPictureWhenFreshElseTheFeed) {
  feed_picture(1920, 1080);
  set_feed(1, false);
  const char kFeed[] = R"({"t":"preview","src":"feed","w":320,"h":180})";
  // The program picture wins over a usable feed picture and keeps its 480x270, since only feed
  // pictures are scaled.
  ASSERT_TRUE(program_picture(480, 270, 0));
  EXPECT_EQ(head(fresh_preview()), R"({"t":"preview","src":"program","brb":0,"w":480,"h":270})");
  // The feed state doesn't change the source here, only `brb`, which is 1 in state 2.
  set_feed(2, false);
  EXPECT_EQ(head(fresh_preview()), R"({"t":"preview","src":"program","brb":1,"w":480,"h":270})");
  set_feed(1, false);
  // Three seconds old, past the limit of two, so the feed takes over again.
  ASSERT_TRUE(program_picture(320, 180, 3'000'000'000));
  EXPECT_EQ(head(fresh_preview()), kFeed) << "older than 2 s";
  ASSERT_TRUE(program_picture(320, 180, 0));
  auto* b = static_cast<kvbridge::ThumbBlock*>(thumb.data());
  // Changed in place after a valid write: one column past the 480 accepted above is enough to
  // refuse the picture.
  b->width = 481;
  EXPECT_EQ(head(fresh_preview()), kFeed) << "width 481";
  ASSERT_TRUE(program_picture(320, 180, 0));
  // An odd `seq` marks a write in progress, so the reader gives up and the feed answers.
  b->seq |= 1u;
  EXPECT_EQ(head(fresh_preview()), kFeed) << "a writer that never finishes";
  // Makes `seq` even again, for example 5 to 6, before the next regular write.
  b->seq += 1;
  ASSERT_TRUE(program_picture(320, 180, 0));
  EXPECT_EQ(head(fresh_preview()), R"({"t":"preview","src":"program","brb":0,"w":320,"h":180})");
}

#ifndef _WIN32
// Windows' named mappings carry their owner in a security descriptor, which the platform's own
// owner tests check; here a file of the block is given to another user.
TEST_F(Preview, AProgramBlockOfAnotherUserIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  feed_picture(1280, 720);
  set_feed(1, false);
  ASSERT_TRUE(program_picture(320, 180, 0));
  // Shows first that the block is accepted, so that the switch to the feed below can only come
  // from the new owner.
  EXPECT_EQ(member(fresh_preview(), "src"), "program");
  const std::string file = kvos::object_name(block_names().thumb);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(head(fresh_preview()), R"({"t":"preview","src":"feed","w":320,"h":180})");
  // Gives the file back before TearDown removes the block.
  ASSERT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
}
#endif

TEST_F(Preview, AskersWithin0_9sShareOneReply) {
  feed_picture(1280, 720);
  set_feed(1, false);
  const std::string first = fresh_preview();
  // Both the picture and the state change, yet the second asker must get the first reply byte for
  // byte. This one call goes around fresh_preview, which would drop the cache.
  feed_picture(1920, 1080);
  set_feed(2, false);
  EXPECT_EQ(preview_thumbnail(), first);
}

// Each case is a 2x2 picture in one colour. For red, luma is 1.164 * 47 = 54.7, u is -26 and v is
// 112: blue comes to -0.2 and is clamped to 0, green to 0.55 and rounds to 1, red to 255.5 and is
// clamped to 255.
TEST(PreviewScale, Bt709LimitedRangeToBgr) {
  const struct {
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  } cases[] = {
      {235, 128, 128, 255, 255, 255},
      {16, 128, 128, 0, 0, 0},
      {126, 128, 128, 128, 128, 128},
      {63, 102, 240, 0, 1, 255},  // BT.709 red
  };
  for (const auto& c : cases) {
    // Four luma bytes, then one U and one V shared by all four pixels.
    std::vector<std::uint8_t> i420(2 * 2 + 2, 0);
    std::fill(i420.begin(), i420.begin() + 4, c.y);
    i420[4] = c.u;
    i420[5] = c.v;
    std::vector<std::uint8_t> bgr;
    int w = 0, h = 0;
    ASSERT_TRUE(preview_scale_i420(i420.data(), 2, 2, bgr, w, h));
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(bgr[0], c.b) << int(c.y);
    EXPECT_EQ(bgr[1], c.g) << int(c.y);
    EXPECT_EQ(bgr[2], c.r) << int(c.y);
  }
  std::vector<std::uint8_t> bgr;
  int w = 0, h = 0;
  // 3000 rows exceed the limit of 2160. The buffer has its full size, so the refusal is about the
  // height alone.
  std::vector<std::uint8_t> tall(2 * 3000 * 3 / 2, 128);
  EXPECT_FALSE(preview_scale_i420(tall.data(), 2, 3000, bgr, w, h));
  std::vector<std::uint8_t> narrow(2 * 2 * 3 / 2, 128);
  EXPECT_FALSE(preview_scale_i420(nullptr, 2, 2, bgr, w, h));
  // The same size passes with a real buffer, so the refusal before it was due to the null pointer.
  ASSERT_TRUE(preview_scale_i420(narrow.data(), 2, 2, bgr, w, h));
}

}  // namespace
}  // namespace kvrx
