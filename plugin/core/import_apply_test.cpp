// Opening an imported collection in a real libobs with a fake frontend that adds collections as
// OBS does: the request file's rules, the free name, the collection written into OBS's blank file,
// the fonts added to the process through fontconfig, applied.txt and a repeat that only switches.
#include "plugin/core/import_apply.h"

#include <obs.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/private_fonts.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/setup_files.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

// This name is 49 bytes long, which lets the cases below make one that is a byte short with
// substr(0, 48) and one that is a byte long by appending a digit.
constexpr char kFolder[] = "0123456789abcdef-0123456789abcdef0123456789abcdef";
// The tests copy this real font, so it must be installed at this path. Without it
// std::filesystem::copy_file throws and the test fails.
constexpr char kFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

TEST(ImportNames, FolderNamesAndFreeCollectionNames) {
  EXPECT_TRUE(kvplugin::valid_import_name(kFolder));
  for (const char* bad : {"0123456789abcdef-0123456789abcdef0123456789abcde",    // 48
                          "0123456789abcdef-0123456789abcdef0123456789abcdef0",  // 50
                          "0123456789ABCDEF-0123456789abcdef0123456789abcdef",
                          "0123456789abcdef_0123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(kvplugin::valid_import_name(bad)) << bad;
  EXPECT_EQ(kvplugin::import_collection_name("Stream", 1), "Stream (Korvanel)");
  EXPECT_EQ(kvplugin::import_collection_name("Stream", 3), "Stream (Korvanel 3)");
  // 179 bytes and a two-byte "é" across byte 180: the cut falls before it.
  const std::string long_name = std::string(179, 'a') + "\xc3\xa9" + std::string(19, 'b');
  ASSERT_EQ(long_name.size(), 200u);
  EXPECT_EQ(kvplugin::import_collection_name(long_name, 1), std::string(179, 'a') + " (Korvanel)");
  // With plain ASCII all 180 bytes are kept. The suffix comes on top of the limit, so the finished
  // name is longer than 180 bytes.
  EXPECT_EQ(kvplugin::import_collection_name(std::string(200, 'a'), 1), std::string(180, 'a') + " (Korvanel)");
}

// Builds an OBS configuration tree and a data folder in a temporary directory, and fills a Module
// by hand instead of calling module_load(). The tests can then call import_apply_file() directly
// and look at the files and the fake frontend afterwards.
class ImportApply : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so this one has to check for it
    // before it touches libobs.
    if (IsSkipped()) return;
    ASSERT_TRUE(kvos::make_dirs(scenes_));
    ASSERT_TRUE(kvos::make_dirs(import_ + "/korvanel-cache/fonts"));
    ASSERT_TRUE(kvos::make_dirs(root_ + "/plugin_config/korvanel-receiver"));
    kvtest::write_file(scenes_ + "/Untitled.json", "{\"name\":\"Untitled\",\"sources\":[]}");
    kvtest::write_file(import_ + "/collection.json", collection("Stream"));
    write_request(kFolder);
    m_.frontend = &fe_;
    m_.options.config_dir = root_ + "/plugin_config/korvanel-receiver";
    m_.options.data_dir = data_;
    // Plays OBS's part in adding a collection: a blank file appears under the new name, the name
    // is listed and it becomes the current one. The import is then written over that blank file.
    fe_.on_add_collection = [this](const std::string& name) {
      kvtest::write_file(scenes_ + "/" + name + ".json", "{\"name\":\"" + name + "\",\"sources\":[]}");
      fe_.collection_list.push_back(name);
      fe_.collection = name;
      return true;
    };
    game_ = obs_scene_create("Game");
    fe_.set_scene(obs_scene_get_source(game_));
  }
  void TearDown() override {
    // TearDown() also runs after a skipped SetUp(), when there may be no host and no scene to take
    // down.
    if (!host_) return;
    fe_.set_scene(nullptr);
    if (game_) {
      obs_source_remove(obs_scene_get_source(game_));
      obs_scene_release(game_);
    }
    // The list of added fonts belongs to the process, not to the fixture, so fonts left in it
    // would show up in the next test.
    kvplugin::unload_import_fonts();
  }
  // The strings are joined without JSON escaping, so names must hold no quotes or backslashes. The
  // default has one source because an empty list is refused.
  static std::string collection(const std::string& name, const char* sources = "[{\"name\":\"Text\"}]") {
    return "{\"name\":\"" + name + "\",\"sources\":" + sources + ",\"current_scene\":\"Game\",\"current_program_scene\":\"Game\"}";
  }
  // The file name carries session 7 and request 9, padded to eight digits. They must match the
  // numbers run() passes, or the request is not found.
  void write_request(const std::string& bytes) { kvtest::write_file(data_ + "/obs-import/apply-00000007-00000009.txt", bytes); }
  std::string run(bool* ok = nullptr) {
    std::string reply;
    const bool done = kvplugin::import_apply_file(m_, 7, 9, &reply);
    if (ok) *ok = done;
    return reply;
  }

  // Members are initialised in the order they are declared, and the paths build on each other:
  // dir_ comes first, root_ before scenes_, and data_ before import_.
  kvtest::TempDir dir_;
  std::string root_ = dir_.file("config/obs-studio");
  std::string scenes_ = root_ + "/basic/scenes";
  std::string data_ = dir_.file("data");
  std::string import_ = data_ + "/obs-import/" + kFolder;
  kvtest::FakeFrontend fe_;
  kvplugin::Module m_;
  obs_scene_t* game_ = nullptr;
};

