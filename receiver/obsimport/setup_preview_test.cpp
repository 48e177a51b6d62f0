/*
 * Runs the setup preview over one planted gaming PC setup and compares the outcome with exact
 * values and golden files. The first test goes the long way, from a bundle on disk through
 * manifest reading, limited parsing and preparation to the preview. The second feeds the same
 * collection to an inventory without lists, and the rest call the relink, URL and window parsing
 * helpers directly or hand in broken collections. The collection, manifest and inventory fixtures
 * depend on each other: paths, sizes, names and encoder ids in one are chosen to hit or miss
 * entries in another, so a change to one usually shifts expectations elsewhere.
 */
#include "receiver/obsimport/setup_preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "receiver/core/setup_guard.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::expect_golden;
using test::outcome;

// A collection as the gaming PC's OBS 31 on Windows saves it (trimmed to the members that matter),
// with secrets planted at every depth.
const char k_gaming_collection[] = R"JSON({
 "DesktopAudioDevice1":{"name":"Desktop Audio","id":"wasapi_output_capture","versioned_id":"wasapi_output_capture",
   "settings":{"device_id":"{0.0.0.00000000}.{gaming-speakers}"},"muted":false,"filters":[]},
 "AuxAudioDevice1":{"name":"Mic/Aux","id":"wasapi_input_capture","versioned_id":"wasapi_input_capture",
   "settings":{"device_id":"default"},"muted":false},
 "current_scene":"live_gameplay_fullscreen","current_program_scene":"live_gameplay_fullscreen",
 "current_transition":"Fade","name":"Gaming Scenes","stream_key":"live_1234567890abcdefghij",
 "scene_order":[{"name":"live_gameplay_fullscreen"}],
 "sources":[
  {"name":"live_gameplay_fullscreen","uuid":"u-scene","id":"scene","versioned_id":"scene","muted":false,
   "settings":{"items":[{"name":"Game","id":1},{"name":"Logo","id":2},{"name":"live_gameplay_fullscreen_cam","id":3}],
     "id_counter":3,"custom_size":false},
   "hotkeys":{"OBSBasic.SelectScene":[{"key":"OBS_KEY_F1","shift":true}]}},
  {"name":"Game","uuid":"u-game","id":"game_capture","versioned_id":"game_capture","muted":false,
   "settings":{"capture_mode":"window","window":"Game:UnityWndClass:Game.exe","capture_audio":true},
   "filters":[{"name":"Move","id":"move_source_filter","versioned_id":"move_source_filter",
     "settings":{"source":"Logo","target":"Nowhere","duration":300,"server":"rtmp://x.example/app"}}]},
  {"name":"Window","uuid":"u-win","id":"window_capture","versioned_id":"window_capture",
   "settings":{"window":"Chat:Chrome_WidgetWin_1:chrome.exe"}},
  {"name":"Screen","uuid":"u-mon","id":"monitor_capture","versioned_id":"monitor_capture","muted":true,
   "settings":{"monitor":0,"capture_audio":false}},
  {"name":"Game Sound","uuid":"u-app","id":"wasapi_process_output_capture","versioned_id":"wasapi_process_output_capture",
   "settings":{"window":"Game:UnityWndClass:Game.exe","priority":2}},
  {"name":"Odd App","uuid":"u-app2","id":"wasapi_process_output_capture","versioned_id":"wasapi_process_output_capture",
   "settings":{"window":"NoClass:Game.exe"}},
  {"name":"live_gameplay_fullscreen_cam","uuid":"u-cam","id":"dshow_input","versioned_id":"dshow_input",
   "settings":{"video_device_id":"HD Webcam:\\\\?\\usb#vid_1","last_video_device_id":"HD Webcam:\\\\?\\usb#vid_1",
     "audio_device_id":"Mic (HD Webcam)","last_audio_device_id":"x","res_type":1},
   "filters":[{"name":"Green","id":"chroma_key_filter","versioned_id":"chroma_key_filter_v2",
     "settings":{"key_color_type":"custom","key_color":65280,"similarity":420,
       "filters":"not a list"},
     "filters":[{"name":"Inner","id":"color_key_filter","versioned_id":"color_key_filter_v2",
       "settings":{"key_color":16711935,"key_color_type":"magenta"}}]},
    {"name":"VST","id":"vst_filter","versioned_id":"vst_filter",
     "settings":{"plugin_path":"C:\\VST\\Comp.dll","chunk_data":"AAAA","chunk_hash":"h"}},
    {"name":"Blur","id":"streamfx-filter-blur","versioned_id":"streamfx-filter-blur","settings":{"size":5,"token":"t"},
     "private_settings":{"x":1}}]},
  {"name":"Mic","uuid":"u-mic","id":"wasapi_input_capture","versioned_id":"wasapi_input_capture",
   "settings":{"device_id":"default"}},
  {"name":"Alerts","uuid":"u-br","id":"browser_source","versioned_id":"browser_source",
   "settings":{"url":"https://alerts.example/widget?token=abc","local_file":"C:\\overlays\\a.html","is_local_file":true,
     "css":"body{}","width":800,"headers":[{"name":"Authorization","value":"Bearer z"}]}},
  {"name":"Clip","uuid":"u-ff","id":"ffmpeg_source","versioned_id":"ffmpeg_source",
   "settings":{"local_file":"D:\\clips\\intro.mp4","input":"srt://x:9000","ffmpeg_options":"","is_local_file":true}},
  {"name":"Playlist","uuid":"u-vlc","id":"vlc_source","versioned_id":"vlc_source",
   "settings":{"playlist":[{"value":"D:\\clips\\intro.mp4","hidden":false},{"value":"https://cdn.example/x.m3u8"}],
     "loop":true}},
  {"name":"Logo","uuid":"u-img1","id":"image_source","versioned_id":"image_source",
   "settings":{"file":"C:\\Users\\gamer\\My Pictures\\logo.png","deep":{"list":[{"auth":{"refreshToken":"r"},
     "note":"https://user:pw@host.example/x","link":"https://h.example/p?a=1&token=2","user_name":"gamer","keyframes":2}]}}},
  {"name":"Logo 2","uuid":"u-img2","id":"image_source","versioned_id":"image_source",
   "settings":{"file":"file:///C:/Users/gamer/My%20Pictures/logo.png"}},
  {"name":"Gone","uuid":"u-img3","id":"image_source","versioned_id":"image_source",
   "settings":{"file":"C:\\Users\\gamer\\missing.png","other":"file://?bad","nested":["Z:\\x"]}},
  {"name":"Card","uuid":"u-dl","id":"decklink-input","versioned_id":"decklink-input",
   "settings":{"device_hash":"abc","mode_id":5}},
  {"name":"Text","uuid":"u-text","id":"text_gdiplus","versioned_id":"text_gdiplus_v3",
   "settings":{"text":"Hello","serverPassword":"pw","srv":"rist://h:1"},
   "hotkeys":{"libobs.mute":[{"key":"OBS_KEY_M","control":true}],"libobs.unmute":[]}},
  {"name":"Shader","uuid":"u-sh","id":"shader_filter","versioned_id":"shader_filter","settings":{}}
 ],
 "groups":[],
 "transitions":[{"name":"Stinger","id":"obs_stinger_transition","versioned_id":"obs_stinger_transition",
   "settings":{"path":"C:\\Users\\gamer\\My Pictures\\logo.png"}}],
 "quick_transitions":[{"name":"Cut","duration":300,"hotkeys":[{"key":"OBS_KEY_1"}],"id":1,"fade_to_black":false}],
 "saved_projectors":[{"saved_projectors":"x"}],
 "modules":{"scripts-tool":[{"path":"C:\\scripts\\a.lua","settings":{}}],"auto-scene-switcher":{"active":true,
   "interval":300},"output-timer":{"autoStartStreamTimer":false},"obs-websocket":{"ServerPassword":"p","Port":4455},
   "advanced-scene-switcher":{"x":1}},
 "canvases":[{"name":"Vertical","uuid":"c1"}],
 "resolution":{"x":1920,"y":1080},"version":2,
 "obs-multi-rtmp":{"targets":[{"server":"rtmp://a","key":"k"}]}
})JSON";

