/*
 * Checks how paths are classified by their text, turned from file URLs into local paths, and
 * judged on disk before an import carries them. The first three tests are tables over plain text;
 * the later ones build real folders, links and a pipe in a temporary folder owned by the fixture.
 * States are compared as words such as "ready" or "missing", so renaming a state breaks these
 * tests. Where Windows and other systems treat a path differently, the test branches on the path
 * separator or is skipped.
 */
#include "receiver/obsimport/import_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/sha.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

// Matching ignores letter case and doubled slashes, takes both separators, and drops dots and
// spaces at the end of a segment, so "profiles." counts as "profiles". A segment has to match as a
// whole: ".farm-secrets2" is not private, and neither is the "scenes" folder beside "profiles".
TEST(ImportPaths, PrivatePlaces) {
  const struct {
    const char* path;
    bool is_private;
  } cases[] = {
      {"C:\\Users\\me\\AppData\\Roaming\\obs-studio\\basic\\profiles\\Main\\basic.ini", true},
      {"C:\\USERS\\ME\\APPDATA\\ROAMING\\OBS-STUDIO\\BASIC\\PROFILES\\MAIN\\BASIC.INI", true},
      {"C:\\Users\\me\\obs-studio\\basic\\profiles.\\Main\\basic.ini", true},
      {"/home/me/.config/obs-studio/basic/profiles/Main/basic.ini", true},
      {"/home/me/.config/obs-studio//basic/profiles", true},
      {"/home/me/.config/obs-studio/basic/scenes/Main.json", false},
      {"/srv/.farm-secrets/key", true},
      {"/srv/.farm-secrets. . /key", true},
      {"/srv/.farm-secrets2/key", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_class(c.path), c.is_private) << c.path;
}

// Plain paths pass through unchanged. A file URL loses its query and fragment and is
// percent-decoded; a host other than localhost becomes a "//server" path. Other schemes give an
// empty path with `local` false.
TEST(ImportPaths, FileUrlsAndSchemes) {
  const struct {
    const char* text;
    const char* path;
    bool local;
  } cases[] = {
      {"/home/me/a b.png", "/home/me/a b.png", true},
      {"pics/a.png", "pics/a.png", true},
      {"C:/x.png", "C:/x.png", true},
      {"file:///home/me/a%20b.png?x=1#top", "/home/me/a b.png", true},
      {"FILE:///C:/Media/My%20Pic.png?q", "C:/Media/My Pic.png", true},
      {"file://localhost/C:/Media/My%20Pic.png", "C:/Media/My Pic.png", true},
      {"file://LocalHost/home/x", "/home/x", true},
      {"file://server/share/a%20b.png", "//server/share/a b.png", true},
      {"file://server", "//server", true},
      {"http://example.com/a.png", "", false},
      {"data:image/png;base64,AAAA", "", false},
      {"file:%2e%2e/x", "../x", true},
  };
  for (const auto& c : cases) {
    const LocalPath p = file_url_local(c.text);
    EXPECT_EQ(p.path, c.path) << c.text;
    EXPECT_EQ(p.local, c.local) << c.text;
  }
  // One letter before the colon is enough for a scheme here, so a drive prefix passes as one too;
  // the table above still expects "C:/x.png" to come out as a local path.
  EXPECT_TRUE(has_url_scheme("c:x"));
  EXPECT_TRUE(has_url_scheme("a+b.c-d:"));
  EXPECT_FALSE(has_url_scheme("1a:"));
  EXPECT_FALSE(has_url_scheme("a_b:"));
  EXPECT_FALSE(is_drive_letter_path("C"));
  EXPECT_TRUE(is_drive_letter_path("z:"));
}

// Relative paths and full drive paths pass. Network paths, paths from a drive's root without the
// drive, drive-relative paths such as "C:x.png" and a second colon are refused. The rules work on
// text, so the results are the same on each platform.
TEST(ImportPaths, WindowsFlavourTextRules) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {{"C:\\Media\\x.png", true}, {"C:/Media/x.png", true}, {"pics\\x.png", true},
               {"\\\\server\\share\\x.png", false}, {"//server/share/x.png", false}, {"\\Media\\x.png", false},
               {"C:x.png", false}, {"C:", false}, {"C:\\Media\\x.png:stream", false}};
  for (const auto& c : cases) EXPECT_EQ(windows_media_path_ok(c.path), c.ok) << c.path;
}