TEST_F(ImportApply, OpensTheImportUnderAFreeNameWithItsFontsAndARepeatOnlySwitches) {
  // "Stream (Korvanel)" is taken, and "stream (korvanel 2)" blocks the second name because case is
  // ignored, so the third try is the first free name.
  fe_.collection_list = {"Untitled", "Stream (Korvanel)", "stream (korvanel 2)"};
  // The upper-case extension checks that font files are recognised whatever the case of their
  // ending.
  const std::string font = import_ + "/korvanel-cache/fonts/Mono.TTF";
  std::filesystem::copy_file(kFont, font);
  bool ok = false;
  EXPECT_EQ(run(&ok), "Imported and opened your Korvanel scenes.");
  EXPECT_TRUE(ok);
  EXPECT_EQ(fe_.collection, "Stream (Korvanel 3)");
  EXPECT_EQ(kvtest::read_file(import_ + "/applied.txt"), "Stream (Korvanel 3)");
  kvplugin::ObsData written(obs_data_create_from_json_file((scenes_ + "/Stream (Korvanel 3).json").c_str()));
  ASSERT_TRUE(written);
  EXPECT_STREQ(obs_data_get_string(written.get(), "name"), "Stream (Korvanel 3)");
  EXPECT_EQ(obs_data_get_string(written.get(), "current_scene"), std::string("Game"));
  EXPECT_EQ(kvplugin::loaded_import_fonts(), std::vector<std::string>{font});
  EXPECT_TRUE(kvos::private_font_listed(font)) << "the process's own font lookup finds it";

  // Puts the user back in another collection. The second run finds applied.txt and must return to
  // the same name, not go on to "(Korvanel 4)".
  fe_.collection = "Untitled";
  EXPECT_EQ(run(&ok), "Imported and opened your Korvanel scenes.");
  EXPECT_EQ(fe_.collection, "Stream (Korvanel 3)");
  EXPECT_EQ(fe_.collection_adds, 1) << "a repeat only switches";

  kvplugin::unload_import_fonts();
  EXPECT_TRUE(kvplugin::loaded_import_fonts().empty());
  EXPECT_FALSE(kvos::private_font_listed(font));
  kvplugin::load_applied_import_fonts(data_);  // the next module load
  EXPECT_EQ(kvplugin::loaded_import_fonts(), std::vector<std::string>{font});
}

TEST_F(ImportApply, AFontThatCannotBeAddedIsSaidAndAFontAddedBeforeIsNotCounted) {
  std::filesystem::copy_file(kFont, import_ + "/korvanel-cache/fonts/a.ttf");
  kvtest::write_file(import_ + "/korvanel-cache/fonts/broken.otf", "not a font");
  kvtest::write_file(import_ + "/korvanel-cache/fonts/readme.txt", "skipped");
  EXPECT_EQ(run(), "Opened your scenes. Check the copied fonts.");
  EXPECT_EQ(kvplugin::load_import_fonts(import_), 1) << "only the broken one again";
  EXPECT_EQ(kvplugin::loaded_import_fonts().size(), 1u);
  EXPECT_EQ(kvplugin::load_import_fonts(dir_.file("nothing")), 0);
}

