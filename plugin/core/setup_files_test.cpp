// The setup import's file guards on real folders: the configuration root and its Locations, the
// path check on every element, limited reads, atomic metadata writes and moves that never replace.
#include "plugin/core/setup_files.h"

#include <util/config-file.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::filesystem::filesystem_error& e) {
    return std::string("fs:") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A throw-away OBS configuration: <tmp>/cfg/obs-studio with basic/, and the module's folder.
struct ObsConfig {
  kvtest::TempDir dir;
  std::string root = dir.file("cfg/obs-studio");
  std::string module = root + "/plugin_config/korvanel-receiver";
  ObsConfig() {
    EXPECT_TRUE(kvos::make_dirs(root + "/basic/scenes"));
    EXPECT_TRUE(kvos::make_dirs(module));
  }
};

struct AppConfig {
  config_t* config = nullptr;
  explicit AppConfig(const std::string& text) { EXPECT_EQ(config_open_string(&config, text.c_str()), CONFIG_SUCCESS); }
  ~AppConfig() { config_close(config); }
};

TEST(SetupFiles, ConfigRootIsTwoAboveTheModuleFolderAndItsLocationsMustBeTheSameFolder) {
  ObsConfig c;
  EXPECT_EQ(kvplugin::obs_config_root(c.module, nullptr), c.root);
  EXPECT_EQ(kvplugin::obs_config_root(c.module + "/", nullptr), c.root);
  EXPECT_EQ(kvplugin::obs_config_root(c.root + "/plugin_config/./korvanel-receiver", nullptr), c.root);
  EXPECT_EQ(error_text([&] { kvplugin::obs_config_root("", nullptr); }), "OBS config folder unavailable.");

  kvtest::make_symlink(c.dir.file("cfg"), c.dir.file("alias"));
  ASSERT_TRUE(kvos::make_dirs(c.dir.file("other/obs-studio")));
  struct Case {
    std::string locations;
    std::string error;
  } cases[] = {
      {"", ""},
      {"[Locations]\nConfiguration=" + c.dir.file("cfg") + "\n", ""},
      {"[Locations]\nSceneCollections=" + c.dir.file("alias") + "\n", ""},  // the same folder by another path
      {"[Locations]\nProfiles=\n", ""},
      {"[Locations]\nSceneCollections=" + c.dir.file("other") + "\n", "This OBS uses separate configuration folders."},
      {"[Locations]\nProfiles=" + c.dir.file("missing") + "\n", "This OBS uses separate configuration folders."},
  };
  for (const Case& k : cases) {
    AppConfig app(k.locations);
    EXPECT_EQ(error_text([&] { kvplugin::obs_config_root(c.module, app.config); }), k.error) << k.locations;
  }
}

TEST(SetupFiles, ConfigRootNeedsTheSettingsFolderAndNoLinkBelowIt) {
  ObsConfig c;
  ASSERT_TRUE(kvos::remove_dir(c.root + "/basic/scenes"));
  ASSERT_TRUE(kvos::remove_dir(c.root + "/basic"));
  EXPECT_EQ(error_text([&] { kvplugin::obs_config_root(c.module, nullptr); }), "OBS settings folder not found.");
  kvtest::write_file(c.root + "/basic", "a file");
  EXPECT_EQ(error_text([&] { kvplugin::obs_config_root(c.module, nullptr); }), "OBS settings folder not found.");
  ASSERT_TRUE(kvos::remove_file(c.root + "/basic"));
  ASSERT_TRUE(kvos::make_dirs(c.root + "/basic"));
  ASSERT_TRUE(kvos::make_dirs(c.dir.file("elsewhere")));
  kvtest::make_symlink(c.dir.file("elsewhere"), c.root + "/korvanel-setup");
  EXPECT_EQ(error_text([&] { kvplugin::obs_config_root(c.module, nullptr); }), "Setup path contains a link.");
}

TEST(SetupFiles, PathCheckRefusesRelativePathsAndLinksAnywhereButPassesWhatDoesNotExistYet) {
  kvtest::TempDir dir;
  ASSERT_TRUE(kvos::make_dirs(dir.file("real/inner")));
  kvtest::make_symlink(dir.file("real"), dir.file("link"));
  kvtest::write_file(dir.file("real/inner/file"), "x");
  kvtest::make_symlink(dir.file("real/inner/file"), dir.file("real/inner/file-link"));
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir.file("real/inner/file"), ""},
      {dir.file("real/inner/not/yet/there"), ""},
      {dir.file("link/inner/file"), "Setup path contains a link."},
      {dir.file("link"), "Setup path contains a link."},
      {dir.file("real/inner/file-link"), "Setup path contains a link."},
      {"relative/path", "Expected an absolute setup path."},
      {"", "Expected an absolute setup path."},
  };
  for (const Case& k : cases)
    EXPECT_EQ(error_text([&] { kvplugin::obs_setup_path_check(k.path); }), k.error) << k.path;
}

