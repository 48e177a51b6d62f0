/*
 * Exercises the INI parser on literal texts, then the selection and sentinel lookups on temporary
 * folders, and last the process scan against a real child process. Parser results are compared
 * record by record, while refusals are mostly compared as the text that outcome returns for a
 * call. The running test also swaps the process-wide hook and has to put it back before it ends.
 */
#include "receiver/obsimport/obs_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "platform/clock.h"
#include "testing/child.h"
#include "testing/self_child.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

// One expected IniEntry in plain literals. Lines that are not keys expect an empty key and value,
// since ini_read fills those two for key lines alone.
struct Line {
  const char* line;
  const char* section;
  const char* key;
  const char* value;
  bool is_key;
};

// The size is an ASSERT because the loop indexes ini.entries by the positions of want; a shorter
// list would be read past its end. The streamed index tells which record differs.
void expect_entries(const IniFile& ini, const std::vector<Line>& want) {
  ASSERT_EQ(ini.entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const IniEntry& e = ini.entries[i];
    EXPECT_EQ(e.line, want[i].line) << i;
    EXPECT_EQ(e.section, want[i].section) << i;
    EXPECT_EQ(e.key, want[i].key) << i;
    EXPECT_EQ(e.value, want[i].value) << i;
    EXPECT_EQ(e.is_key, want[i].is_key) << i;
  }
}

TEST(IniRead, LinesSectionsKeysAndValues) {
  const IniFile a = ini_read("[Basic]\r\nSceneCollection = My Scenes \r\n");
  // The value keeps the blank after '=' but loses the one at the line's end, because the line is
  // trimmed before it is split. The line field keeps both.
  expect_entries(a, {{"[Basic]", "Basic", "", "", false},
                     {"SceneCollection = My Scenes ", "Basic", "SceneCollection", " My Scenes", true}});
  EXPECT_EQ(a.newline, "\r\n");
  EXPECT_FALSE(a.had_bom);

  // Packs the odd spellings into one text: a key before any header, blanks inside brackets, both
  // comment signs, a line without '=', an empty key, an empty value, a repeated key and a last
  // line without LF.
  const IniFile b = ini_read(
      "top=1\n[ Basic ]\nSceneCollection=x\n[basic]\n; a=b\n# a=b\na\n=x\n\n  key\t= v = w \t\n[]\nk=\n[Basic]\n"
      "SceneCollection=first\nSceneCollection=second\nlast=no-lf");
  EXPECT_EQ(b.newline, "\n");
  // A header record already carries the section it opens. "[]" opens the section with the empty
  // name, the same one that holds "top=1" above the first header, so "k=" lands there too.
  expect_entries(b, {{"top=1", "", "top", "1", true},
                     {"[ Basic ]", " Basic ", "", "", false},
                     {"SceneCollection=x", " Basic ", "SceneCollection", "x", true},
                     {"[basic]", "basic", "", "", false},
                     {"; a=b", "basic", "", "", false},
                     {"# a=b", "basic", "", "", false},
                     {"a", "basic", "", "", false},
                     {"=x", "basic", "", "x", true},
                     {"", "basic", "", "", false},
                     {"  key\t= v = w \t", "basic", "key", " v = w", true},
                     {"[]", "", "", "", false},
                     {"k=", "", "k", "", true},
                     {"[Basic]", "Basic", "", "", false},
                     {"SceneCollection=first", "Basic", "SceneCollection", "first", true},
                     {"SceneCollection=second", "Basic", "SceneCollection", "second", true},
                     {"last=no-lf", "Basic", "last", "no-lf", true}});
  // Lookups are exact, case included, and take the first key line.
  EXPECT_EQ(ini_value(b, "Basic", "SceneCollection"), "first");
  // Blanks inside the brackets are part of the section name, so " Basic " and "Basic" are looked
  // up apart.
  EXPECT_EQ(ini_value(b, " Basic ", "SceneCollection"), "x");
  EXPECT_EQ(ini_value(b, "basic", "key"), " v = w");
  // The line "=x" is a key line whose key is empty, and it can be found like any other.
  EXPECT_TRUE(ini_has_key(b, "basic", ""));
  EXPECT_FALSE(ini_has_key(b, "Basic", "scenecollection"));
  // A missing key and an empty value both read as "" here; ini_has_key tells them apart.
  EXPECT_EQ(ini_value(b, "Basic", "Missing"), "");
  EXPECT_TRUE(ini_has_key(b, "", "k"));
}

