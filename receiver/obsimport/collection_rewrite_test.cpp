/*
 * Checks the rewrite, from single sources up to a whole saved collection. The small tests pass
 * JSON text through collection_rewrite or collection_walk and mostly compare serialised results,
 * so member order and number spelling count as well as values. The large test creates a folder of
 * files, rewrites a collection that uses them, puts placeholders where the text depends on the run
 * or the installed fonts, and compares with a golden file. It then builds the import bundle from
 * the same result. Separate rewrites use separate RewriteContext objects, which keeps reports and
 * files of one out of the next.
 */
#include "receiver/obsimport/collection_rewrite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "receiver/core/crypto.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/import_cache.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::expect_golden;
using test::outcome;

Json parse(const std::string& text) { return json_parse(text); }

// One source through the rewrite; its rewritten object and its report.
struct One {
  Json source;
  Json report;
};

// Wraps the source in the smallest collection the rewrite accepts, a name and a sources array, so
// its location is /sources/0. When nothing was replaced, the report is a default Json instead of
// an element of the empty list.
One rewrite_one(const std::string& source_json) {
  RewriteContext ctx;
  ctx.folder = "/nonexistent";
  auto [collection, manifest] = collection_rewrite(ctx, parse("{\"name\":\"C\",\"sources\":[" + source_json + "]}"));
  const Json& reports = manifest.member("sources_replaced");
  return {collection.member("sources").values.at(0), reports.size() ? reports.values[0] : Json()};
}

