/*
 * Exercises the journal's text format and its file operations against real temporary folders. The
 * format tests write a fixed sample, read it back and go through the refusals by their exact
 * message. The file tests check what is left on disk after success, refusal, a write cut short and
 * a killed process, some of them through helper programs because a size cap or a kill must not hit
 * the test process itself. Tests that need symbolic links, a private mount or OBS's writer skip
 * where the system lacks them.
 */
#include "receiver/obsimport/setup_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "testing/child.h"
#include "receiver/obsimport/setup_test_support.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

using test::outcome;

// One entry of each kind, which is also the most the reader accepts. The quotes in the profile
// name make the writer escape something, and the media entry has an empty name, as media entries
// do.
SetupJournal sample_journal() {
  SetupJournal j;
  j.created_utc = "2026-12-26T19:00:00Z";
  j.state = "done";
  j.stage = "/home/u/.config/obs-studio/korvanel-setup/20261226-190000";
  j.previous_collection = "Untitled";
  j.previous_profile = "Untitled \"P\"";
  j.entries = {{"collection", "/home/u/.config/obs-studio/basic/scenes/Imported.json", "Imported"},
               {"profile", "/home/u/.config/obs-studio/basic/profiles/Stream", "Stream"},
               {"media", j.stage + "/media", ""}};
  return j;
}

void expect_same(const SetupJournal& a, const SetupJournal& b) {
  EXPECT_EQ(a.created_utc, b.created_utc);
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.stage, b.stage);
  EXPECT_EQ(a.previous_collection, b.previous_collection);
  EXPECT_EQ(a.previous_profile, b.previous_profile);
  // The sizes must match before the loop indexes both lists. A failed ASSERT leaves only this
  // helper, so the calling test goes on with its next line.
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].kind, b.entries[i].kind);
    EXPECT_EQ(a.entries[i].path, b.entries[i].path);
    EXPECT_EQ(a.entries[i].name, b.entries[i].name);
  }
}

TEST(SetupJournal, WriterOrderAndReadingBack) {
  const SetupJournal j = sample_journal();
  // The whole text is compared, which pins the member order and the absence of spaces; reading
  // back alone would not notice a change in either.
  const std::string text = setup_undo_json(j).to_string();
  EXPECT_EQ(text,
            "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"created_utc\":\"2026-12-26T19:00:00Z\","
            "\"state\":\"done\",\"stage\":\"/home/u/.config/obs-studio/korvanel-setup/20261226-190000\","
            "\"previous_collection\":\"Untitled\",\"previous_profile\":\"Untitled \\\"P\\\"\",\"created\":["
            "{\"kind\":\"collection\",\"path\":\"/home/u/.config/obs-studio/basic/scenes/Imported.json\",\"name\":\"Imported\"},"
            "{\"kind\":\"profile\",\"path\":\"/home/u/.config/obs-studio/basic/profiles/Stream\",\"name\":\"Stream\"},"
            "{\"kind\":\"media\",\"path\":\"/home/u/.config/obs-studio/korvanel-setup/20261226-190000/media\",\"name\":\"\"}]}");
  expect_same(setup_undo_read(text), j);
  EXPECT_EQ(SetupJournal{}.state, "pending");
  // Indented, other member order, unknown members and a BOM read the same.
  const std::string indented =
      "\xEF\xBB\xBF{\n  \"created\" : [ {\"name\":\"Imported\", \"path\":\"/home/u/.config/obs-studio/basic/scenes/Imported.json\","
      "\"kind\":\"collection\", \"x\": 1},\n {\"kind\":\"profile\",\"path\":\"/home/u/.config/obs-studio/basic/profiles/Stream\","
      "\"name\":\"Stream\"}, {\"kind\":\"media\",\"path\":\"/home/u/.config/obs-studio/korvanel-setup/20261226-190000/media\"}],\n"
      "  \"state\": \"done\", \"version\": 1, \"format\": \"korvanel-obs-setup-undo\", \"extra\": {\"a\": [1]},\n"
      "  \"previous_profile\": \"Untitled \\\"P\\\"\", \"previous_collection\": \"Untitled\",\n"
      "  \"stage\": \"/home/u/.config/obs-studio/korvanel-setup/20261226-190000\", \"created_utc\": \"2026-12-26T19:00:00Z\"\n}\n";
  // The media entry in this text has no "name" at all and must still equal the sample, so an
  // absent name reads as an empty one.
  expect_same(setup_undo_read(indented), j);
}