// The in-memory counterpart of k_gaming_manifest for the tests that skip the bundle on disk. Its
// media and plug-in lists repeat that JSON entry for entry, so edit the two together. It names no
// profile.
SetupManifest gaming_manifest() {
  SetupManifest m;
  // The name here differs on purpose from the collection's own "Gaming Scenes". The tests expect
  // "Gaming Scenes (Korvanel)" and its numbered form, which shows that the name inside the
  // collection wins over the manifest's.
  m.obs_version = "31.0.2";
  m.collection_name = "From Manifest";
  // The entries are keyed later by their original path. missing.png has size 0 and its first flag
  // set, matching "missing":true in the JSON manifest.
  m.media = {{"C:\\Users\\gamer\\My Pictures\\logo.png", "media/logo.png", 10, false, false},
             {"D:\\clips\\intro.mp4", "media/intro.mp4", 20, false, false},
             {"C:\\Users\\gamer\\missing.png", "media/missing.png", 0, true, false},
             {"C:\\scripts\\a.lua", "media/a.lua", 5, false, false}};
  // Set against debian_inventory, these cover a lower version (obs-browser 2.0 against 2.19.0), an
  // equal one (move-transition), a pre-release of the installed one (2.0.0-rc1 against 2.0.0),
  // empty versions, a name with a .dll ending, and modules that are not installed there.
  m.plugins = {{"obs-browser", "2.0"}, {"win-capture.dll", ""}, {"move-transition", "3.1.0"},
               {"aitum-multistream", "1.0.5"}, {"obs-shaderfilter", "2.0.0-rc1"}, {"streamfx", ""}};
  return m;
}

