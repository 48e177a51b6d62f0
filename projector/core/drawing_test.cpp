// The frame-by-frame 1:1 decisions: drawing only when every size agrees, one resize per size
// change, three tries for a size the window cannot take, and the size check's corrections.
#include "projector/core/drawing.h"
#include "projector/core/projector_text.h"

#include <gtest/gtest.h>

namespace kvproj {
namespace {

constexpr Size k640{640, 360}, k360{360, 640};

struct Session {
  DrawState d;
  Session() { draw_reset(d, k640); }
  // The window found exact at `wanted` with the projector's own size.
  WatchNote watch(Size wanted, bool exact = true, bool own = true, bool suspended = false) {
    return size_watch_apply(d, {exact, suspended, own, wanted});
  }
  DrawDecision frame(Size target, Size display, std::int32_t cs = 0) {
    DrawDecision got = draw_decide(d, valid_size(target.w, target.h), true, target, display, cs);
    if (got.draw) draw_done(d, target, display);
    return got;
  }
};



TEST(ProjectorDrawing, DrawsOnlyWhenEverySizeAgrees) {
  Session s;
  const DrawDecision before = s.frame(k640, k640);
  EXPECT_FALSE(before.draw);  // no size check yet
  EXPECT_TRUE(before.color_space_changed);
  EXPECT_EQ(before.old_color_space, -1);
  s.watch(k640);
  const DrawDecision first = s.frame(k640, k640);
  EXPECT_TRUE(first.draw);
  EXPECT_FALSE(first.post_resize);
  EXPECT_EQ(s.d.drawn, k640);
  EXPECT_FALSE(s.frame(k640, {641, 360}).draw);  // the display's own size differs
  EXPECT_TRUE(s.d.drawn.empty());
  EXPECT_FALSE(s.frame({0, 0}, k640).draw);      // a 0x0 canvas
  EXPECT_FALSE(s.frame(k640, k640, 0).color_space_changed);
  const DrawDecision hdr = s.frame(k640, k640, 2);
  EXPECT_TRUE(hdr.color_space_changed);
  EXPECT_EQ(hdr.old_color_space, 0);
  // A suspended window draws nothing.
  s.watch(k640, false, true, true);
  EXPECT_FALSE(s.frame(k640, k640).draw);
  EXPECT_TRUE(s.d.suspended);
}

TEST(ProjectorDrawing, ACanvasChangePostsOneResizeAndResumes) {
  Session s;
  s.watch(k640);
  EXPECT_TRUE(s.frame(k360, k640).post_resize);
  EXPECT_FALSE(s.frame(k360, k640).post_resize);  // one until handled
  Size to;
  ASSERT_TRUE(resize_begin(s.d, &to));
  EXPECT_EQ(to, k360);
  EXPECT_FALSE(s.frame(k360, k640).post_resize);  // in progress
  EXPECT_FALSE(resize_end(s.d, to, true));
  s.watch(k360);
  EXPECT_EQ(s.d.display, k360);
  EXPECT_TRUE(s.frame(k360, k360).draw);
  EXPECT_FALSE(resize_begin(s.d, &to));
}

TEST(ProjectorDrawing, AClampedResizeGetsThreeTriesThenOnceMore) {
  Session s;
  s.watch(k640);
  bool gave_up = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(s.frame(k360, k640).post_resize) << attempt;
    Size to;
    ASSERT_TRUE(resize_begin(s.d, &to));
    gave_up = resize_end(s.d, to, false);
    EXPECT_EQ(gave_up, attempt == 3);
    s.watch(k360, false, false);  // the client stays smaller than asked
  }
  EXPECT_TRUE(gave_up);
  EXPECT_FALSE(s.frame(k360, k640).post_resize);  // black until the size changes again
  // The window later comes to the wanted size by itself: three more tries, once.
  EXPECT_EQ(s.watch(k360), WatchNote::once_more);
  EXPECT_TRUE(s.frame(k360, k640).post_resize);
  Size to;
  resize_begin(s.d, &to);
  resize_end(s.d, to, false);
  EXPECT_EQ(s.watch(k360), WatchNote::none);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.frame(k360, k640).post_resize);
    resize_begin(s.d, &to);
    resize_end(s.d, to, false);
  }
  EXPECT_EQ(s.watch(k360), WatchNote::none);  // not a second time for the same size
  EXPECT_FALSE(s.frame(k360, k640).post_resize);
}

TEST(ProjectorDrawing, AnOutsideResizeGoesBlackUntilCorrected) {
  Session s;
  s.watch(k640);
  s.frame(k640, k640);
  EXPECT_EQ(s.watch(k640, false, false), WatchNote::outside);
  EXPECT_TRUE(s.d.display.empty());
  EXPECT_TRUE(s.d.drawn.empty());
  EXPECT_TRUE(s.frame(k640, k640).post_resize);
  Size to;
  ASSERT_TRUE(resize_begin(s.d, &to));
  EXPECT_FALSE(resize_end(s.d, to, true));
  s.watch(k640);
  EXPECT_TRUE(s.frame(k640, k640).draw);
  // A window that comes back to the applied size by itself resumes drawing.
  s.d.display = {};
  EXPECT_EQ(s.watch(k640), WatchNote::resumed);
  EXPECT_EQ(s.d.display, k640);
}

}  // namespace
}  // namespace kvproj