TEST(SetupJournal, ReaderRefusals) {
  // Puts the given members into an otherwise good journal in state "pending". The argument brings
  // its own leading comma, so an empty argument still gives valid JSON, only without "created".
  const auto with = [](const std::string& members) {
    return "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"state\":\"pending\"" + members + "}";
  };
  // Each row breaks one rule and names the message expected, with "ok" for no exception. The row
  // with neither state nor a valid entry breaks two and fixes which is reported first. The 129
  // nested brackets must be stopped by the guarded parser, before the journal's own checks see
  // anything.
  struct Case {
    const char* what;
    std::string text;
    const char* want;
  } cases[] = {
      {"good, no entries", with(",\"created\":[]"), "ok"},
      {"three entries",
       with(",\"created\":[{\"kind\":\"collection\"},{\"kind\":\"profile\"},{\"kind\":\"collection\"}]"), "ok"},
      {"four entries", with(",\"created\":[{\"kind\":\"media\"},{\"kind\":\"media\"},{\"kind\":\"media\"},{\"kind\":\"media\"}]"),
       "Not a Korvanel undo file."},
      {"created absent", with(""), "Not a Korvanel undo file."},
      {"created an object", with(",\"created\":{}"), "Not a Korvanel undo file."},
      {"version 2", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":2,\"state\":\"done\",\"created\":[]}",
       "Not a Korvanel undo file."},
      {"version 1.0", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1.0,\"state\":\"done\",\"created\":[]}",
       "Not a Korvanel undo file."},
      {"version \"1\"", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":\"1\",\"state\":\"done\",\"created\":[]}",
       "Not a Korvanel undo file."},
      {"other format", "{\"format\":\"korvanel-obs-setup\",\"version\":1,\"state\":\"done\",\"created\":[]}",
       "Not a Korvanel undo file."},
      {"not an object", "[1]", "Not a Korvanel undo file."},
      {"Collection", with(",\"created\":[{\"kind\":\"Collection\"}]"), "Bad undo entry."},
      {"entry not an object", with(",\"created\":[\"collection\"]"), "Bad undo entry."},
      {"kind absent", with(",\"created\":[{\"path\":\"/x\"}]"), "Bad undo entry."},
      {"Done", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"state\":\"Done\",\"created\":[]}", "Bad undo state."},
      {"state absent", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"created\":[]}", "Bad undo state."},
      {"entry checked before state", "{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"created\":[{}]}",
       "Bad undo entry."},
      {"not JSON", "{", "Invalid JSON"},
      {"too deep", std::string(129, '[') + std::string(129, ']'), "Setup JSON is too complex."},
  };
  // The five accepted states are tried one by one, so dropping one from the reader's list fails
  // here with that state's name.
  for (const char* state : {"pending", "done", "rolled_back", "failed", "undone"})
    EXPECT_EQ(outcome([&] {
                (void)setup_undo_read("{\"format\":\"korvanel-obs-setup-undo\",\"version\":1,\"created\":[],\"state\":\"" +
                                      std::string(state) + "\"}");
              }),
              "ok")
        << state;
  for (const Case& c : cases) EXPECT_EQ(outcome([&] { (void)setup_undo_read(c.text); }), c.want) << c.what;
}