TEST(SetupFiles, ReadsUpToTheLimitAndNotOneByteMore) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("f"), std::string(100, 'a'));
  EXPECT_EQ(kvplugin::setup_file_read(dir.file("f"), 100), std::string(100, 'a'));
  EXPECT_EQ(error_text([&] { kvplugin::setup_file_read(dir.file("f"), 99); }), "Setup file is too large.");
  EXPECT_EQ(error_text([&] { kvplugin::setup_file_read("f", 99); }), "Expected an absolute setup path.");
  EXPECT_EQ(error_text([&] { kvplugin::setup_file_read(dir.file("missing"), 99); }).rfind("fs:", 0), 0u);
  ASSERT_TRUE(kvos::make_dirs(dir.file("folder")));
  EXPECT_EQ(error_text([&] { kvplugin::setup_file_read(dir.file("folder"), 1 << 20); }), "Cannot read setup file.");
  kvtest::write_file(dir.file("j"), "{\"name\":\"A\"}");
  kvtest::write_file(dir.file("bad"), "{\"name\":");
  EXPECT_TRUE(kvplugin::obs_data_from_file(dir.file("j"), 100));
  EXPECT_FALSE(kvplugin::obs_data_from_file(dir.file("bad"), 100));
}

// Names of the folder's entries.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<kvos::DirEntry> entries;
  kvos::list_dir(folder, &entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SetupFiles, MetadataIsReplacedWholeAndAFailedWriteLeavesNoTemporary) {
  kvtest::TempDir dir;
  kvplugin::obs_setup_write(dir.file("m.json"), "one");
  kvplugin::obs_setup_write(dir.file("m.json"), "two");
  EXPECT_EQ(kvtest::read_file(dir.file("m.json")), "two");
  EXPECT_EQ(error_text([&] { kvplugin::obs_setup_write(dir.file("m.json"), std::string(kvplugin::kSetupMetadataLimit + 1, 'x')); }),
            "Setup metadata is too large.");
  ASSERT_TRUE(kvos::make_dirs(dir.file("taken/inside")));  // a folder cannot be replaced by a file
  EXPECT_EQ(error_text([&] { kvplugin::obs_setup_write(dir.file("taken"), "three"); }), "Cannot save setup metadata.");
  EXPECT_EQ(error_text([&] { kvplugin::obs_setup_write(dir.file("nofolder/m.json"), "x"); }), "Cannot create setup metadata.");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"m.json", "taken"}));
  EXPECT_EQ(kvtest::read_file(dir.file("m.json")), "two");
}

TEST(SetupFiles, MovesNeverReplaceAndNeverGoThroughALink) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("a"), "A");
  kvtest::write_file(dir.file("b"), "B");
  EXPECT_FALSE(kvplugin::try_move(dir.file("a"), dir.file("b")));
  EXPECT_EQ(error_text([&] { kvplugin::obs_setup_move(dir.file("a"), dir.file("b")); }), "Could not move the setup file.");
  EXPECT_EQ(kvtest::read_file(dir.file("b")), "B");
  ASSERT_TRUE(kvos::make_dirs(dir.file("real")));
  kvtest::make_symlink(dir.file("real"), dir.file("link"));
  EXPECT_FALSE(kvplugin::try_move(dir.file("a"), dir.file("link/a")));
  EXPECT_FALSE(kvplugin::try_move(dir.file("a"), "relative"));
  kvplugin::obs_setup_move(dir.file("a"), dir.file("real/a"));
  EXPECT_EQ(kvtest::read_file(dir.file("real/a")), "A");
  EXPECT_FALSE(kvtest::exists(dir.file("a")));
}

TEST(SetupFiles, DataFolderFilesAndNames) {
  kvtest::TempDir dir;
  EXPECT_EQ(error_text([&] { kvplugin::data_folder_file("", "x.json"); }), "Korvanel data folder unavailable.");
  EXPECT_EQ(kvplugin::data_folder_file(dir.path(), "x.json"), dir.file("x.json"));
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {{"Stream", "stream", true}, {"ÉCRAN", "écran", true}, {"Stream", "Stream 2", false}, {"a", "\xff", false}};
  for (const Case& k : cases) EXPECT_EQ(kvplugin::same_name_ignoring_case(k.a, k.b), k.same) << k.a << " " << k.b;
  EXPECT_TRUE(kvplugin::string_list_has({"Untitled", "Stream (Korvanel)"}, "stream (korvanel)"));
  EXPECT_FALSE(kvplugin::string_list_has({}, "x"));
  EXPECT_EQ(kvplugin::setup_import_string(nullptr), "");
  EXPECT_EQ(kvplugin::setup_parent("/a/b/c"), "/a/b");
  EXPECT_EQ(kvplugin::setup_parent("/a"), "/");
  EXPECT_EQ(kvplugin::setup_leaf("/a/b/c/"), "c");
}

}  // namespace