// What Debian's OBS 29.0.2 here lists (with this system's plug-in loaded), as the plug-in's
// inventory gives it.
ObsInventory debian_inventory(std::string media_folder) {
  ObsInventory inv;
  // Older than the manifest's 31.0.2, so the setup comes from a newer OBS than the one receiving
  // it.
  inv.obs_version = "29.0.2";
  inv.plugins = {{"obs-browser", "2.19.0"}, {"move-transition", "3.1.0"}, {"obs-shaderfilter", "2.0.0"}};
  // The Windows types used by the collection, such as game_capture, dshow_input, the wasapi ones
  // and text_gdiplus, are absent, so those sources cannot pass as they are. shader_filter is
  // absent too, although the obs-shaderfilter plug-in is listed above: having the module does not
  // imply having the type.
  inv.source_types = {{"scene", "group", "image_source", "color_source", "slideshow", "browser_source", "ffmpeg_source",
                       "text_ft2_source", "text_ft2_source_v2", "vlc_source", "decklink-input", "v4l2_input",
                       "pulse_input_capture", "pulse_output_capture", "xcomposite_input", "xshm_input",
                       "chroma_key_filter", "chroma_key_filter_v2", "color_key_filter", "color_key_filter_v2",
                       "vst_filter", "fade_transition", "cut_transition", "obs_stinger_transition", "move_source_filter",
                       "korvanel_dorezo", "korvanel_dorezo_app"},
                      true};
  // jim_nvenc, which the profile names for both stream and recording, is not in this list. That is
  // what makes the expected profile fall back to obs_x264.
  inv.encoders = {"obs_x264", "ffmpeg_aac", "ffmpeg_opus", "ffmpeg_vaapi"};
  // "default" is listed, and the collection's microphones use it. The gaming PC's speaker id is in
  // neither audio list.
  inv.audio_inputs = {{"default", "alsa_input.usb-mic"}, true};
  inv.audio_outputs = {{"default", "alsa_output.pci-speakers"}, true};
  inv.video_devices = {{"/dev/video0"}, true};
  // The second entry occupies the first name the import would choose, so the result has to move on
  // to "(Korvanel 2)". Its file name differs from its display name, because names and file names
  // are separate things to keep free.
  inv.collections = {{"Untitled", "Untitled"}, {"Gaming Scenes (Korvanel)", "Gaming_Scenes"}};
  // No profile here clashes with "Gaming (Korvanel)", so the profile gets the unnumbered name
  // while the collection gets a numbered one.
  inv.profiles = {{"Untitled", "Untitled"}};
  inv.media_folder = std::move(media_folder);
  return inv;
}