class ImportFiles : public ::testing::Test {
 protected:
  // Has to stay above `folder`: members are initialised in declaration order, and the next
  // initialiser reads dir.path().
  kvtest::TempDir dir;
  // Links in the temporary folder's own path are resolved here, because a link on the way to a
  // file turns its state into "linked_path". The generic form has forward slashes, which at() and
  // root_of() count on.
  std::string folder = std::filesystem::weakly_canonical(dir.path()).generic_string();
  std::string at(const std::string& name) const { return folder + "/" + name; }
};

// The root of the file system that holds the test's folder ("/", or the drive's "C:/").
std::string root_of(const std::string& folder) {
  return kvos::path_separator == '/' ? std::string("/") : folder.substr(0, 3);
}

TEST_F(ImportFiles, LinkedPathStates) {
  std::filesystem::create_directories(at("real/sub"));
  kvtest::write_file(at("real/sub/pic.png"), "12345");
  PathAttributes a;
  // A ready file fills the attributes: the five bytes "12345" give size 5. Passing nullptr asks
  // for the state alone.
  EXPECT_EQ(linked_path_state(at("real/sub/pic.png"), &a), "ready");
  EXPECT_EQ(a.size, 5u);
  EXPECT_GT(a.write_time_ns, 0u);
  EXPECT_EQ(linked_path_state(at("real/sub/none.png"), nullptr), "missing");
  EXPECT_EQ(linked_path_state(at("real/sub/pic.png/x"), nullptr), "missing") << "a file where a folder should be";
  EXPECT_EQ(linked_path_state(at("real/sub"), nullptr), "not_a_file");
  EXPECT_EQ(linked_path_state(root_of(folder), nullptr), "not_a_file");
  EXPECT_EQ(linked_path_state("relative/pic.png", nullptr), "unsupported_location");
  EXPECT_EQ(linked_folder_state(at("real/sub")), "ready");
  // The checks above need no links, so they stand before this line and run in any case.
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(at("real"), at("linked"));
  kvtest::make_symlink(at("real/sub/pic.png"), at("pic-link.png"));
  EXPECT_EQ(linked_path_state(at("linked/sub/pic.png"), nullptr), "linked_path") << "a link on the way";
  EXPECT_EQ(linked_path_state(at("pic-link.png"), nullptr), "linked_path");
  EXPECT_EQ(linked_folder_state(at("linked/sub")), "linked_path");
}

TEST_F(ImportFiles, DeviceIsNotAFile) {
  if (kvos::path_separator != '/') GTEST_SKIP() << "Windows keeps its devices out of its folders (\\\\.\\ names them)";
  EXPECT_EQ(linked_path_state("/dev/null", nullptr), "not_a_file");
}

