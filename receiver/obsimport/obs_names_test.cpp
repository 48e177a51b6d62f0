/*
 * Checks how collections and profiles are listed from a folder, and how free display and file
 * names are picked from the taken ones. The listing tests build a small tree in a temporary
 * folder, turn each returned pair into a "file=name" row and sort the rows, so the expectation
 * doesn't hang on directory order. The naming tests work on literal strings and lists, mostly at
 * the edges: blank input, broken UTF-8, reserved names and a list with no number left. The last
 * test pins down which letters the two comparisons fold.
 */
#include "receiver/obsimport/obs_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::outcome;

TEST(ObsNames, ListsOfAFolderWithOddEntries) {
  kvtest::TempDir dir;
  const std::string scenes = dir.file("basic/scenes"), profiles = dir.file("basic/profiles");
  std::filesystem::create_directories(scenes);
  // A folder whose name ends in .json; it must not show up as a collection row.
  std::filesystem::create_directories(scenes + "/d.json");
  std::filesystem::create_directories(profiles + "/Untitled");
  std::filesystem::create_directories(profiles + "/Bare");
  // The byte order mark and the trailing line break must not stop the name from being read.
  kvtest::write_file(scenes + "/A.json", "\xEF\xBB\xBF{\"name\":\"Alpha\"}\r\n");
  kvtest::write_file(scenes + "/b.JSON", "{\"name\":\"Beta\",\"sources\":[]}");
  kvtest::write_file(scenes + "/c.json.bak", "{\"name\":\"Backup\"}");
  kvtest::write_file(scenes + "/.json", "{\"name\":\"Dot\"}");
  kvtest::write_file(scenes + "/bad.json", "{\"name\":");
  // Text after the object spoils the whole file, so its row is "trail=" and not "trail=T".
  kvtest::write_file(scenes + "/trail.json", "{\"name\":\"T\"} x");
  kvtest::write_file(scenes + "/noname.json", "{\"name\":5}");
  kvtest::write_file(profiles + "/Untitled/basic.ini", "[General]\nName= Untitled \n");
  kvtest::write_file(profiles + "/stray.txt", "x");

  ObsInventory inv = obs_names_in_use(dir.path());
  std::vector<std::string> collections;
  for (const NamePair& p : inv.collections) collections.push_back(p.file + "=" + p.name);
  std::sort(collections.begin(), collections.end());
  EXPECT_EQ(collections, (std::vector<std::string>{"A=Alpha", "b=Beta", "bad=", "noname=", "trail="}));
  std::vector<std::string> profile_rows;
  for (const NamePair& p : inv.profiles) profile_rows.push_back(p.file + "=" + p.name);
  std::sort(profile_rows.begin(), profile_rows.end());
  EXPECT_EQ(profile_rows, (std::vector<std::string>{"Bare=", "Untitled=Untitled"}));

  // Taken: non-empty names first, then every file name.
  const std::vector<std::string> taken = taken_names(inv.collections);
  // Alpha and Beta are the two known names and five files were listed, so unknown names add no
  // empty entries: 2 + 5 = 7.
  EXPECT_EQ(taken.size(), 2u + 5u);
  EXPECT_EQ(free_name("Alpha", taken), "Alpha (Korvanel)");
  EXPECT_TRUE(obs_names_in_use(dir.file("missing")).collections.empty());
}

TEST(ObsNames, CollectionBehindALinkIsListedWithoutItsName) {
  KV_NEED_SYMLINKS();
  kvtest::TempDir dir;
  const std::string scenes = dir.file("basic/scenes");
  std::filesystem::create_directories(scenes);
  kvtest::write_file(scenes + "/A.json", "{\"name\":\"Alpha\"}");
  kvtest::make_symlink(scenes + "/A.json", scenes + "/link.json");
  std::vector<std::string> collections;
  for (const NamePair& p : obs_names_in_use(dir.path()).collections) collections.push_back(p.file + "=" + p.name);
  std::sort(collections.begin(), collections.end());
  // The setup read refuses links, so the name behind one stays unknown; its file name is still taken.
  EXPECT_EQ(collections, (std::vector<std::string>{"A=Alpha", "link="}));
}