// Covers the replacement rules one source at a time: which settings reach play_pc_selection, when
// the picture source is muted, how the app name is cut from the window setting, how tracks map to
// feeds, and how the hiding filter gets a free name. The executable cases show that a window value
// without a usable name still gives an app_audio source, with an empty app and no executable in
// the report.
TEST(CollectionRewrite, Captures) {
  const struct {
    const char* name;
    const char* source;
    // The exact text of the source afterwards. A changed member keeps its place and a new one goes
    // to the end, so in the first case versioned_id follows muted. In the "track true" case
    // filters comes before versioned_id, because the filter is added before the kind is written.
    const char* after;
    // The exact text of the report, in the order collection_build sets its members. Optional ones
    // such as play_pc_selection, upgraded_from, executable and uuid are absent when they do not
    // apply.
    const char* report;
  } cases[] = {
      {"game capture with its sound",
       R"({"name":"G","id":"game_capture","settings":{"capture_mode":"window","window":"Game:UnityWndClass:Game.exe","capture_audio":true,"x":1.5},"muted":false})",
       R"({"name":"G","id":"korvanel_dorezo","settings":{"name":"DoreZO"},"muted":false,"versioned_id":"korvanel_dorezo"})",
       R"({"location":"/sources/0","name":"G","id":"game_capture","play_pc_selection":{"capture_mode":"window","window":"Game:UnityWndClass:Game.exe"},"main_audio_enabled":true,"receiver_id":"korvanel_dorezo","feed":"picture"})"},
      {"game capture without its sound",
       R"({"name":"G","id":"","versioned_id":"game_capture_v2","settings":{"capture_mode":3,"window":1.0},"monitoring_enabled":true,"uuid":"u-1"})",
       R"({"name":"G","id":"korvanel_dorezo","versioned_id":"korvanel_dorezo","settings":{"name":"DoreZO"},"monitoring_enabled":false,"uuid":"u-1","muted":true,"monitoring_type":0})",
       R"({"location":"/sources/0","name":"G","id":"game_capture","play_pc_selection":{"capture_mode":3},"main_audio_enabled":false,"receiver_id":"korvanel_dorezo","feed":"picture","uuid":"u-1"})"},
      {"app sound",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"Game:UnityWndClass:Game.exe"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":"Game"},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","executable":"Game.exe","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"app sound, one ':'",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"Game:Game.exe"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":""},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"app sound, escaped parts",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"T#3Ax:C#22:My#22Game#3A.exe"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":""},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"app sound, '#' in the name",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"T#3Ax:C:My#22Game.EXE"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":"My#Game"},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","executable":"My#Game.EXE","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"executable of 52 bytes",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"t:c:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.exe"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":""},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"executable with '|'",
       R"({"name":"A","id":"wasapi_process_output_capture","settings":{"window":"t:c:a|b.exe"}})",
       R"({"name":"A","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":""},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"A","id":"wasapi_process_output_capture","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"track 2",
       R"({"name":"T","id":"korvanel_audio_track","settings":{"track":2}})",
       R"({"name":"T","id":"korvanel_dorezo_mic","settings":{"name":"DoreZO"},"versioned_id":"korvanel_dorezo_mic"})",
       R"({"location":"/sources/0","name":"T","id":"korvanel_audio_track","upgraded_from":"korvanel_audio_track","receiver_id":"korvanel_dorezo_mic","feed":"mic"})"},
      {"track 2.0",
       R"({"name":"T","id":"korvanel_audio_track","settings":{"track":2.0}})",
       R"({"name":"T","id":"korvanel_dorezo_app","settings":{"name":"DoreZO","app":""},"versioned_id":"korvanel_dorezo_app"})",
       R"({"location":"/sources/0","name":"T","id":"korvanel_audio_track","upgraded_from":"korvanel_audio_track","receiver_id":"korvanel_dorezo_app","feed":"app_audio"})"},
      {"track true",
       R"({"name":"T","id":"korvanel_audio_track","settings":{"track":true}})",
       R"({"name":"T","id":"korvanel_dorezo","settings":{"name":"DoreZO"},"filters":[{"id":"color_filter","versioned_id":"color_filter_v2","enabled":true,"settings":{"opacity":0.0},"name":"Korvanel: hide desktop audio picture"}],"versioned_id":"korvanel_dorezo"})",
       R"({"location":"/sources/0","name":"T","id":"korvanel_audio_track","upgraded_from":"korvanel_audio_track","receiver_id":"korvanel_dorezo","feed":"desktop_audio"})"},
      {"upgraded picture keeps no sound",
       R"({"name":"S","id":"korvanel_source","settings":{"capture_audio":true}})",
       R"({"name":"S","id":"korvanel_dorezo","settings":{"name":"DoreZO"},"muted":true,"monitoring_type":0,"versioned_id":"korvanel_dorezo"})",
       R"({"location":"/sources/0","name":"S","id":"korvanel_source","upgraded_from":"korvanel_source","main_audio_enabled":false,"receiver_id":"korvanel_dorezo","feed":"picture"})"},
      {"desktop sound with the filter name taken twice",
       R"J({"name":"D","id":"pulse_output_capture","settings":{"device_id":"default"},"filters":[{"name":"Korvanel: hide desktop audio picture","id":"gain_filter","settings":{}},{"name":"Korvanel: hide desktop audio picture (import)","id":"gain_filter","settings":{}}]})J",
       R"J({"name":"D","id":"korvanel_dorezo","settings":{"name":"DoreZO"},"filters":[{"name":"Korvanel: hide desktop audio picture","id":"gain_filter","settings":{}},{"name":"Korvanel: hide desktop audio picture (import)","id":"gain_filter","settings":{}},{"id":"color_filter","versioned_id":"color_filter_v2","enabled":true,"settings":{"opacity":0.0},"name":"Korvanel: hide desktop audio picture (import) (import)"}],"versioned_id":"korvanel_dorezo"})J",
       R"({"location":"/sources/0","name":"D","id":"pulse_output_capture","play_pc_selection":{"device_id":"default"},"receiver_id":"korvanel_dorezo","feed":"desktop_audio"})"},
      {"camera of this PC",
       R"({"name":"V","id":"v4l2_input","settings":{"device_id":"/dev/video0","resolution":1}})",
       R"({"name":"V","id":"korvanel_dorezo_camera","settings":{"name":"DoreZO"},"versioned_id":"korvanel_dorezo_camera"})",
       R"({"location":"/sources/0","name":"V","id":"v4l2_input","play_pc_selection":{"device_id":"/dev/video0"},"receiver_id":"korvanel_dorezo_camera","feed":"camera"})"},
  };
  for (const auto& c : cases) {
    const One one = rewrite_one(c.source);
    EXPECT_EQ(one.source.to_string(), c.after) << c.name;
    EXPECT_EQ(one.report.to_string(), c.report) << c.name;
  }
}