TEST(SetupJournal, LoadIsLimitedToOneMebibyte) {
  kvtest::TempDir dir;
  const std::string text = setup_undo_json(sample_journal()).to_string();
  // Trailing spaces are legal JSON padding, so the file is exactly 1048576 bytes long and still
  // parses. This is the largest size accepted.
  kvtest::write_file(dir.file("undo.json"), text + std::string(k_journal_read_limit - text.size(), ' '));
  EXPECT_EQ(setup_undo_load(dir.file("undo.json")).state, "done");
  // One byte more is refused for its size, although the text is as valid as before.
  kvtest::write_file(dir.file("undo.json"), text + std::string(k_journal_read_limit + 1 - text.size(), ' '));
  EXPECT_EQ(outcome([&] { (void)setup_undo_load(dir.file("undo.json")); }), "undo.json is too large.");
}

// The journal as OBS's JSON writer rewrites it (the plug-in's way) reads the same as ours.
TEST(SetupJournal, RewrittenByObsWriterReadsTheSame) {
#ifdef _WIN32
  GTEST_SKIP() << "OBS's JSON writer is Linux's libobs here (kv_obs_json_tool), which the Windows build has none of";
#endif
  // The helper rewrites our file with OBS's own JSON writer, so the test covers what the plug-in
  // really leaves on disk and not an imitation of it.
  const std::string tool = kvtest::helper_program("kv_obs_json_tool");
  if (!kvtest::exists(tool)) GTEST_SKIP() << "kv_obs_json_tool was not built (libobs-dev is missing)";
  kvtest::TempDir dir;
  const SetupJournal j = sample_journal();
  const std::string ours = setup_undo_json(j).to_string();
  kvtest::write_file(dir.file("ours.json"), ours);
  std::vector<std::string> lines;
  ASSERT_EQ(kvtest::run_program({tool, dir.file("ours.json"), dir.file("undo.json")}, &lines), 0);
  // The helper's own report is checked before its file is read, so a failed save shows up here and
  // not as a puzzling parse error below.
  ASSERT_EQ(lines, std::vector<std::string>{"saved"});
  const std::string theirs = kvtest::read_file(dir.file("undo.json"));
  EXPECT_NE(theirs, ours);  // OBS's writer orders and lays out the members its own way
  expect_same(setup_undo_read(theirs), j);
  expect_same(setup_undo_load(dir.file("undo.json")), j);
}

TEST(SetupNewFile, CreatesOnlyNewFilesAndRemovesPartialOnes) {
  kvtest::TempDir dir;
  // Three full pieces and a rest of 17 bytes, so a mistake at a piece boundary or in the last
  // short piece changes the content read back.
  const std::string big(3 * 1048576 + 17, 'b');
  setup_new_file(dir.file("collection.new"), big);
  EXPECT_EQ(kvtest::read_file(dir.file("collection.new")), big);
  // With no bytes the write loop does not run, yet the file must exist afterwards.
  setup_new_file(dir.file("empty"), "");
  EXPECT_TRUE(kvtest::exists(dir.file("empty")));
  EXPECT_EQ(outcome([&] { setup_new_file(dir.file("collection.new"), "other"); }), "Cannot create a new setup file.");
  // The refusal must also leave the existing content alone; the cleanup of partial files applies
  // only to a file the call created itself.
  EXPECT_EQ(kvtest::read_file(dir.file("collection.new")), big);
  // Missing parent folders are not created; the open fails and gives the same message as a taken
  // name.
  EXPECT_EQ(outcome([&] { setup_new_file(dir.file("no/such/folder"), "x"); }), "Cannot create a new setup file.");
  KV_NEED_SYMLINKS();
  // The link points at nothing, so following it would create the file "nowhere". Exclusive
  // creation treats the link itself as a taken name, and the check below shows that nothing was
  // made behind it.
  kvtest::make_symlink(dir.file("nowhere"), dir.file("link"));
  EXPECT_EQ(outcome([&] { setup_new_file(dir.file("link"), "x"); }), "Cannot create a new setup file.");
  EXPECT_FALSE(kvtest::exists(dir.file("nowhere")));
}