// Flattens each finding to severity|code|text in the order of the entries, so a golden file also
// catches findings that change places.
std::vector<std::string> check_lines(const SetupChecks& checks) {
  std::vector<std::string> out;
  for (const SetupCheck& c : checks.entries()) out.push_back(c.severity + "|" + c.code + "|" + c.text);
  return out;
}


// The bundle as the sender writes it from the gaming PC's OBS: manifest, collection, profile files
// and the media it carries.
const char k_gaming_manifest[] = R"JSON({"format":"korvanel-obs-setup","version":1,
 "created_utc":"2026-12-01T10:00:00Z","obs_version":"31.0.2",
 "collection":{"name":"From Manifest","file":"collection.json"},
 "profile":{"name":"Gaming","files":["profile/basic.ini","profile/streamEncoder.json"]},
 "media":[{"original":"C:\\Users\\gamer\\My Pictures\\logo.png","bundle_path":"media/logo.png","size":10},
  {"original":"D:\\clips\\intro.mp4","bundle_path":"media/intro.mp4","size":20},
  {"original":"C:\\Users\\gamer\\missing.png","bundle_path":"media/missing.png","size":0,"missing":true},
  {"original":"C:\\scripts\\a.lua","bundle_path":"media/a.lua","size":5}],
 "plugins":[{"module":"obs-browser","version":"2.0"},{"module":"win-capture.dll","version":""},
  {"module":"move-transition","version":"3.1.0"},{"module":"aitum-multistream","version":"1.0.5"},
  {"module":"obs-shaderfilter","version":"2.0.0-rc1"},{"module":"streamfx","version":""}]})JSON";

// The CRLF line ends are part of the test: the expected profile keeps them. The recording path is
// a Windows folder, and its line is expected to vanish from the result.
const char k_gaming_basic_ini[] =
    "[General]\r\nName=Gaming\r\n[AdvOut]\r\nEncoder=jim_nvenc\r\nRecEncoder=jim_nvenc\r\n"
    "RecFilePath=C:\\Videos\r\n[Output]\r\nMode=Advanced\r\n";

// Lays out the bundle under the temporary directory and returns its path, so dir must outlive
// every use of it. missing.png is deliberately not written, in line with its "missing" mark in the
// manifest.
std::string write_gaming_bundle(const kvtest::TempDir& dir) {
  const std::string bundle = dir.file("bundle");
  std::filesystem::create_directories(bundle + "/profile");
  std::filesystem::create_directories(bundle + "/media");
  kvtest::write_file(bundle + "/korvanel-setup.json", k_gaming_manifest);
  kvtest::write_file(bundle + "/collection.json", k_gaming_collection);
  kvtest::write_file(bundle + "/profile/basic.ini", k_gaming_basic_ini);
  // These settings belong to the encoder that gets replaced. The preview is given this file and
  // basic.ini, but the test expects a single profile file back.
  kvtest::write_file(bundle + "/profile/streamEncoder.json", R"({"bitrate":6000,"rate_control":"CBR","preset":"p5"})");
  // Ten bytes here and twenty for the clip below, equal to the sizes the manifest states. Change
  // both sides together.
  kvtest::write_file(bundle + "/media/logo.png", std::string(10, 'l'));
  kvtest::write_file(bundle + "/media/intro.mp4", std::string(20, 'i'));
  kvtest::write_file(bundle + "/media/a.lua", "print()");
  return bundle;
}