TEST(IniRead, ByteOrderMarkLineEndsAndWritingBack) {
  const IniFile bom_only = ini_read("\xEF\xBB\xBF");
  EXPECT_TRUE(bom_only.had_bom);
  EXPECT_TRUE(bom_only.entries.empty());
  // Only a text longer than the mark counts as carrying one.
  EXPECT_FALSE(ini_read("\xEF\xBB").had_bom);
  EXPECT_TRUE(ini_read("").entries.empty());
  // A lone LF ends one empty line and starts no second one, hence a single entry.
  EXPECT_EQ(ini_read("\n").entries.size(), 1u);
  EXPECT_EQ(ini_read("\r\n").newline, "\r\n");
  // A single CR LF among bare LFs is enough to decide the newline.
  EXPECT_EQ(ini_read("a\nb\r\nc\n").newline, "\r\n");
  // One CR goes with the line end, with or without an LF after it. The first line has two, so line
  // keeps "a=1\r" while the value, cut from the trimmed text, is "1".
  const IniFile lone_cr = ini_read("a=1\r\r\nb=2\r");
  EXPECT_EQ(lone_cr.entries[0].line, "a=1\r");
  EXPECT_EQ(lone_cr.entries[0].value, "1");
  EXPECT_EQ(lone_cr.entries[1].line, "b=2");

  // Files as OBS writes them come back byte for byte; other spellings become key=value.
  for (const char* text : {"[General]\nName=Untitled\n\n[Video]\nBaseCX=1920\n",
                           "\xEF\xBB\xBF[General]\r\nFirstRun=true\r\n\r\n[Basic]\r\nProfile=Untitled\r\n", "",
                           "; comment\n[x]\nnot a key\n=v\n"})
    EXPECT_EQ(ini_write(ini_read(text)), text) << text;
  EXPECT_EQ(ini_write(ini_read("\xEF\xBB\xBF")), "\xEF\xBB\xBF");
  // Outer blanks and those before '=' vanish, the blank after '=' stays, and the last line gains
  // the LF it lacked.
  EXPECT_EQ(ini_write(ini_read(" a = b \nlast")), "a= b\nlast\n");
}

using test::outcome;

TEST(ObsPaths, UserIniWinsKeyByKeyAndMissingFilesAreNoError) {
  kvtest::TempDir dir;
  EXPECT_EQ(outcome([&] {
              const ObsSelection s = obs_paths(dir.path());
              EXPECT_TRUE(s.collection.empty() && s.profile.empty() && s.collection_file.empty() && s.profile_dir.empty());
            }),
            "ok");
  EXPECT_EQ(outcome([&] { (void)obs_paths(dir.file("not-there")); }), "ok");

  // Blanks, a tab and a CR surround some values, so the expectations below also show that
  // obs_paths trims what ini_read leaves in a value.
  kvtest::write_file(dir.file("global.ini"),
                     "[General]\nFirstRun=true\n[Basic]\nSceneCollection=Global Scenes\nProfile=Global Profile\n"
                     "SceneCollectionFile= global_scenes \nProfileDir=\tGlobal_Profile\r\n");
  ObsSelection s = obs_paths(dir.path());
  EXPECT_EQ(s.collection, "Global Scenes");
  EXPECT_EQ(s.profile, "Global Profile");
  EXPECT_EQ(s.collection_file, "global_scenes");
  EXPECT_EQ(s.profile_dir, "Global_Profile");

  // Covers both ways a field falls through to global.ini: SceneCollectionFile is present but
  // empty, and ProfileDir is not there at all.
  kvtest::write_file(dir.file("user.ini"),
                     "[Basic]\nSceneCollection=  User Scenes\nProfile=User Profile\nSceneCollectionFile=\n");
  s = obs_paths(dir.path());
  EXPECT_EQ(s.collection, "User Scenes");
  EXPECT_EQ(s.profile, "User Profile");
  EXPECT_EQ(s.collection_file, "global_scenes");  // empty in user.ini: global.ini supplies it
  EXPECT_EQ(s.profile_dir, "Global_Profile");

  // The first of two keys counts; [ Basic ] is another section.
  kvtest::write_file(dir.file("user.ini"), "[ Basic ]\nProfile=Not This\n[Basic]\nProfile=One\nProfile=Two\n");
  EXPECT_EQ(obs_paths(dir.path()).profile, "One");
}

TEST(ObsPaths, LinksLargeAndUnreadableFilesAreRefused) {
  kvtest::TempDir big;
  // 4194305 bytes is one more than the 4194304 that obs_paths passes as its limit.
  kvtest::write_file(big.file("user.ini"), std::string(4194305, 'x'));
  EXPECT_EQ(outcome([&] { (void)obs_paths(big.path()); }), "user.ini is too large.");
  kvtest::TempDir folder;
  // A folder named global.ini has a readable status, so it gets past the existence test and fails
  // in the read.
  std::filesystem::create_directory(folder.file("global.ini"));
  EXPECT_EQ(outcome([&] { (void)obs_paths(folder.path()); }), "Cannot read global.ini.");
  kvtest::TempDir exact;
  // 18 bytes of settings and 4194285 line feeds come to 4194303 bytes, within the limit. Each
  // extra line feed becomes an entry that is no key, which the lookup passes over.
  kvtest::write_file(exact.file("global.ini"), "[Basic]\nProfile=P\n" + std::string(4194304 - 19, '\n'));
  EXPECT_EQ(obs_paths(exact.path()).profile, "P");
  KV_NEED_SYMLINKS();
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("elsewhere.ini"), "[Basic]\nProfile=x\n");
  // The target is a readable INI file, so the refusal can come only from the link.
  kvtest::make_symlink(dir.file("elsewhere.ini"), dir.file("global.ini"));
  EXPECT_EQ(outcome([&] { (void)obs_paths(dir.path()); }),
            "Setup paths must not contain filesystem links or reparse points.");
}