// Checks the order, the unversioned kinds and the roles of the walk on one collection that has an
// example of most placements.
TEST(CollectionRewrite, WalkLocationsAndRoles) {
  // The ones that must not show up matter as much as the others: a filter with nothing but an id,
  // DesktopAudioDevice without a number, and a transition inside "modules". The member named a/b~c
  // checks the pointer escaping, where "~" becomes "~0" and "/" becomes "~1".
  const Json c = parse(R"({"name":"C","sources":[
    {"name":"S","id":"scene","settings":{"items":[{"name":"x","show_transition":{"id":"obs_stinger_transition","name":"St"},
      "hide_transition":{"versioned_id":"fade_transition"}}]},"filters":[{"id":"mask_filter_v2","settings":{}},{"id":"no_settings"}]}],
    "transitions":[{"id":"fade_transition","name":"Fade"}],
    "DesktopAudioDevice1":{"id":"pulse_output_capture","name":"Desktop Audio"},
    "AuxAudioDevice12":{"id":"pulse_input_capture"},"DesktopAudioDevice":{"id":"pulse_output_capture"},
    "a/b~c":{"show_transition":{"id":"cut_transition"}},
    "modules":{"x":{"show_transition":{"id":"cut_transition"}}}})");
  std::vector<CollectionEntry> entries;
  collection_walk(c, "", "", 0, entries);
  std::string seen;
  for (const auto& e : entries) seen += e.location + " " + e.kind + " " + e.role + "\n";
  // The scene comes before its item transitions, and those before its filters. Filters and
  // top-level transitions have the role "source", because they are elements of lists that hold
  // sources. The hide_transition has no id and takes its kind from versioned_id.
  EXPECT_EQ(seen,
            "/sources/0 scene source\n"
            "/sources/0/settings/items/0/show_transition obs_stinger_transition item_transition\n"
            "/sources/0/settings/items/0/hide_transition fade_transition item_transition\n"
            "/sources/0/filters/0 mask_filter source\n"
            "/transitions/0 fade_transition source\n"
            "/DesktopAudioDevice1 pulse_output_capture global\n"
            "/AuxAudioDevice12 pulse_input_capture global\n"
            "/a~1b~0c/show_transition cut_transition item_transition\n");
}

// Covers the parts outside the sources: scripts, the scene switcher and saved projectors, once
// with a "modules" object and once without.
TEST(CollectionRewrite, Modules) {
  RewriteContext ctx;
  ctx.folder = "/nonexistent";
  // The switcher needs both an active flag and a non-empty list of switches to be turned off. The
  // 7 in scripts-tool is not an object; it is passed over, and s.lua keeps index 1.
  auto [with, m1] = collection_rewrite(ctx, parse(R"({"name":"C","sources":[],"saved_projectors":[{"type":0}],
    "modules":{"auto-scene-switcher":{"active":true,"switches":[{"window_title":"x"}]},"scripts-tool":[7,{"path":"s.lua"}]}})"));
  EXPECT_EQ(with.member("saved_projectors").to_string(), "[]");
  EXPECT_EQ(with.member("modules").member("auto-scene-switcher").member("active").to_string(), "false");
  EXPECT_EQ(with.member("modules").member("scripts-tool").values[1].member("path").as_string(),
            "korvanel-cache/unavailable-" + kvcore::sha256_hex("/nonexistent/s.lua") + ".lua");
  // The reference is a JSON pointer to the changed setting itself, so its index must be the
  // position in the list, counting the skipped 7.
  EXPECT_EQ(m1.member("files").values[0].member("references").to_string(), "[\"/modules/scripts-tool/1/path\"]");
  RewriteContext ctx2;
  auto [without, m2] = collection_rewrite(ctx2, parse(R"({"name":"C","sources":[],"saved_projectors":[{"type":0}]})"));
  // Without "modules" the projectors are left as they were, in contrast to the first half of the
  // test.
  EXPECT_EQ(without.member("saved_projectors").to_string(), "[{\"type\":0}]");
  // A collection with nothing to replace still gets a full manifest, with both lists present and
  // empty.
  EXPECT_EQ(m2.to_string(), "{\"version\":1,\"cache_folder\":\"korvanel-cache\",\"collection\":\"C\",\"sources_replaced\":[],\"files\":[]}");
}

