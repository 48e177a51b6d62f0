/*
 * Feeds small JSON texts to the collection walk, the per-object cleaners and the whole preparation
 * pass, then compares the serialised result as text. Since the comparison is on text, member order
 * counts as much as content. The walk tests build one string from the visits, so a wrong order, a
 * wrong role and an extra visit all fail the same check. The later tests also compare the list of
 * reported names, which is kept apart from the removals because some members go without a report.
 */
#include "receiver/obsimport/setup_collection.h"

#include <gtest/gtest.h>

#include "receiver/obsimport/setup_test_support.h"

namespace kvobsimport {
namespace {

TEST(SetupCollectionWalk, VisitOrderRolesAndSkippedShapes) {
  // The shapes that must leave no trace are the number 7 among filters, the text "x" among
  // sources, "groups" as an object, a device member starting with a small d, and a device member
  // holding text. "AuxAudioDeviceZ" shows that the suffix need not be a digit.
  Json doc = json_parse(R"({"sources":[{"name":"a","filters":[{"name":"f1","filters":[{"name":"f1a"}]},7,{"name":"f2"}]},
    "x",{"name":"b"}],"groups":{"name":"g"},"DesktopAudioDevice":{"name":"d"},"desktopAudioDevice1":{"name":"no"},
    "AuxAudioDeviceZ":{"name":"aux","filters":[{"name":"af"}]},"AuxAudioDevice2":"text"})");
  std::string seen;
  collection_for_each_source(doc, [&](Json& o, std::string_view role) {
    seen += o.member("name").as_string() + ":" + std::string(role) + " ";
  });
  EXPECT_EQ(seen, "a:source f1:filter f1a:filter f2:filter b:source d:global aux:global af:filter ");
  Json groups = json_parse(R"({"sources":[],"groups":[{"name":"g"}],"transitions":[{"name":"t"}]})");
  seen.clear();
  collection_for_each_source(groups, [&](Json& o, std::string_view role) {
    seen += o.member("name").as_string() + ":" + std::string(role) + " ";
  });
  EXPECT_EQ(seen, "g:source t:transition ");
}

// Each row gives an object, its text after cleaning and the names reported. For move_source_filter
// the names set decides: "Cam" and "Game" stay, "Nope" and "x" go, and the number 5 is left alone
// because only strings are tested.
TEST(SetupCollectionWalk, FilterSettingsByMaker) {
  const std::set<std::string> names = {"Cam", "Game"};
  struct Case {
    const char* object;
    const char* after;
    std::vector<std::string> reported;
  } cases[] = {
      {R"({"name":"v","id":"vst_filter","settings":{"chunk_data":"AA","chunk_hash":"h","plugin_path":"p"}})",
       R"({"name":"v","id":"vst_filter","settings":{"plugin_path":"p"}})", {"v"}},
      {R"({"name":"c","id":"color_filter_v2","settings":{"opacity":1}})",
       R"({"name":"c","id":"color_filter_v2","settings":{"opacity":1}})", {}},
      {R"({"name":"c","id":"color_filter_v2","private_settings":{"a":1}})", R"({"name":"c","id":"color_filter_v2"})",
       {"c"}},
      {R"({"name":"c","id":"color_filter_v2","private_settings":{}})", R"({"name":"c","id":"color_filter_v2"})", {}},
      {R"({"name":"k","id":"korvanel_x","settings":{"a":1}})", R"({"name":"k","id":"korvanel_x","settings":{"a":1}})", {}},
      {R"({"name":"o","id":"other_blur","settings":{}})", R"({"name":"o","id":"other_blur","settings":{}})", {}},
      {R"({"name":"o","id":"other_blur","settings":{"size":3}})", R"({"name":"o","id":"other_blur","settings":{}})", {"o"}},
      {R"({"name":"","id":"other_blur_v2","settings":5})", R"({"name":"","id":"other_blur_v2","settings":{}})",
       {"other_blur"}},
      {R"({"name":"o","id":"other_blur","private_settings":1})", R"({"name":"o","id":"other_blur"})", {"o"}},
      {R"({"name":"m","id":"move_source_filter","settings":{"source":"Cam","gone":"Nope","n":5,"l":["Game","x"]}})",
       R"({"name":"m","id":"move_source_filter","settings":{"source":"Cam","n":5,"l":["Game"]}})", {"m"}},
      {R"({"name":"m","id":"move_source_filter","settings":{"source":"Cam"}})",
       R"({"name":"m","id":"move_source_filter","settings":{"source":"Cam"}})", {}},
  };
  for (const Case& c : cases) {
    Json o = json_parse(c.object);
    std::vector<std::string> reported;
    // Reporting follows real loss. An empty private_settings disappears silently, while one
    // holding a value is reported. An item with an empty name is reported by its type without the
    // version suffix, so other_blur_v2 gives "other_blur".
    filter_settings(o, reported, names);
    EXPECT_EQ(o.to_string(), c.after) << c.object;
    EXPECT_EQ(reported, c.reported) << c.object;
  }
}