// Each case must be refused before the frontend is asked for a collection, which the count of 0
// adds proves, so a bad import leaves no blank collection behind.
TEST_F(ImportApply, BadRequestFilesAndCollectionsAreRefused) {
  struct Case {
    const char* what;
    std::string request, collection;
    const char* text;
  } cases[] = {
      {"48 bytes", std::string(kFolder).substr(0, 48), collection("Stream"), "The import files are unavailable."},
      {"50 bytes", std::string(kFolder) + "0", collection("Stream"), "The import files are unavailable."},
      {"upper case", "0123456789ABCDEF-0123456789abcdef0123456789abcdef", collection("Stream"),
       "The import files are unavailable."},
      {"zero byte", std::string(kFolder).substr(0, 48) + std::string(1, '\0'), collection("Stream"),
       "The import files are unavailable."},
      {"no sources member", kFolder, "{\"name\":\"Stream\"}", "OBS could not open the imported collection."},
      {"empty sources", kFolder, collection("Stream", "[]"), "OBS could not open the imported collection."},
      {"empty name", kFolder, collection(""), "OBS could not open the imported collection."},
      {"not JSON", kFolder, "{", "The import files are unavailable."},
  };
  for (const Case& c : cases) {
    write_request(c.request);
    kvtest::write_file(import_ + "/collection.json", c.collection);
    // Starts as true so that the check below can pass only on the value the call returned.
    bool ok = true;
    EXPECT_EQ(run(&ok), c.text) << c.what;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(fe_.collection_adds, 0) << c.what;
  }
  write_request(kFolder);
  kvtest::write_file(import_ + "/collection.json", collection("Stream"));
  // An active virtual camera alone is enough to block an import, though nothing is streaming or
  // recording.
  fe_.virtualcam = true;
  EXPECT_EQ(run(), "Stop OBS outputs and Send to LIVE Studio before importing scenes.");
  fe_.virtualcam = false;
  // When OBS refuses the new collection, the current one stays and no applied.txt is written, so a
  // later module load does not take this import for an applied one.
  fe_.on_add_collection = [](const std::string&) { return false; };
  EXPECT_EQ(run(), "OBS could not open the imported collection.");
  EXPECT_EQ(fe_.collection, "Untitled");
  EXPECT_FALSE(kvtest::exists(import_ + "/applied.txt"));
}

}  // namespace

namespace {

// The module's own load and unload bring the fonts of applied imports back and take them away.
TEST_F(ImportApply, ModuleLoadAddsTheFontsOfAppliedImportsAndUnloadRemovesThem) {
  const std::string font = import_ + "/korvanel-cache/fonts/Mono.ttf";
  std::filesystem::copy_file(kFont, font);
  // This folder has both a font and an applied.txt, so its upper-case name is the one thing that
  // keeps it out.
  const std::string upper = data_ + "/obs-import/0123456789ABCDEF-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(kvos::make_dirs(upper + "/korvanel-cache/fonts"));
  std::filesystem::copy_file(kFont, upper + "/korvanel-cache/fonts/Other.ttf");
  kvtest::write_file(upper + "/applied.txt", "Other");
  kvplugin::ModuleOptions options;
  // Unique block names keep this module apart from other tests or a running OBS on the same
  // machine.
  options.obs_block_name = kvtest::unique_object_name("Obs");
  options.rx_block_name = kvtest::unique_object_name("Rx");
  options.data_dir = data_;
  options.config_dir = root_ + "/plugin_config/korvanel-receiver";

  ASSERT_TRUE(kvplugin::module_load(fe_, options));
  EXPECT_TRUE(kvplugin::loaded_import_fonts().empty()) << "not applied yet";
  kvplugin::module_unload();
  // Writing applied.txt between two loads is the only change, so it alone accounts for the font
  // appearing the second time.
  kvtest::write_file(import_ + "/applied.txt", "Stream (Korvanel)");
  ASSERT_TRUE(kvplugin::module_load(fe_, options));
  EXPECT_EQ(kvplugin::loaded_import_fonts(), std::vector<std::string>{font}) << "an upper-case folder name is no import";
  EXPECT_TRUE(kvos::private_font_listed(font));
  kvplugin::module_unload();
  EXPECT_TRUE(kvplugin::loaded_import_fonts().empty());
  EXPECT_FALSE(kvos::private_font_listed(font));
}

}  // namespace