// The order of calls matters: the manifest names the profile members to read, and the collection
// must be prepared before it is previewed, since preview_collection expects it already cleaned.
TEST(SetupPreview, GamingCollectionAgainstDebianObs29) {
  kvtest::TempDir dir;
  const std::string bundle = write_gaming_bundle(dir);
  const SetupManifest manifest = setup_manifest_read(bundle);
  Json collection = setup_json_parse(setup_read_limited(setup_member_name(bundle, "collection.json"), k_setup_json_max_bytes));
  // Edits the collection in place and returns the names of what it took out. The checks on the
  // text below therefore look at the state before any preview work.
  const std::vector<std::string> not_carried = setup_collection_prepare(collection);
  // Searching the serialised text finds a leftover at any depth, without walking the tree to each
  // planted place.
  const std::string prepared = collection.to_string();
  for (const char* secret : {"live_1234567890abcdefghij", "rtmp://", "srt://", "rist://", "token=", "Bearer z",
                             "user:pw@", "refreshToken", "serverPassword", "ServerPassword", "\"pw\"", "\"auth\""})
    EXPECT_EQ(prepared.find(secret), std::string::npos) << secret;
  // Lookalikes that must survive. Hotkeys store their key under "key", the same member name the
  // multi-rtmp target uses for its secret, and the colour settings and "keyframes" merely contain
  // that word. A filter that matched names too broadly would fail here.
  for (const char* kept : {"\"user_name\":\"gamer\"", "\"keyframes\":2", "\"key\":\"OBS_KEY_M\"",
                           "\"key\":\"OBS_KEY_1\"", "\"key\":\"OBS_KEY_F1\"", "\"key_color\":65280",
                           "\"key_color_type\":\"custom\"", "\"key_color_type\":\"magenta\""})
    EXPECT_NE(prepared.find(kept), std::string::npos) << kept;
  // Top-level members come first, then modules as "modules/name", then filters by their own name.
  // It is not document order: obs-multi-rtmp stands last in the collection. "Move" is dropped
  // although the inventory lists its type, as the preparation is not given an inventory. "Inner",
  // a filter nested in "Green", is not reported.
  EXPECT_EQ(not_carried, (std::vector<std::string>{"obs-multi-rtmp", "modules/obs-websocket",
                                                   "modules/advanced-scene-switcher", "Move", "VST", "Blur"}));

  std::vector<ProfileFile> profile;
  // The name passed on is what follows the first slash, so "profile/basic.ini" becomes
  // "basic.ini", while the read uses the full member path. A member without a slash would keep its
  // whole name, because npos + 1 wraps to 0.
  for (const std::string& member : manifest.profile_files)
    profile.push_back({member.substr(member.find('/') + 1), setup_read_limited(setup_member_name(bundle, member), k_setup_json_max_bytes)});
  // The media folder contains a space and ends in a slash; the target paths below must keep the
  // space and have no doubled slash.
  const SetupPreview p = preview_collection(manifest, collection, profile, debian_inventory("/stage/my media/"));
  EXPECT_EQ(p.collection_name, "Gaming Scenes (Korvanel 2)");
  EXPECT_EQ(p.collection_file, "Gaming Scenes (Korvanel 2)");
  EXPECT_EQ(p.profile_name, "Gaming (Korvanel)");
  EXPECT_EQ(p.profile_folder, "Gaming (Korvanel)");
  // The next test previews the same collection without inventory lists or a profile and expects
  // false, so the collection alone does not block an import.
  EXPECT_TRUE(p.blocked);
  std::string golden_checks;
  for (const std::string& line : check_lines(p.checks)) golden_checks += line + "\n";
  expect_golden("gaming_checks.txt", golden_checks);
  expect_golden("gaming_collection.json", p.collection.to_string() + "\n");
  // One copy for each carried file, however many settings use it; the script went with
  // "scripts-tool" in the preparation.
  ASSERT_EQ(p.media_copies.size(), 2u);
  // Clip and the first playlist entry share intro.mp4. Logo, Logo 2 and the stinger share
  // logo.png, with Logo 2 writing it as a percent-encoded file URL, so both spellings must lead to
  // one manifest entry. missing.png has an entry too but yields no copy.
  EXPECT_EQ(p.media_copies[0].bundle_path, "media/intro.mp4");
  EXPECT_EQ(p.media_copies[0].target_path, "/stage/my media/intro.mp4");
  EXPECT_EQ(p.media_copies[1].bundle_path, "media/logo.png");
  EXPECT_EQ(p.media_copies[1].target_path, "/stage/my media/logo.png");
  ASSERT_EQ(p.profile_files.size(), 1u);
  // The name inside the file has to follow the new profile name. Both encoder lines change and the
  // recording path line is gone, while the rest stays byte for byte.
  EXPECT_EQ(p.profile_files[0].content,
            "[General]\r\nName=Gaming (Korvanel)\r\n[AdvOut]\r\nEncoder=obs_x264\r\nRecEncoder=obs_x264\r\n"
            "[Output]\r\nMode=Advanced\r\n");
}
// An inventory from an OBS that listed nothing (an older plug-in): no types, encoders or devices.
TEST(SetupPreview, GamingCollectionAgainstAnInventoryWithoutLists) {
  Json collection = json_parse(k_gaming_collection);
  setup_collection_prepare(collection);
  ObsInventory bare;
  // The one field that must be set: the collection uses carried media, and an empty folder would
  // throw, as BadInput shows.
  bare.media_folder = "/stage/media";
  const SetupPreview p = preview_collection(gaming_manifest(), collection, {}, bare);
  std::string golden_checks;
  for (const std::string& line : check_lines(p.checks)) golden_checks += line + "\n";
  expect_golden("gaming_checks_unlisted.txt", golden_checks);
  EXPECT_FALSE(p.blocked);
  // With no existing collections listed, the first candidate name is free.
  EXPECT_EQ(p.collection_name, "Gaming Scenes (Korvanel)");
  // An empty list of profile files means no profile is imported, so no name is chosen for one even
  // though a collection is.
  EXPECT_TRUE(p.profile_name.empty());
  EXPECT_TRUE(p.profile_files.empty());
}