// A browser source gets is_local_file set to false even when its settings were empty, but settings
// that are not an object stay as they are. In a VLC playlist the web address, the empty value and
// the entry without a value go, while a file URL stays.
TEST(SetupCollectionWalk, MediaSourceSettings) {
  struct Case {
    const char* object;
    const char* after;
  } cases[] = {
      {R"({"id":"browser_source","settings":{"url":"https://x","local_file":"C:\\a.html","css":"b","width":5}})",
       R"({"id":"browser_source","settings":{"width":5,"is_local_file":false}})"},
      {R"({"id":"browser_source","settings":{}})", R"({"id":"browser_source","settings":{"is_local_file":false}})"},
      {R"({"id":"ffmpeg_source","settings":{"input":"rtsp://x","ffmpeg_options":"o","local_file":"C:\\v.mp4"}})",
       R"({"id":"ffmpeg_source","settings":{"local_file":"C:\\v.mp4"}})"},
      {R"({"id":"vlc_source","settings":{"playlist":[{"value":"C:\\v.mp4"},{"value":"http://x"},{"value":""},{},
        {"value":"file:///C:/w.mkv"}]}})",
       R"({"id":"vlc_source","settings":{"playlist":[{"value":"C:\\v.mp4"},{"value":"file:///C:/w.mkv"}]}})"},
      {R"({"id":"browser_source","settings":"x"})", R"({"id":"browser_source","settings":"x"})"},
  };
  for (const Case& c : cases) {
    Json o = json_parse(c.object);
    media_source_settings(o);
    EXPECT_EQ(o.to_string(), c.after) << c.object;
  }
}

TEST(SetupCollectionPrepare, KeysNotCarriedAndNote) {
  Json doc = json_parse(R"({"name":"S","sources":[],"DesktopAudioDevice1":{},"AuxAudioDevice2":{},"plugin-x":{},
    "stream_key":"k","modules":{"output-timer":{},"scripts-tool":[],"advanced-scene-switcher":{}}})");
  // Only the unknown top-level key and the unknown module are reported. "stream_key" and
  // "scripts-tool" are removed too, but without a mention in the list.
  EXPECT_EQ(setup_collection_prepare(doc), (std::vector<std::string>{"plugin-x", "modules/advanced-scene-switcher"}));
  EXPECT_EQ(doc.to_string(), R"({"name":"S","sources":[],"DesktopAudioDevice1":{},"AuxAudioDevice2":{},)"
                             R"("modules":{"output-timer":{}}})");
  Json string_modules = json_parse(R"({"sources":[],"modules":"text"})");
  EXPECT_TRUE(setup_collection_prepare(string_modules).empty());
  EXPECT_EQ(string_modules.to_string(), R"({"sources":[]})");
  // Bad shapes never throw: groups as an object, filters inside filters.
  Json odd = json_parse(R"({"sources":[{"name":"a","id":"x_plug","settings":{"q":1},
    "filters":[{"name":"f","id":"y_plug","settings":{"r":1},"filters":[{"name":"ff","id":"z","settings":{"s":1}}]}]}],
    "groups":{"a":1}})");
  // The names come outermost first, which is the walk's depth-first order, and "groups" as an
  // object adds nothing.
  EXPECT_EQ(setup_collection_prepare(odd), (std::vector<std::string>{"a", "f", "ff"}));

  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) names.push_back("n" + std::to_string(i));
  const std::string twelve = plugin_settings_note(names);
  EXPECT_TRUE(twelve.ends_with(", \"n11\", \"n12\".")) << twelve;
  // The empty name is put in at index 3 to show that it is skipped and does not use up one of the
  // twelve places. With n13 added there are thirteen real names, so n13 gives way to "..." and the
  // sentence's own full stop makes four dots.
  names.insert(names.begin() + 3, "");
  names.push_back("n13");
  const std::string thirteen = plugin_settings_note(names);
  EXPECT_EQ(thirteen,
            "Plugin settings were not carried (they can hold private values). Set these up again in OBS on this PC: "
            "\"n1\", \"n2\", \"n3\", \"n4\", \"n5\", \"n6\", \"n7\", \"n8\", \"n9\", \"n10\", \"n11\", \"n12\", ....");
}

}  // namespace
}  // namespace kvobsimport
