// The edit frame's size rule, its block under the sequence word, and edit.frame against a host
// without OBS.
#include "plugin/editor/edit_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/edit_session_fixture.h"

namespace kvedit {
namespace {

// The odd cases pin the rounding and the choice of side. 1920 x 1 computes a height of 0 and is
// lifted to 2; 1000 x 563 gives 360.32 and still counts as 360 high. 320 x 200 would be 400 high
// at full width, so it becomes 320 * 360 / 200 = 576 wide, which shows that small sources are
// enlarged.
TEST(EditFrameSize, FillsTheWidthOrTheHeightAndKeepsTheShape) {
  struct Case {
    std::uint64_t w, h;
    FrameSize size;
  } cases[] = {
      {1920, 1080, {640, 360}}, {1080, 1920, {202, 360}}, {1920, 1, {640, 2}}, {1, 1000, {2, 360}},
      {1000, 563, {640, 360}},  {1000, 561, {640, 358}},  {640, 360, {640, 360}}, {0, 100, {0, 0}},
      {100, 0, {0, 0}},         {320, 200, {576, 360}},
  };
  for (const Case& c : cases) {
    const FrameSize got = edit_frame_size(c.w, c.h);
    EXPECT_EQ(got.w, c.size.w) << c.w << "x" << c.h;
    EXPECT_EQ(got.h, c.size.h) << c.w << "x" << c.h;
  }
}

// Each test starts from a zeroed block: sequence word 0, no magic and no picture. It lives on the
// heap because a full picture alone takes 640 * 360 * 4 = 921600 bytes.
class EditFrameBlockTest : public ::testing::Test {
 protected:
  std::unique_ptr<EditFrameBlock> block = std::make_unique<EditFrameBlock>();
  void SetUp() override { std::memset(block.get(), 0, sizeof *block); }
};

TEST_F(EditFrameBlockTest, APictureIsPackedWithItsHeaderAndReadBack) {
  // Rows of 3 pixels in a surface whose lines are 16 bytes long.
  std::vector<std::uint8_t> surface(16 * 2, 0xee);
  // The rows hold 0 to 11 and 100 to 111, and the four padding bytes after each keep 0xee, so
  // padding copied by mistake would show up in the checks below.
  for (int i = 0; i < 12; ++i) surface[i] = static_cast<std::uint8_t>(i), surface[16 + i] = static_cast<std::uint8_t>(100 + i);
  const std::string key = "0a0b0c0d-0000-4000-8000-000000000001";
  ASSERT_TRUE(edit_frame_publish(*block, surface.data(), 16, {3, 2}, 5'000'000'000, 1, key, "0011.2.3"));
  EXPECT_EQ(block->magic, kEditFrameMagic);
  EXPECT_EQ(block->version, 1u);
  // One publish takes the word from 0 to 1 while writing and to 2 when done.
  EXPECT_EQ(block->seq, 2u);
  EXPECT_EQ(block->pixels[11], 11);
  EXPECT_EQ(block->pixels[12], 100);  // the second row follows the first without padding
  EXPECT_EQ(block->pixels[23], 111);
  // Two packed rows of 12 bytes fill 0 to 23, so the next byte must be untouched.
  EXPECT_EQ(block->pixels[24], 0);
  FrameInfo f;
  // Read 0.25 s after the capture time, hence the age of 250 ms.
  ASSERT_TRUE(edit_frame_read(*block, 5'250'000'000, f));
  EXPECT_EQ(f.key, key);
  EXPECT_EQ(f.label, "0011.2.3");
  EXPECT_EQ(f.frame_no, 1u);
  EXPECT_EQ(f.age_ms, 250);
}

TEST_F(EditFrameBlockTest, WhatIsNotPublishedOrNotRead) {
  // Large enough for two lines of 641 pixels, so in the first refusal the width is the only thing
  // wrong.
  std::vector<std::uint8_t> surface(641 * 4 * 2, 1);
  EXPECT_FALSE(edit_frame_publish(*block, surface.data(), 641 * 4, {641, 2}, 1, 1, "k", "l"));
  EXPECT_FALSE(edit_frame_publish(*block, surface.data(), 11, {3, 2}, 1, 1, "k", "l"));  // lines too short
  EXPECT_FALSE(edit_frame_publish(*block, nullptr, 12, {3, 2}, 1, 1, "k", "l"));
  // Refused pictures must not touch the sequence word, or readers would see a write that never
  // took place.
  EXPECT_EQ(block->seq, 0u);
  FrameInfo f;
  EXPECT_FALSE(edit_frame_read(*block, 1, f));  // no picture yet: no magic
  // A key of 40 bytes and a label of 72 are written as zeros; 39 and 71 are kept.
  ASSERT_TRUE(edit_frame_publish(*block, surface.data(), 12, {3, 2}, 1, 2, std::string(40, 'k'), std::string(72, 'a')));
  ASSERT_TRUE(edit_frame_read(*block, 1, f));
  EXPECT_EQ(f.key, "");
  EXPECT_EQ(f.label, "");
  ASSERT_TRUE(edit_frame_publish(*block, surface.data(), 12, {3, 2}, 1, 3, std::string(39, 'k'), std::string(71, 'a')));
  ASSERT_TRUE(edit_frame_read(*block, 1, f));
  EXPECT_EQ(f.key, std::string(39, 'k'));
  EXPECT_EQ(f.label, std::string(71, 'a'));
  // Frame number 0 is no picture; a block being written is not read.
  ASSERT_TRUE(edit_frame_publish(*block, surface.data(), 12, {3, 2}, 1, 0, "k", "l"));
  // Magic, version and size are all valid by now, so it is the frame number alone that makes the
  // read fail.
  EXPECT_FALSE(edit_frame_read(*block, 1, f));
  ASSERT_TRUE(edit_frame_publish(*block, surface.data(), 12, {3, 2}, 1, 4, "k", "l"));
  // Four pictures have brought the word to 8; 9 looks like a writer still inside, and the reader
  // gives up after its 20 attempts.
  ++block->seq;
  EXPECT_FALSE(edit_frame_read(*block, 1, f));
}

class EditFrameRequestTest : public EditSessionTest {
 public:
  // `members` begins with its own comma, as scene() does, because it is placed straight after the
  // version; an empty one asks for the program.
  std::string frame(const std::string& members, const RequestEnvelope& e = pc()) {
    return send(e, "{\"t\":\"edit.frame\",\"v\":1" + members + "}");
  }
  std::string scene(unsigned n) { return ",\"scene\":\"" + uuid(n) + "\""; }
};

TEST_F(EditFrameRequestTest, AnswersWhatIsShownAndWhetherItsPictureIsReady) {
  const std::string rev = "0011223344556677.1.0";  // the first view's
  EXPECT_EQ(frame(""), "{\"t\":\"edit.frame\",\"v\":1,\"program\":true,\"none\":true,\"why\":\"wait\"}");
  ASSERT_EQ(host.shows.size(), 1u);
  // With no scene named, the host is asked for the program scene, with the current revision as the
  // label.
  EXPECT_EQ(host.shows[0], "program " + uuid(1) + " " + rev);
  EXPECT_TRUE(editor.frame_wanted);
  EXPECT_FALSE(editor.frame_not_program);
  // A revision the editor computes while pictures are on becomes their label.
  host.view.scenes[1].name = "Renamed";
  edit_state_json(editor);
  edit_sync_attach_state(editor);
  ASSERT_FALSE(host.labels.empty());
  EXPECT_EQ(host.labels.back(), "0011223344556677.1.1");
  // Taking the old name back counts as a further change: the revision goes on to .1.2 and does not
  // return to .1.0.
  host.view.scenes[1].name = "Scene 2";
  edit_state_json(editor);
  EXPECT_EQ(frame(scene(2)), "{\"t\":\"edit.frame\",\"v\":1,\"program\":false,\"none\":true,\"why\":\"wait\"}");
  EXPECT_EQ(host.shows.back(), "scene " + uuid(2) + " 0011223344556677.1.2");
  EXPECT_TRUE(editor.frame_not_program);
  host.frame_ready = true;
  // An age of 3000 ms is the oldest that is still accepted.
  host.frame = FrameInfo{uuid(2), "0011.1.0", 7, 3000};
  EXPECT_EQ(frame(scene(2)), "{\"t\":\"edit.frame\",\"v\":1,\"program\":false,\"scene\":\"" + uuid(2) +
                                 "\",\"rev\":\"0011.1.0\",\"fid\":7,\"age_ms\":3000}");
  // Each entry breaks one condition of edit_frame_tail: too old, negative age, another scene's
  // key, empty label, a label of 65 bytes, frame number 0.
  struct NotReady {
    FrameInfo f;
  } not_ready[] = {
      {{uuid(2), "0011.1.0", 7, 3001}}, {{uuid(2), "0011.1.0", 7, -1}}, {{uuid(3), "0011.1.0", 7, 0}},
      {{uuid(2), "", 7, 0}},            {{uuid(2), std::string(65, 'a'), 7, 0}}, {{uuid(2), "1", 0, 0}},
  };
  for (const NotReady& c : not_ready) {
    host.frame = c.f;
    EXPECT_NE(frame(scene(2)).find(",\"none\":true,\"why\":\"wait\"}"), std::string::npos) << c.f.key << " " << c.f.age_ms;
  }
  // While OBS is on air, a scene that is not the program is answered about the program.
  host.on_air = OnAirState::live;
  // 38 characters reach just past "true", so the comparison leaves out the part that depends on
  // the picture.
  EXPECT_EQ(frame(scene(2)).substr(0, 38), "{\"t\":\"edit.frame\",\"v\":1,\"program\":true");
  EXPECT_EQ(host.shows.back(), "program " + uuid(1) + " 0011223344556677.1.2");
  host.on_air = OnAirState::idle;
  // From here the host refuses to show anything, which must give "off" and stop the pictures that
  // were on.
  host.frame_on = false;
  const int stops = host.frame_stops;
  EXPECT_EQ(frame(scene(3)), "{\"t\":\"edit.frame\",\"v\":1,\"program\":false,\"none\":true,\"why\":\"off\"}");
  EXPECT_EQ(host.frame_stops, stops + 1);
  EXPECT_FALSE(editor.frame_wanted);
}

TEST_F(EditFrameRequestTest, Refusals) {
  // The sid must be lower-case hex text: capitals and a bare number are both refused, while the 16
  // lower-case digits further down pass.
  EXPECT_EQ(frame(",\"sid\":\"ABCDEF0123456789\""), refused("bad_field"));
  EXPECT_EQ(frame(",\"sid\":1"), refused("bad_field"));
  EXPECT_EQ(frame(",\"scene\":\"Scene 1\""), refused("bad_field"));
  EXPECT_EQ(frame(scene(99)), refused("gone"));
  EXPECT_EQ(frame(",\"sid\":\"0123456789abcdef\"" + scene(1)).substr(0, 38), "{\"t\":\"edit.frame\",\"v\":1,\"program\":true");
  // Pictures have to be on at this point, since the refusal below calls the host's stop only if
  // they were.
  ASSERT_TRUE(editor.frame_wanted);
  RequestEnvelope no_grant = pc();
  no_grant.grant = false;
  const int stops = host.frame_stops;
  EXPECT_EQ(frame("", no_grant), refused("not_allowed"));
  EXPECT_EQ(host.frame_stops, stops + 1);
  EXPECT_FALSE(editor.frame_wanted);
  host.snapshot_ok = false;
  EXPECT_EQ(frame(""), refused("obs_closed"));
  reset();
  // Copies of the second scene fill the list up to 65. Each gets the uuid numbered by its
  // position, so uuid(65) sits at index 64.
  while (host.view.scenes.size() < 65) {
    SceneRec s = host.view.scenes[1];
    s.uuid = uuid(static_cast<unsigned>(host.view.scenes.size()) + 1);
    host.view.scenes.push_back(s);
  }
  // The 65th scene exists but lies beyond the limit, so the refusal is "too_big" and not "gone";
  // the 64th is the last one that can be shown.
  EXPECT_EQ(frame(scene(65)), refused("too_big"));
  EXPECT_EQ(frame(scene(64)).substr(0, 39), "{\"t\":\"edit.frame\",\"v\":1,\"program\":false");
}

}  // namespace
}  // namespace kvedit