TEST(ObsSentinel, RunEntriesShowObsOpen) {
  kvtest::TempDir dir;
  EXPECT_FALSE(obs_sentinel_running(dir.path()));
  std::filesystem::create_directory(dir.file(".sentinel"));
  EXPECT_FALSE(obs_sentinel_running(dir.path()));
  kvtest::write_file(dir.file(".sentinel/crash_x"), "");
  // "run" lacks the underscore of the prefix and must not count, nor does the crash entry.
  kvtest::write_file(dir.file(".sentinel/run"), "");
  EXPECT_FALSE(obs_sentinel_running(dir.path()));
  kvtest::write_file(dir.file(".sentinel/run_8b1c"), "");
  EXPECT_TRUE(obs_sentinel_running(dir.path()));
  std::filesystem::remove(dir.file(".sentinel/run_8b1c"));
  // The bare prefix is enough, and a folder counts like a file, because only the entry's name is
  // looked at.
  std::filesystem::create_directory(dir.file(".sentinel/run_"));
  EXPECT_TRUE(obs_sentinel_running(dir.path()));

  kvtest::TempDir file;
  kvtest::write_file(file.file(".sentinel"), "");
  try {
    (void)obs_sentinel_running(file.path());
    ADD_FAILURE() << "a .sentinel file was listed";
  } catch (const std::filesystem::filesystem_error& e) {
    // The text around the operation name in what() varies between standard libraries, so the name
    // is searched for instead of comparing the whole message.
    EXPECT_NE(std::string(e.what()).find("directory_iterator::directory_iterator"), std::string::npos) << e.what();
  }
  KV_NEED_SYMLINKS();
  kvtest::TempDir linked;
  std::filesystem::create_directory(linked.file("real"));
  kvtest::make_symlink(linked.file("real"), linked.file(".sentinel"));
  EXPECT_EQ(outcome([&] { (void)obs_sentinel_running(linked.path()); }),
            "Setup paths must not contain filesystem links or reparse points.");
}

// A stand-in for OBS on Windows: this test program under OBS's program name, waiting to be ended.
const bool k_obs_standin = kvtest::run_self_child_role("obs-standin", [](const std::vector<std::string>&) -> int {
  // The parent reads this line before it scans, so the process is known to be up by then.
  kvtest::self_child_say("waiting");
  kvtest::self_child_wait_forever();
});

TEST(ObsRunning, ProcessNamedObsCountsAndNoHookMeansRunning) {
  kvtest::TempDir dir;
#ifdef _WIN32
  // A program started as OBS's obs64.exe is what the scan looks for.
  std::filesystem::copy_file(kvtest::self_program(), dir.file("obs64.exe"));
  const kvtest::SelfChildEnvironment role("obs-standin", {});
  kvtest::Child sleeper({dir.file("obs64.exe")});
  ASSERT_TRUE(sleeper.started());
  ASSERT_EQ(sleeper.read_line(60000), std::optional<std::string>("waiting"));
#else
  // A program started under the name "obs" is what the scan looks for.
  std::filesystem::create_symlink("/bin/sleep", dir.file("obs"));
  // The 600 seconds bound the child's life should the test end before kill_now.
  kvtest::Child sleeper({dir.file("obs"), "600"});
  ASSERT_TRUE(sleeper.started());
  // The kernel names the process once exec is done: wait for that (no fixed sleep).
  const std::string comm = "/proc/" + std::to_string(sleeper.pid()) + "/comm";
  // Polls for up to 2000 times 5 ms, about ten seconds. The ASSERT that follows turns a timeout
  // into a failure before the scan is tried.
  for (int i = 0; i < 2000 && kvtest::read_file(comm) != "obs\n"; ++i) kvos::sleep_ms(5);
  ASSERT_EQ(kvtest::read_file(comm), "obs\n");
#endif
  EXPECT_TRUE(obs_process_running());
  // Holds only while nothing earlier in this process has replaced the hook.
  EXPECT_EQ(obs_running_hook, &obs_process_running);
  EXPECT_TRUE(obs_is_running());
  sleeper.kill_now();

  // EXPECT checks carry on after a failure, so the restoring line at the end is still reached.
  const ObsRunningHook saved = obs_running_hook;
  obs_running_hook = nullptr;
  EXPECT_TRUE(obs_is_running());
  obs_running_hook = [] { return false; };
  EXPECT_FALSE(obs_is_running());
  obs_running_hook = saved;
}

}  // namespace
}  // namespace kvobsimport