TEST_F(ImportFiles, Readiness) {
  std::filesystem::create_directories(at("media"));
  const std::string bytes(200000, 'x');
  kvtest::write_file(at("media/big.PNG"), bytes);
  std::filesystem::create_directories(at("obs-studio/basic/profiles/Main"));
  kvtest::write_file(at("obs-studio/basic/profiles/Main/basic.ini"), "[x]");

  // The "." and ".." parts are folded before the file is looked up, so the reported path is
  // "media/big.PNG" under the folder, with its letter case kept.
  MediaReadiness r = media_readiness(folder, "media/../media/./big.PNG");
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.path, at("media/big.PNG"));
  EXPECT_EQ(r.size, bytes.size());
  EXPECT_EQ(r.sha256, kvcore::sha256_soft_hex(bytes.data(), bytes.size()));
  struct Case {
    std::string path;
    const char* state;
    std::string shown;
  };
  std::vector<Case> cases;
  if (kvos::path_separator == '/') {
    kvtest::write_file(at("media/a:b.png"), "colon");
    EXPECT_EQ(media_readiness("/nowhere", at("media/a:b.png")).state, "ready") << "':' is an ordinary character here";
    // A drive path names another PC's disk.
    cases.push_back({"C:\\media\\x.png", "unsupported_location", "C:\\media\\x.png"});
  } else {
    // A drive path is this PC's own, and replaces the folder it is read against.
    EXPECT_EQ(media_readiness("Z:\\nowhere", at("media/big.PNG")).state, "ready");
    // A refused path can still be shown normalised: the backslashes become slashes and the "."
    // part goes.
    cases.push_back({folder + "\\media\\.\\big.PNG:stream", "unsupported_location", at("media/big.PNG:stream")});
    cases.push_back({"media:x.png", "unsupported_location", at("media:x.png")});
    cases.push_back({"\\media\\x.png", "unsupported_location", "\\media\\x.png"});
    // Cutting two characters removes the "C:", which leaves a path from the root of a drive it
    // does not name. It is shown as given.
    cases.push_back({at("media/none.png").substr(2), "unsupported_location", at("media/none.png").substr(2)});
  }
  // The explicit length keeps the zero byte inside the string, where a plain literal would end.
  // Private paths come back with an empty path, so the result does not repeat the location, even
  // when ".." disguises it: "basic/x/../profiles" folds to "basic/profiles".
  cases.insert(cases.end(), {
      {"c:x.png", "unsupported_location", "c:x.png"},
      {"//server/share/x.png", "unsupported_location", "//server/share/x.png"},
      {"\\\\server\\share\\x.png", "unsupported_location", "\\\\server\\share\\x.png"},
      {std::string("media/x\0.png", 11), "unreadable", std::string("media/x\0.png", 11)},
      {"obs-studio/basic/profiles/Main/basic.ini", "private_path", ""},
      {"obs-studio/basic/x/../profiles/Main/basic.ini", "private_path", ""},
      {"media/none.png", "missing", at("media/none.png")},
      {"media", "not_a_file", at("media")},
  });
  for (const Case& c : cases) {
    const MediaReadiness m = media_readiness(folder, c.path);
    EXPECT_EQ(m.state, c.state) << c.path;
    EXPECT_EQ(m.path, c.shown) << c.path;
    // A state other than "ready" carries neither digest nor size, whatever the reason for it.
    EXPECT_TRUE(m.sha256.empty());
    EXPECT_EQ(m.size, 0u);
  }
}

// A FIFO is no file to carry, and looking at one never waits for a writer.
TEST_F(ImportFiles, NamedPipeIsNotAFile) {
  std::filesystem::create_directories(at("media"));
  KV_NEED_FIFO(at("media/pipe.png"));
  EXPECT_EQ(linked_path_state(at("media/pipe.png"), nullptr), "not_a_file");
  const MediaReadiness m = media_readiness(folder, "media/pipe.png");
  EXPECT_EQ(m.state, "not_a_file");
  EXPECT_EQ(m.path, at("media/pipe.png"));
  EXPECT_TRUE(m.sha256.empty());
}

// `before` keeps the attributes from the check. The first hash still finds the same 5 bytes; then
// the file is rewritten with 14 bytes, so the old attributes no longer fit and the result is
// "changed" without a digest.
TEST_F(ImportFiles, AppendedBetweenCheckAndHashIsChanged) {
  kvtest::write_file(at("grow.png"), "first");
  PathAttributes before;
  ASSERT_EQ(linked_path_state(at("grow.png"), &before), "ready");
  EXPECT_EQ(media_hash(at("grow.png"), before).state, "ready");
  kvtest::write_file(at("grow.png"), "first and more");
  const MediaReadiness r = media_hash(at("grow.png"), before);
  EXPECT_EQ(r.state, "changed");
  EXPECT_TRUE(r.sha256.empty());
}

}  // namespace
}  // namespace kvobsimport