// A write the system refuses half-way (a file size limit in a child) leaves no file.
TEST(SetupNewFile, WriteRefusedHalfWayLeavesNoFile) {
  kvtest::TempDir dir;
  std::vector<std::string> lines;
  const std::string tool = kvtest::helper_program("kv_setup_tool");
  // The cap is 1000000 bytes and the text 2100000. The first piece of 1048576 bytes already
  // crosses the cap, so the write fails after the file was created, which is the case where a
  // partial file has to be removed.
  const int rc = kvtest::run_program({tool, "new-file-limited", dir.file("todo.txt"), "1000000", "2100000"}, &lines);
  if (rc == 3 && lines == std::vector<std::string>{"cannot cap the size of files on this system"})
    GTEST_SKIP() << "this system has no per-process file size limit (Windows has none)";
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"Could not write todo.txt."});
  EXPECT_FALSE(kvtest::exists(dir.file("todo.txt")));
  lines.clear();
  // One byte under the cap succeeds, which shows that the failure above came from the size and not
  // from the helper's setup.
  EXPECT_EQ(kvtest::run_program({tool, "new-file-limited", dir.file("small.txt"), "1000000", "999999"}, &lines), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"written"});
}

TEST(SetupJournalUpdate, ReplacesThroughTheNextFreeTemporaryName) {
  kvtest::TempDir dir;
  const std::string journal = dir.file("undo.json");
  setup_new_file(journal, "old");
  setup_journal(journal, "new one");
  EXPECT_EQ(kvtest::read_file(journal), "new one");
  // After a successful update the temporary name is free again, because the file was moved and not
  // copied.
  EXPECT_FALSE(kvtest::exists(dir.file("journal-update")));

  kvtest::write_file(dir.file("journal-update"), "left 1");
  // A folder occupies the second name, so the search has to treat anything present as taken, not
  // only files.
  std::filesystem::create_directory(dir.file("journal-update-2"));
  setup_journal(journal, "third");
  EXPECT_EQ(kvtest::read_file(journal), "third");
  // Both leftovers must survive the update: they are neither reused nor cleaned up.
  EXPECT_EQ(kvtest::read_file(dir.file("journal-update")), "left 1");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("journal-update-2")));
  EXPECT_FALSE(kvtest::exists(dir.file("journal-update-3")));

  // A failed move keeps the old journal and removes the temporary file.
  std::filesystem::create_directory(dir.file("folder.json"));
  // A folder with something in it cannot be replaced by a file, which makes the final move fail
  // after the temporary file has been written.
  kvtest::write_file(dir.file("folder.json/inside"), "x");
  EXPECT_EQ(outcome([&] { setup_journal(dir.file("folder.json"), "x"); }), "Could not update the setup journal.");
  // The first two names are still taken from above, so the failed update worked through
  // "journal-update-3"; its absence proves the cleanup.
  EXPECT_FALSE(kvtest::exists(dir.file("journal-update-3")));
  EXPECT_EQ(kvtest::read_file(journal), "third");
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(journal, dir.file("linked.json"));
  // The path check refuses the link before a temporary file is made. Without it, a move could
  // replace the link itself and leave the real journal out of date.
  EXPECT_EQ(outcome([&] { setup_journal(dir.file("linked.json"), "x"); }),
            "Setup paths must not contain filesystem links or reparse points.");
  EXPECT_EQ(kvtest::read_file(journal), "third");
}