// One input for each way to fail the check: a blank name, sources that are not an array, a missing
// name, a name that is not a string, and two values that are not objects at all. The last two also
// show that reading members of such a value leads to the same error.
TEST(CollectionRewrite, NotACollection) {
  for (const char* text : {R"({"name":"   ","sources":[]})", R"({"name":"C","sources":{}})", R"({"sources":[]})",
                           R"({"name":7,"sources":[]})", R"([])", R"("x")"}) {
    RewriteContext ctx;
    EXPECT_EQ(outcome([&] { collection_rewrite(ctx, parse(text)); }), "Expected OBS collection") << text;
  }
}


// Replaces each occurrence from left to right. The search goes on behind the inserted text, so a
// replacement that contains the searched text is not replaced again. The searched text must not be
// empty, since an empty one matches at every position.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A source in the shape obs-studio 29 saves (the members of its own scene source), with its kind,
// name and settings.
Json obs_source(const Json& shape, const std::string& name, const std::string& id, const std::string& versioned,
                const std::string& settings) {
  Json s = shape;
  s.set("id", json_make_string(id));
  s.set("versioned_id", json_make_string(versioned));
  s.set("name", json_make_string(name));
  s.set("settings", parse(settings));
  // Erased first so that the new, empty object lands at the end; setting an existing member would
  // leave it where it was, and the golden text depends on the order.
  s.erase("hotkeys");
  s.set("hotkeys", json_make_object());
  return s;
}