TEST(SetupPreview, ScriptsRelinkAndMediaUrls) {
  SetupPreview preview;
  ObsInventory inv;
  // Two trailing slashes, which must collapse to one in the relinked path.
  inv.media_folder = "/stage/media//";
  const SetupManifest m = gaming_manifest();
  // The context refers to preview and inv, and its map will hold pointers into m.media. All three
  // must outlive it, and m.media must not grow or be reassigned meanwhile.
  RelinkContext context{preview, {}, inv, {}};
  for (const SetupMediaEntry& e : m.media) {
    std::string original = e.original;
    // emplace keeps the entry already present, so if two originals gave the same key, the first in
    // the manifest would win.
    context.media.emplace(setup_path_key(original), &e);
  }
  // The first path differs from the manifest's "C:\scripts\a.lua" in case and slashes, yet must
  // match. The number and the bare string test that malformed entries are passed over, and the
  // last path is one the bundle does not carry.
  Json doc = json_parse(R"({"sources":[],"modules":{"scripts-tool":[{"path":"c:/SCRIPTS/a.lua"},{"path":5},"x",
    {"path":"C:\\elsewhere\\b.lua"}]}})");
  relink_collection_media(doc, context);
  // Malformed entries stay exactly as they were, and the uncarried path becomes empty instead of
  // keeping a location from the gaming PC.
  EXPECT_EQ(doc.to_string(), R"({"sources":[],"modules":{"scripts-tool":[{"path":"/stage/media/a.lua"},{"path":5},"x",)"
                             R"({"path":""}]}})");
  ASSERT_EQ(preview.media_copies.size(), 1u);
  // An unencoded '#' would start a URL fragment and cut the file name short, hence %23.
  EXPECT_EQ(path_to_file_url("/stage/my media/a#b.png"), "file:///stage/my%20media/a%23b.png");
  EXPECT_EQ(path_to_file_url("C:/x y"), "file:///C:/x%20y");
  // The two leading slashes of a network path are not encoded as part of the path: what follows
  // them becomes the URL's host.
  EXPECT_EQ(path_to_file_url("//server/share/x"), "file://server/share/x");
  // The trailing backslash of the folder counts as a separator and is dropped, and the backslash
  // inside the name turns into a slash.
  EXPECT_EQ(relink_join("/a/b\\", "c\\d.png"), "/a/b/c/d.png");
}

