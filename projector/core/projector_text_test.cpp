// Target and placement texts as callers and projector.json give them, and the texts' helpers.
#include "projector/core/projector_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kvproj {
namespace {

TEST(ProjectorTarget, ParsesTheFormsCallersSend) {
  const std::string name255(255, 'n'), name256(256, 'n');
  struct Case {
    std::string text;
    bool ok;
    std::int32_t kind;
    std::string name;
  } cases[] = {
      {"", true, kProgram, ""},
      {"program", true, kProgram, ""},
      {"  PROGRAM \t", true, kProgram, ""},
      {"Preview\r\n", true, kPreview, ""},
      {"Scene:x ", true, kScene, "x "},
      {"\t sCeNe:My Scene", true, kScene, "My Scene"},
      {"source:Cam", true, kSource, "Cam"},
      {"SOURCE: a:b", true, kSource, " a:b"},
      {"scene:" + name255, true, kScene, name255},
      {"scene:", false, 0, ""},
      {"source:", false, 0, ""},
      {"scene:" + name256, false, 0, ""},
      {"programme", false, 0, ""},
      {"pro gram", false, 0, ""},
      {"scenes:x", false, 0, ""},
      {"x", false, 0, ""},
  };
  for (const Case& c : cases) {
    Target t;
    EXPECT_EQ(projector_target_parse(c.text.c_str(), &t), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t.kind, c.kind) << c.text;
    EXPECT_EQ(t.name, c.name) << c.text;
  }
  Target absent;
  EXPECT_TRUE(projector_target_parse(nullptr, &absent));
  EXPECT_EQ(absent.kind, kProgram);
}

TEST(ProjectorTarget, NamesAndTexts) {
  EXPECT_EQ(target_text({kProgram, ""}), "program");
  EXPECT_EQ(target_text({kPreview, ""}), "preview");
  EXPECT_EQ(target_text({kScene, "x "}), "scene:x ");
  EXPECT_EQ(target_text({kSource, "Cam"}), "source:Cam");
  EXPECT_STREQ(target_kind_name(7), "invalid");
}

TEST(ProjectorPlacement, ParsesOnlyTheKnownForms) {
  struct Case {
    const char* text;
    bool ok;
    int kind;
    int monitor;
  } cases[] = {
      {"", true, kAuto, -1},           {"auto", true, kAuto, -1},
      {"AUTO ", true, kAuto, -1},      {" \tBehind\r\n", true, kBehind, -1},
      {"offscreen", true, kOffscreen, -1}, {"monitor:1", true, kMonitor, 0},
      {"MONITOR:3", true, kMonitor, 2},  {"monitor:1000", true, kMonitor, 999},
      // A digit is refused only once the value read so far is above 1000.
      {"monitor:1001", true, kMonitor, 1000}, {"monitor:10001", true, kMonitor, 10000},
      {"monitor:100011", false, 0, 0},
      {"monitor:0", false, 0, 0},       {" monitor:1", false, 0, 0},
      {"monitor:1x", false, 0, 0},      {"monitor:1 ", false, 0, 0},
      {"monitor:", false, 0, 0},        {"monitor:-1", false, 0, 0},
      {"second", false, 0, 0},
  };
  for (const Case& c : cases) {
    Placement p;
    EXPECT_EQ(projector_placement_parse(c.text, &p), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.monitor, c.monitor) << c.text;
  }
  EXPECT_TRUE(projector_placement_parse(nullptr, nullptr));
}

TEST(ProjectorText, OrientationColourSpacesAndCuts) {
  EXPECT_STREQ(orientation_name(640, 360), "landscape");
  EXPECT_STREQ(orientation_name(360, 640), "portrait");
  EXPECT_STREQ(orientation_name(5, 5), "square");
  EXPECT_STREQ(colorspace_name(0), "sRGB 8-bit");
  EXPECT_STREQ(colorspace_name(1), "sRGB 16-bit float");
  EXPECT_STREQ(colorspace_name(2), "Rec. 709 extended (HDR)");
  EXPECT_STREQ(colorspace_name(3), "scRGB (HDR)");
  EXPECT_STREQ(colorspace_name(-1), "unknown");
  EXPECT_STREQ(colorspace_name(4), "unknown");

  // 126 ASCII bytes and an "é" (two bytes) across the 127-byte limit: the "é" goes whole.
  const std::string text = std::string(126, 'a') + "\xc3\xa9" + std::string(72, 'b');
  EXPECT_EQ(utf8_cut_length(text, 127), 126u);
  EXPECT_EQ(utf8_cut_length(std::string(125, 'a') + "\xc3\xa9", 127), 127u);
  EXPECT_EQ(utf8_cut_length("short", 127), 5u);
  EXPECT_TRUE(valid_size(1, 16384));
  EXPECT_FALSE(valid_size(16385, 10));
  EXPECT_FALSE(valid_size(0, 0));
}

}  // namespace
}  // namespace kvproj