TEST(SetupJournalUpdate, KilledWriterLeavesOneWholeText) {
  kvtest::TempDir dir;
  // The texts differ in both letter and length, so a truncated or mixed file equals neither of
  // them.
  const std::string a(2 * 1048576, 'a'), b(3 * 1048576 + 5, 'b');
  kvtest::write_file(dir.file("a"), a);
  kvtest::write_file(dir.file("b"), b);
  for (int round = 0; round < 3; ++round) {
    const std::string journal = dir.file("undo-" + std::to_string(round) + ".json");
    kvtest::write_file(journal, a);
    kvtest::Child writer({kvtest::helper_program("kv_setup_tool"), "journal-loop", journal, dir.file("a"), dir.file("b")});
    // Waits until the helper reports that it has started; an earlier kill would prove nothing, as
    // the journal would simply still hold its first text.
    ASSERT_EQ(writer.read_line(60000), std::optional<std::string>("started"));
    // Kill at a different point of the loop each round.
    for (int k = 0; k < round * 3; ++k) (void)kvtest::read_file(journal);
    // The reads before this are the delay: none in round 0, three in round 1 and six in round 2.
    writer.kill_now();
    const std::string left = kvtest::read_file(journal);
    // Either text is right, since the kill may land before or after a move. The size in the
    // message tells a cut file from a mixed one.
    EXPECT_TRUE(left == a || left == b) << "round " << round << ": " << left.size() << " bytes";
  }
  // The temporary files a killed writer left are skipped by the next update.
  setup_journal(dir.file("undo-0.json"), "after");
  EXPECT_EQ(kvtest::read_file(dir.file("undo-0.json")), "after");
}

TEST(MoveNoReplace, NeverReplacesNorCopies) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("from"), "from");
  kvtest::write_file(dir.file("to"), "to");
  // Both files are read again after the refusal, because a failed move must change neither side.
  EXPECT_EQ(outcome([&] { move_no_replace(dir.file("from"), dir.file("to")); }),
            "Could not move setup files without replacing an existing path.");
  EXPECT_EQ(kvtest::read_file(dir.file("from")), "from");
  EXPECT_EQ(kvtest::read_file(dir.file("to")), "to");
  std::filesystem::create_directory(dir.file("folder"));
  // An existing folder is refused as a target too; the file is not moved into it, as the shell's
  // mv would do.
  EXPECT_EQ(outcome([&] { move_no_replace(dir.file("from"), dir.file("folder")); }),
            "Could not move setup files without replacing an existing path.");
  move_no_replace(dir.file("from"), dir.file("moved"));
  EXPECT_EQ(kvtest::read_file(dir.file("moved")), "from");
  EXPECT_FALSE(kvtest::exists(dir.file("from")));
  kvtest::write_file(dir.file("folder/x"), "x");
  // A folder moves as a whole with its contents, under the same rule about the target.
  move_no_replace(dir.file("folder"), dir.file("folder2"));
  EXPECT_EQ(kvtest::read_file(dir.file("folder2/x")), "x");
  // A missing source gives the same message as a taken target, so callers cannot tell the two
  // apart by the text.
  EXPECT_EQ(outcome([&] { move_no_replace(dir.file("gone"), dir.file("gone2")); }),
            "Could not move setup files without replacing an existing path.");
}

TEST(MoveNoReplace, AcrossFileSystemsFailsWithoutCopying) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second file system of the test's own (a tmpfs in a private mount namespace), which only Linux gives";
#endif
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("from"), "from");
  std::filesystem::create_directory(dir.file("mnt"));
  // A tmpfs of our own in a private mount namespace; the move and the look run inside it.
  const std::string script = "mount -t tmpfs none \"$1\" 2>/dev/null || { echo mount-refused; exit 0; }; \"$2\" move \"$3\" \"$1/to\"; "
                             "if [ -e \"$1/to\" ]; then echo copied; else echo not-copied; fi";
  std::vector<std::string> lines;
  // After the script, "sh" fills $0, then the mount point is $1, the helper $2 and the file to
  // move $3. The look for a copy happens inside the script because the mount is gone once the
  // namespace ends.
  const int rc = kvtest::run_program({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script, "sh",
                                      dir.file("mnt"), kvtest::helper_program("kv_setup_tool"), dir.file("from")},
                                     &lines);
  if (rc != 0 || lines.empty() || lines[0] == "mount-refused")
    GTEST_SKIP() << "this system refuses a private tmpfs mount to this user (unshare exit " << rc << ")";
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not move setup files without replacing an existing path.", "not-copied"}));
  // The source must still be there, so the refused move did not end as a copy followed by a
  // deletion.
  EXPECT_EQ(kvtest::read_file(dir.file("from")), "from");
}

}  // namespace
}  // namespace kvobsimport