// Runs the whole path on one collection: captures, upgraded tracks, media files, a local web page,
// fonts, scripts and modules. The collection starts from a saved file, and the added sources
// borrow the shape of its first source.
TEST(CollectionRewrite, CollectionSavedByObs) {
  kvtest::TempDir tmp;
  // Resolves links in the temporary path, so that the folder is spelled the way later comparisons,
  // hashes and the cut by dir.size() expect it.
  const std::string dir = std::filesystem::weakly_canonical(tmp.path()).generic_string();
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    kvtest::write_file(dir + "/" + name, bytes);
  };
  put("media/logo.png", "logo bytes");
  // The same bytes as media/logo.png under another name, to show that the bundle holds equal
  // content once.
  put("copy/Logo-Copy.PNG", "logo bytes");
  put("media/mask.png", "mask");
  put("media/clip.mp4", "clip");
  put("media/text.txt", "Hello");
  put("media/stinger.webm", "stinger");
  put("scripts/hello.lua", "print('hi')");
  put("page/img/a.png", "A");
  put("page/css/site.css", "body{}");
  // The page mixes references inside its folder, one above it, an absolute path, a data URL, a web
  // address and a bare query. The two files inside the folder are expected in the bundle next to
  // the page; /etc/x.png is not.
  put("page/index.html", "<link href='css/site.css'><img src=\"img/a.png\"><img src=\"../media/logo.png\">"
                         "<img src=\"/etc/x.png\"><img src=\"data:,x\"><a href=\"http://example.com/\"><a href=\"?q\">");
  // The font part needs real font files. Where they are not installed the whole test is skipped,
  // the parts without fonts included.
  const std::string fonts = test::dejavu_folder();
  if (!fonts.empty() && std::filesystem::exists(fonts + "DejaVuSans-Bold.ttf")) {
    std::filesystem::create_directories(dir + "/fonts");
    for (const char* f : {"DejaVuSans-Bold.ttf", "DejaVuSans-BoldOblique.ttf", "DejaVuSans.ttf"})
      std::filesystem::copy_file(fonts + f, dir + "/fonts/" + f);
  } else {
    GTEST_SKIP() << "fonts-dejavu-core is not installed";
  }

  Json collection = json_parse(kvtest::read_file(kvtest::source_dir() + "receiver/obsimport/testdata/obs29_untitled.json"));
  Json& sources = collection.require("sources");
  // A copy, taken before anything is appended, because growing the list may move the first source.
  const Json shape = sources.values.at(0);
  // Returns the new source so that it can be completed. The reference has to be used before the
  // next add, which may move the elements.
  const auto add = [&](const std::string& name, const std::string& id, const std::string& versioned,
                       const std::string& settings) -> Json& {
    sources.values.push_back(obs_source(shape, name, id, versioned, settings));
    return sources.values.back();
  };
  add("Screen", "xshm_input", "xshm_input", R"({"screen":0,"show_cursor":true})");
  add("Camera", "v4l2_input", "v4l2_input", R"({"device_id":"/dev/video0","input":0,"pixelformat":1196444237})");
  add("Mic", "pulse_input_capture", "pulse_input_capture", R"({"device_id":"default"})");
  // The filter name is already taken once here, so the hiding filter gets one "(import)" suffix.
  add("Desktop", "pulse_output_capture", "pulse_output_capture", R"({"device_id":"default"})")
      .set("filters", parse(R"J([{"name":"Korvanel: hide desktop audio picture","id":"gain_filter","versioned_id":"gain_filter","settings":{"db":2.0}}])J"));
  add("Track 2", "korvanel_audio_track", "korvanel_audio_track", R"({"track":2})");
  add("Track 3", "korvanel_audio_track", "korvanel_audio_track", R"({"track":3})");
  add("Logo", "image_source", "image_source", R"({"file":")" + dir + R"(/media/logo.png"})");
  // The copy is given as a file URL while the logo is a plain path, so both spellings pass through
  // the cache.
  Json& copy = add("Logo copy", "image_source", "image_source", R"({"file":")" + test::file_url(dir) + R"(/copy/Logo-Copy.PNG"})");
  // A relative path, which is looked up in the context's folder, here the temporary one.
  copy.set("filters", parse(R"([{"name":"Mask","id":"mask_filter","versioned_id":"mask_filter_v2","settings":{"image_path":"media/mask.png"},"uuid":"f"}])"));
  // Has a file URL and no is_local_file, so it is first changed to the local-file form.
  add("Page", "browser_source", "browser_source", R"({"url":")" + test::file_url(dir) + R"(/page/index.html","width":800})");
  add("Clip", "ffmpeg_source", "ffmpeg_source", R"({"is_local_file":true,"local_file":")" + dir + R"(/media/clip.mp4"})");
  add("Stream", "ffmpeg_source", "ffmpeg_source", R"({"is_local_file":false,"input":"rtmp://example.com/x","input_format":""})");
  // The list has a file that exists, a bare string that is passed over, and a file that is
  // missing.
  add("Show", "slideshow", "slideshow", R"({"files":[{"value":")" + dir + R"(/media/logo.png","hidden":false,"selected":false},"x",{"value":")" + dir + R"(/gone.png"}]})");
  add("Text", "text_ft2_source", "text_ft2_source_v2",
      R"({"from_file":true,"text_file":")" + dir + R"(/media/text.txt","font":{"face":"DejaVu Sans Bold","flags":1,"size":48}})");
  // Has no from_file and asks for a face that none of the copied fonts provides.
  add("Label", "text_ft2_source", "text_ft2_source_v2", R"({"text":"x","font":{"face":"Arial","size":10}})");
  // Taken after the last add, so the reference cannot be moved by it.
  Json& scene = sources.values[0];
  // The show transition keeps its file under "transition". The hide transition has a duration but
  // no kind, so it makes no entry.
  scene.require("settings").set("items", parse(R"([{"name":"Screen","source_uuid":"","visible":true,"id":1,
    "show_transition":{"id":"obs_stinger_transition","versioned_id":"obs_stinger_transition","name":"Stinger",
    "transition":{"path":")" + dir + R"(/media/stinger.webm","transition_point":500},"duration":300},
    "hide_transition":{"duration":300}}])"));
  // A global device: replaced like the Desktop source, but without the hiding filter.
  collection.set("DesktopAudioDevice1", obs_source(shape, "Desktop Audio", "pulse_output_capture", "pulse_output_capture", R"({"device_id":"default"})"));
  // Fetched after DesktopAudioDevice1 was set, because adding a member to the collection may move
  // the others.
  Json& modules = collection.require("modules");
  modules.set("scripts-tool", parse(R"([{"path":")" + dir + R"(/scripts/hello.lua","settings":{}}])"));
  modules.require("auto-scene-switcher").set("active", json_make_bool(true));
  modules.require("auto-scene-switcher").set("switches", parse(R"([{"scene":"Scene","window_title":"Game"}])"));
  collection.set("saved_projectors", parse(R"([{"monitor":0,"type":"Scene"}])"));

  RewriteContext ctx;
  ctx.folder = dir;
  ctx.font_folders = {dir + "/fonts"};
  auto [rewritten, manifest] = collection_rewrite(ctx, std::move(collection));
  std::string text = rewritten.to_string() + "\n" + manifest.to_string() + "\n";
  // The cache folder of the page is named after the first 16 hex digits of the SHA-256 of its
  // lowercased path, which changes with the temporary folder.
  replace_all(text, "web-" + kvcore::sha256_hex(kvcore::locale_lower(dir + "/page")).substr(0, 16), "web-<page>");
  // The missing file appears under the hash of its path, so that hash changes with the folder as
  // well.
  replace_all(text, kvcore::sha256_hex(dir + "/gone.png"), "<sha of gone.png>");
  for (const char* font : {"DejaVuSans-Bold.ttf", "DejaVuSans-BoldOblique.ttf"}) {
    // The font package's own bytes are not part of what is checked.
    const std::string bytes = kvtest::read_file(dir + "/fonts/" + font);
    replace_all(text, "\"" + kvcore::sha256_hex(bytes) + "\",\"size\":" + std::to_string(bytes.size()),
                std::string("\"<sha of ") + font + ">\",\"size\":<size>");
  }
  replace_all(text, dir, "<dir>");
  // Puts neighbouring objects on lines of their own, which keeps differences in the golden file
  // readable.
  replace_all(text, "},{", "},\n{");
  expect_golden("obs29_rewritten.txt", text);

  // The bundle carries each content once, in first-use order, and no path of this PC.
  const ImportBundle b = import_bundle_build(rewritten, manifest);
  EXPECT_EQ(b.manifest.find(dir), std::string::npos);
  EXPECT_EQ(b.collection.find(dir), std::string::npos);
  std::vector<std::string> files;
  // Cuts off the temporary folder, leaving paths such as /media/logo.png.
  for (const std::string& f : b.files) files.push_back(f.substr(dir.size()));
  // The stinger is first because the scene is the first source and its item transitions follow it
  // directly. The script and the fonts are last, since modules and font lookup run after the
  // sources. Logo-Copy.PNG is absent as a duplicate, gone.png because it does not exist, and
  // DejaVuSans.ttf was not chosen for the requested faces.
  EXPECT_EQ(files, (std::vector<std::string>{"/media/stinger.webm", "/media/logo.png", "/media/mask.png",
                                             "/page/index.html", "/page/css/site.css", "/page/img/a.png",
                                             "/media/clip.mp4", "/media/text.txt", "/scripts/hello.lua",
                                             "/fonts/DejaVuSans-Bold.ttf", "/fonts/DejaVuSans-BoldOblique.ttf"}));
  EXPECT_EQ(b.blobs.size(), files.size() + 2);
}

}  // namespace
}  // namespace kvobsimport
