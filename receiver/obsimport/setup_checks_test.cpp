/*
 * Checks the message list and the name and version helpers through tables of inputs and expected
 * results. The cases sit mostly at the edges: repeated messages, missing version parts, the
 * largest 64-bit number, prefixes too short to strip and suffixes that only look like versions. A
 * failing row prints its input, so it can be found without a debugger.
 */
#include "receiver/obsimport/setup_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kvobsimport {
namespace {

// The four kept entries cover both halves of the duplicate rule: same code with another text
// stays, and so does the same text under another code.
TEST(SetupChecks, RepeatOfCodeAndTextIsDroppedAndJsonKeepsOrder) {
  SetupChecks checks;
  checks.add("check", "relink", "Relink a.png");
  checks.add("check", "relink", "Relink a.png");
  checks.add("check", "relink", "Relink b.png");
  checks.add("info", "stream_settings", "Relink a.png");
  EXPECT_FALSE(checks.any_blocking());
  checks.add("blocking", "plugin_missing", "Install X");
  EXPECT_TRUE(checks.any_blocking());
  EXPECT_EQ(setup_checks_json(checks).to_string(),
            "[{\"severity\":\"check\",\"code\":\"relink\",\"text\":\"Relink a.png\"},"
            "{\"severity\":\"check\",\"code\":\"relink\",\"text\":\"Relink b.png\"},"
            "{\"severity\":\"info\",\"code\":\"stream_settings\",\"text\":\"Relink a.png\"},"
            "{\"severity\":\"blocking\",\"code\":\"plugin_missing\",\"text\":\"Install X\"}]");
  EXPECT_EQ(setup_checks_json(SetupChecks{}).to_string(), "[]");
}

// The rows pair versions of unequal length, where a missing run counts as 0, with suffixes that
// fall back to byte order. The last row differs by one at the top of the 64-bit range, where a
// floating-point comparison would see no difference.
TEST(SetupTables, VersionCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},          {"1.2", "1.2.1", -1},        {"32.0.0", "32.0.0-beta", -1},
      {"2.0.0", "2.0.0-rc1", -1},   {"31.1.2", "32", -1},        {"32", "31.1.2", 1},
      {"", "", 0},                  {"", "0", 0},                {"10.0", "9.9", 1},
      {"1.2.3", "1.2.3", 0},        {"abc", "abd", -1},          {"1-b", "1-a", 1},
      {"29.0.2", "29.0.2", 0},      {"30.0.0-rc1", "30.0.0-rc2", -1},
      {"18446744073709551615", "18446744073709551614", 1},
  };
  for (const Case& c : cases) {
    const int got = version_compare(c.a, c.b);
    // Reduced to its sign, since the header promises negative, zero or positive and not exact
    // values.
    EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), c.want) << c.a << " vs " << c.b;
  }
  // The second text is one above the 64-bit maximum in its second run. It is reached because the
  // first runs are equal; a difference in the first run would have returned before the second was
  // read.
  for (const char* bad : {"123456789012345678901", "1.18446744073709551616"}) {
    try {
      version_compare(bad, "1");
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid version number.");
    }
  }
}

// The family column shows which prefixes survive: obs-ndi keeps its prefix because only three
// characters would follow it, and ".dll" is left with an empty family, which no table entry
// matches.
TEST(SetupTables, PluginFamilyAndKnownModules) {
  struct Case {
    const char* module;
    const char* family;
    bool known;
  } cases[] = {
      {"obs-x264.dll", "x264", true},          {"win-capture", "wincapture", true},
      {"aitum-multistream", "multistream", false}, {"obs-browser", "browser", true},
      {"win-capture.dll", "wincapture", true}, {"OBS-WebSocket", "websocket", true},
      {"obs-ndi", "obsndi", false},            {"decklink", "decklink", true},
      {".dll", "", false},                  {"move-transition", "movetransition", false},
      {"obs-qsv11", "qsv11", true},            {"obs-text", "text", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plugin_family(c.module), c.family) << c.module;
    EXPECT_EQ(known_modules(c.module), c.known) << c.module;
  }
}

TEST(SetupTables, SourceTypesAndPluginNames) {
  const auto& types = known_source_types();
  EXPECT_EQ(types.size(), 55u);  // the 54 of OBS's own modules and the capture card's source
  for (const char* id : {"scene", "group", "image_source", "nv_ar_filter", "decklink-input", "dshow_input"})
    EXPECT_EQ(types.count(id), 1u) << id;
  EXPECT_EQ(types.count("korvanel_dorezo"), 0u);
  // Equal addresses show that repeated calls hand out the same set and not a copy.
  EXPECT_EQ(&known_source_types(), &types);

  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"korvanel_dorezo", "Korvanel Live plugin"}, {"KORVANEL_source", "Korvanel Live plugin"},
      {"move_source_filter", "Move Transition"},   {"obs_streamfx_blur", "StreamFX"},
      {"shader_filter", "obs-shaderfilter"},       {"aitum_vertical_canvas", "Aitum Vertical"},
      {"vertical_thing", "Aitum Vertical"},        {"aitum_other", "Aitum Vertical"},
      {"advanced_scene_switcher_x", "Advanced Scene Switcher"}, {"adv_ss_macro", "Advanced Scene Switcher"},
      {"ndi_source", "DistroAV (NDI)"},            {"x_composite_blur", "Composite Blur"},
      {"source_record_filter", "Source Record"},   {"spectralizer_source", "an audio visualiser plugin"},
      {"waveform_source", "an audio visualiser plugin"}, {"my_source", "a plugin"},
      {"xkorvanel", "a plugin"},                   {"Move_x", "Move Transition"},
  };
  for (const Case& c : cases) EXPECT_EQ(known_plugins(c.id), c.name) << c.id;
}

// The unchanged rows have no digits after the last "_v" or something other than digits there.
// "_v9" is all suffix and leaves an empty id.
TEST(SetupTables, UnversionedId) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"text_gdiplus_v3", "text_gdiplus"}, {"color_filter_v2", "color_filter"}, {"abc_v", "abc_v"},
      {"abc_v2x", "abc_v2x"},              {"a_v1_v22", "a_v1"},               {"_v9", ""},
      {"plain", "plain"},                  {"a_v2_x", "a_v2_x"},
  };
  for (const Case& c : cases) EXPECT_EQ(unversioned_id(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace kvobsimport