// The setting must split into exactly three parts, so two or four give nothing. Escapes are
// decoded after the split: "Odd#22Game.exe" gives "Odd#Game.exe", while "My#3AGame#22.EXE" decodes
// to a name with a colon and is refused. A name without an .exe ending, or with nothing before it,
// is refused as well.
TEST(SetupPreview, CaptureTargets) {
  struct Case {
    const char* window;
    // An empty string means the setting must yield no executable.
    const char* exe;
  } cases[] = {
      {"Game:UnityWndClass:Game.exe", "Game.exe"},
      {"Title#3A x:Cls:My#3AGame#22.EXE", ""},  // ':' is refused in the name itself
      {"Title:Cls:Odd#22Game.exe", "Odd#Game.exe"},
      {"NoClass:Game.exe", ""},
      {"a:b:c:Game.exe", ""},
      {"a:b:Game.bin", ""},
      {"a:b:.exe", ""},
  };
  for (const Case& c : cases) {
    Json settings = json_make_object();
    settings.set("window", json_make_string(c.window));
    EXPECT_EQ(capture_targets(settings), c.exe) << c.window;
  }
}

TEST(SetupPreview, BadInput) {
  // Shared by all cases. It carries logo.png, which the media folder case needs: that source must
  // match a carried file before the missing folder matters.
  const SetupManifest manifest = gaming_manifest();
  ObsInventory inv;
  inv.media_folder = "/m";
  struct Case {
    const char* what;
    std::string collection;
    // Goes into the inventory, not the manifest, whose version stays valid. Empty is accepted, as
    // the case expecting "ok" shows.
    std::string obs_version;
    // The exact message of the exception, or "ok" when the call returns normally.
    std::string want;
  } cases[] = {
      {"no sources", R"({"name":"x"})", "", "The setup's collection is not an OBS scene collection."},
      {"sources an object", R"({"sources":{}})", "", "The setup's collection is not an OBS scene collection."},
      {"an array", R"([])", "", "The setup's collection is not an OBS scene collection."},
      {"21-digit version", R"({"sources":[]})", "123456789012345678901.0", "Invalid version number."},
      {"modules a string, groups an object", R"({"sources":[],"modules":"x","groups":{"a":{}}})", "", "ok"},
      {"media folder empty", R"({"sources":[{"id":"image_source","settings":{"file":"C:\\Users\\gamer\\My Pictures\\logo.png"}}]})",
       "", "No media folder on this PC."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the folder cleared for one does not carry over to the next.
    ObsInventory i = inv;
    i.obs_version = c.obs_version;
    // The case is picked by its description, so rewording that text in the table without changing
    // it here would leave the folder set and the expected error would not come.
    if (std::string(c.what) == "media folder empty") i.media_folder.clear();
    EXPECT_EQ(outcome([&] { preview_collection(manifest, json_parse(c.collection), {}, i); }), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kvobsimport