TEST(ObsNames, FreeNames) {
  // The two steps are chained: display is what free_name must return for wanted, and that result
  // is then given to free_import_name with the same taken list. "Stream" gets the number 2 because
  // the taken entry matches its first candidate in another letter case. A tab becomes "_" before
  // trimming, so " \t " leaves "_", while two plain spaces leave nothing and fall back to
  // "Imported".
  struct Case {
    std::string wanted;
    std::vector<std::string> taken;
    std::string display, file;
  } cases[] = {
      {"Stream", {"stream (korvanel)"}, "Stream (Korvanel 2)", "Stream (Korvanel 2)"},
      {"a\tb", {}, "a_b (Korvanel)", "a_b (Korvanel)"},
      {"", {}, "Imported (Korvanel)", "Imported (Korvanel)"},
      {" \t ", {}, "_ (Korvanel)", "_ (Korvanel)"},
      {"  ", {}, "Imported (Korvanel)", "Imported (Korvanel)"},
      {"\xff", {}, "Imported (Korvanel)", "Imported (Korvanel)"},
      {"My: Scene?", {}, "My: Scene? (Korvanel)", "My_ Scene_ (Korvanel)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_name(c.wanted, c.taken), c.display) << c.wanted;
    EXPECT_EQ(free_import_name(c.display, c.taken), c.file) << c.wanted;
  }
  EXPECT_EQ(free_import_name("My: Scene?", {}), "My_ Scene_");
  EXPECT_EQ(free_import_name("Scene...", {}), "Scene");
  EXPECT_EQ(free_import_name("con", {}), "Korvanel import con");
  EXPECT_EQ(free_import_name(". .", {}), "Korvanel import");
  EXPECT_EQ(free_import_name("Scene", {"scene"}), "Scene 2");
  EXPECT_EQ(free_import_name("Caf\xC3\xA9 |x", {}), "Caf\xC3\xA9 _x");
  // 200 bytes of two-byte letters: cut to 180 bytes (90 letters) at a sequence boundary.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";
  // The one-byte "x" moves each letter to an odd offset, so a cut at 180 bytes would split one.
  // What stays is "x" and 89 whole letters, 1 + 178 = 179 bytes.
  long_name = "x" + long_name;
  const std::string cut = free_name(long_name, {});
  EXPECT_EQ(cut, "x" + long_name.substr(1, 178) + " (Korvanel)");

  std::vector<std::string> taken = {"S (Korvanel)"};
  std::vector<std::string> files = {"S"};
  // Together with the unnumbered entry this takes every candidate up to 999, which leaves 1000 as
  // the last number that can be given out.
  for (int n = 2; n <= 999; ++n) {
    taken.push_back("S (Korvanel " + std::to_string(n) + ")");
    files.push_back("S " + std::to_string(n));
  }
  EXPECT_EQ(free_name("S", taken), "S (Korvanel 1000)");
  EXPECT_EQ(free_import_name("S", files), "S 1000");
  // Lower-case entries take number 1000 as well, so both searches must now end in an exception.
  taken.push_back("s (korvanel 1000)");
  files.push_back("s 1000");
  EXPECT_EQ(outcome([&] { free_name("S", taken); }), "No free name");
  EXPECT_EQ(outcome([&] { free_import_name("S", files); }), "No free file name");
}

TEST(ObsNames, Comparisons) {
  EXPECT_TRUE(name_equal_ci("ABC xyz", "abc XYZ"));
  EXPECT_FALSE(name_equal_ci("\xC3\x89", "\xC3\xA9"));  // only A-Z fold
  // Here letters outside ASCII do fold, in both directions within one string.
  EXPECT_TRUE(ordinal_equal("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));
  EXPECT_TRUE(ordinal_equal("\xD0\x9C\xD0\xBE\xD0\xB9", "\xD0\xBC\xD0\x9E\xD0\x99"));  // Cyrillic
  EXPECT_FALSE(ordinal_equal("abc", "abd"));
  // Bytes that are not valid UTF-8 must not all compare as the same replacement character; the
  // next line shows that such text still equals itself.
  EXPECT_FALSE(ordinal_equal("\xff", "\xfe"));
  EXPECT_TRUE(ordinal_equal("\xff", "\xff"));
  EXPECT_FALSE(ordinal_equal("ss", "\xC3\x9F"));  // no multi-character folding
}

}  // namespace
}  // namespace kvobsimport
