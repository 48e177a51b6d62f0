/*
 * Exercises the file operations of the data folder, the atomic writers, lock files, readers,
 * copier, listing and set-aside against real files, checking both the returned result and what is
 * left on the disk afterwards. Most tests build their files under the fixture's own temporary
 * folder, so a test can fill names, links and folders freely. What one process cannot show by
 * itself (a user without an account, a file size limit, a lock holder that dies) is played by the
 * kv_file_tool helper, which reports in lines of text that the test must read before it goes on.
 * Parts that need symbolic links come after KV_NEED_SYMLINKS, placed last where a test also has
 * checks without them.
 */
#include "receiver/core/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "receiver/core/text.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvcore {
namespace {

using kvtest::exists;
using kvtest::read_file;
using kvtest::write_file;

// googletest builds a new fixture object for every test, so no test sees another's files through
// `dir`.
class FilesTest : public testing::Test {
 protected:
  kvtest::TempDir dir;
  std::string path(const std::string& name) const { return dir.file(name); }
};

// --- data folder ---

TEST_F(FilesTest, DataFolderIsCreatedOwnerOnlyAndStable) {
#ifdef _WIN32
  // The shell's LocalAppData cannot be pointed at a folder of the test's own: the user's real one.
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  const std::string d = data_dir();
  EXPECT_EQ(d, std::string(local) + "/Korvanel");
#else
  // The variable must be set before the first data_dir() call, since that call already creates the
  // folder under whatever parent it finds.
  kvtest::ScopedEnv env("XDG_DATA_HOME", path("share"));
  const std::string d = data_dir();
  EXPECT_EQ(d, path("share") + "/Korvanel");
#endif
  // The second call meets the folder that the first one made; an existing folder has to give the
  // same path and no failure.
  EXPECT_EQ(data_dir(), d);
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(d, false, &info));
  EXPECT_EQ(info.type, kvos::FileType::directory);
  // The mask keeps only the permission bits. 0700 leaves group and others without access, whatever
  // the parent folder allows.
  EXPECT_EQ(info.mode & 0777, 0700u);
  // The file does not exist here: data_path only builds and checks the name, so a caller can use
  // it for a file it is about to write.
  EXPECT_EQ(data_path("live-role.txt"), d + "/live-role.txt");
}

TEST_F(FilesTest, LinksAboveTheDataFolderAreResolvedLinksInsideAreRefused) {
  std::filesystem::create_directories(path("real/share"));
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("real"), path("linked"));
  kvtest::ScopedEnv env("XDG_DATA_HOME", path("linked/share"));
  // A home reached through a link is the user's set-up, not an attack on the data folder.
  EXPECT_EQ(data_dir(), path("real/share") + "/Korvanel");
  EXPECT_EQ(data_path("receiver-pair-v2.bin"), path("real/share") + "/Korvanel/receiver-pair-v2.bin");
  // A link inside the data folder is refused without a throw: the caller goes on without that file.
  kvtest::make_symlink(path("elsewhere.bin"), path("real/share/Korvanel/receiver-pair-v2.bin"));
  // The link's target was never created, so the refusal has to come from looking at the link
  // itself; a check that followed it would find nothing there and let the name through.
  EXPECT_EQ(data_path("receiver-pair-v2.bin"), "");
  // A refusal concerns one name only. The other files of the same folder stay usable after it.
  EXPECT_EQ(data_path("live-role.txt"), path("real/share") + "/Korvanel/live-role.txt");
}

TEST_F(FilesTest, DataFolderCheckTightensOursAndRefusesWhatIsNotAFolder) {
  const std::string d = path("data");
  std::filesystem::create_directories(d);
#ifndef _WIN32
  // Windows keeps no mode for others: a folder of the user's is never loose.
  ASSERT_TRUE(kvos::set_mode(d, 0777));
  DataFolderCheck c = check_data_folder(d);
  EXPECT_EQ(c.state, DataFolderState::tightened);
  // The result carries the mode as it was found, 0777, while the folder on the disk already has
  // 0700 when the call returns. A caller can therefore report what was wrong after it has been put
  // right.
  EXPECT_EQ(c.mode & 0777, 0777u);
  kvos::FileInfo info;
  ASSERT_TRUE(kvos::path_info(d, false, &info));
  EXPECT_EQ(info.mode & 0777, 0700u);
#endif
  // Where the block above ran, this is the second check of the folder: tightening lasts, so the
  // state is now ok and not tightened again.
  EXPECT_EQ(check_data_folder(d).state, DataFolderState::ok);
  kvtest::write_file(path("plain"), "");
  EXPECT_EQ(check_data_folder(path("plain")).state, DataFolderState::not_a_folder);
  EXPECT_EQ(check_data_folder(path("missing")).state, DataFolderState::not_a_folder);
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(d, path("link"));
  // The link leads to the very folder that was ok a few lines above, so only its being a link can
  // cause this answer.
  EXPECT_EQ(check_data_folder(path("link")).state, DataFolderState::not_a_folder);
}

TEST_F(FilesTest, UnknownDataFolderMakesEveryWriteFail) {
#ifdef _WIN32
  GTEST_SKIP() << "starts a helper program: the tests' child processes have no Windows form yet";
#else
  kvtest::Child tool({kvtest::helper_program("kv_file_tool"), "data-path-unknown-user", "live-role.txt"});
  const auto line = tool.read_line();
  ASSERT_TRUE(line);
  if (*line == "skip") GTEST_SKIP() << "needs root to run a helper as a user without an account";
  // The brackets make an empty text visible in the line. Both the folder and the path must be
  // empty, and the write attempted with that empty path must report failure.
  EXPECT_EQ(*line, "dir=[] path=[] wrote=0 lock=3");
  EXPECT_EQ(tool.wait(), 0);
#endif
}

// --- whole-file writes ---

TEST(LogRotate, AppendsThenKeepsTwoOlderLogsAtTheLimit) {
  kvtest::TempDir dir;
  const std::string log = dir.file("drop.log");
  // Two lines of 5 bytes make 10, which stays within the limit of 12, so both remain in one file.
  log_rotate(dir.path(), "drop", "aaaa\n", 12);
  log_rotate(dir.path(), "drop", "bbbb\n", 12);
  EXPECT_EQ(read_file(log), "aaaa\nbbbb\n");
  log_rotate(dir.path(), "drop", "cccc\n", 12);  // 15 bytes would pass the limit
  EXPECT_EQ(read_file(log), "cccc\n");
  EXPECT_EQ(read_file(dir.file("drop.1.log")), "aaaa\nbbbb\n");
  // The log holds 5 bytes and 11 more would make 16, so it rotates again. The old .1 has to move
  // to .2 before the current log takes the name .1, or the "aaaa, bbbb" log would be lost.
  log_rotate(dir.path(), "drop", "dddddddddd\n", 12);
  EXPECT_EQ(read_file(dir.file("drop.2.log")), "aaaa\nbbbb\n");
  EXPECT_EQ(read_file(dir.file("drop.1.log")), "cccc\n");
  // A first line larger than the limit is still written, and nothing happens without a folder.
  log_rotate(dir.path(), "big", std::string(20, 'x'), 12);
  // All 20 bytes are there although the limit is 12: the limit decides when to rotate and never
  // cuts the text.
  EXPECT_EQ(read_file(dir.file("big.log")).size(), 20u);
  log_rotate("", "drop", "x", 12);
  log_rotate(dir.path(), "drop", "", 12);
  // Neither the call without a folder nor the one without bytes may rotate or add to the log, so
  // it still holds the last line.
  EXPECT_EQ(read_file(log), "dddddddddd\n");
}

TEST_F(FilesTest, ReplaceWritesWholeFileAndLeavesNoTemporary) {
  for (bool durable : {false, true}) {
    const std::string p = path(durable ? "durable.txt" : "plain.txt");
    // The old text is longer than the new one, so a writer that failed to replace the whole file
    // would leave a visible tail.
    write_file(p, "old contents");
    const bool ok = durable ? write_file_atomic_flush(p, "new") : write_file_atomic(p, "new");
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_file(p), "new");
    EXPECT_FALSE(exists(p + ".tmp"));
  }
}

TEST_F(FilesTest, MissingFolderFailsAndCreatesNothing) {
  EXPECT_FALSE(write_file_atomic(path("nope/a.txt"), "x"));
  EXPECT_FALSE(exists(path("nope")));
  // The empty path is what data_path gives when it has no usable file. Adding ".tmp" to it would
  // name a file in the current folder, so it must be refused before anything is opened.
  EXPECT_FALSE(write_file_atomic("", "x"));
}

TEST_F(FilesTest, FailedMoveKeepsTargetAndRemovesTemporary) {
  // A folder with something in it cannot be replaced by a file. The temporary file is thus written
  // in full and only the move fails, which reaches the clean-up after a good write.
  std::filesystem::create_directories(path("target/inside"));
  EXPECT_FALSE(write_file_atomic_flush(path("target"), "data"));
  EXPECT_FALSE(exists(path("target.tmp")));
  EXPECT_TRUE(exists(path("target/inside")));
}

TEST_F(FilesTest, WriteThatFailsPartWayLeavesOldFile) {
#ifdef _WIN32
  GTEST_SKIP() << "starts a helper program: the tests' child processes have no Windows form yet";
#else
  const std::string p = path("settings.txt");
  write_file(p, "old");
  // A process whose file size limit is 10 bytes cannot finish a 4096-byte write.
  kvtest::Child tool({kvtest::helper_program("kv_file_tool"), "write-limited", p, "10", "4096"});
  EXPECT_EQ(tool.read_line(), "refused");
  EXPECT_EQ(tool.wait(), 0);
  // Here the failure strikes while the temporary file is being filled, before any move, so the old
  // contents were never at risk.
  EXPECT_EQ(read_file(p), "old");
  EXPECT_FALSE(exists(p + ".tmp"));
#endif
}

TEST_F(FilesTest, StaleTemporaryIsOverwrittenAndALinkThereIsNotFollowed) {
  const std::string p = path("a.txt");
  write_file(p + ".tmp", "left by a crash, longer than the new contents");
  EXPECT_TRUE(write_file_atomic(p, "fresh"));
  EXPECT_EQ(read_file(p), "fresh");

  write_file(path("victim"), "keep me");
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("victim"), p + ".tmp");
  EXPECT_TRUE(write_file_atomic(p, "again"));
  EXPECT_EQ(read_file(p), "again");
  // Had the writer opened the temporary name through the link, this file would now read "again".
  EXPECT_EQ(read_file(path("victim")), "keep me");
}

TEST_F(FilesTest, ConcurrentWriterOfTheSameFileIsRefused) {
  const std::string p = path("shared.txt");
  write_file(p, "before");
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::none;
  // Stands for a second writer in the middle of its work: it holds the temporary file with no
  // sharing, so write_file_atomic cannot open it.
  kvos::File other_writer = kvos::File::open(p + ".tmp", o);
  ASSERT_TRUE(other_writer);
  EXPECT_FALSE(write_file_atomic(p, "second"));
  EXPECT_EQ(read_file(p), "before");
  EXPECT_TRUE(exists(p + ".tmp"));  // the other writer's file is not ours to delete
}

TEST_F(FilesTest, WholeFileWriteAppendsTruncatesAndThrows) {
  const std::string p = path("stage.txt");
  write_whole_file(p, "abc", false);
  write_whole_file(p, "def", true);
  EXPECT_EQ(read_file(p), "abcdef");
  write_whole_file(p, "x", false);
  EXPECT_EQ(read_file(p), "x");
  try {
    write_whole_file(path("missing/f"), "x", false);
    // Reached only when no exception came; the macro records the failure and returns from the
    // test.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Staging write failed");
  }
}

// --- lock files ---

TEST_F(FilesTest, LockHeldByAnotherProcessTimesOutThenIsTaken) {
#ifdef _WIN32
  GTEST_SKIP() << "starts a helper program: the tests' child processes have no Windows form yet";
#else
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", dir.path(), "test.lock", "2000"});
  // The helper prints this once it has the lock. Without waiting for it, the attempt below could
  // win the lock first.
  ASSERT_EQ(holder.read_line(), "locked");
  const auto t0 = std::chrono::steady_clock::now();
  LockFile busy = lock_file_open(dir.path(), "test.lock", 100);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(busy.held());
  EXPECT_EQ(busy.error, kvos::err::sharing_violation);
  EXPECT_GE(waited, std::chrono::milliseconds(95));  // the time-out counts whole milliseconds of the tick

  // The holder lets go after 2 s (long enough that a loaded machine still meets it busy above); a
  // waiter with time to spare gets the lock then.
  LockFile got = lock_file_open(dir.path(), "test.lock", 10000);
  EXPECT_TRUE(got.held());
  EXPECT_EQ(got.error, 0u);
  EXPECT_EQ(holder.wait(), 0);
#endif
}

TEST_F(FilesTest, LockOfAProcessThatDiedIsReleased) {
#ifdef _WIN32
  GTEST_SKIP() << "starts a helper program: the tests' child processes have no Windows form yet";
#else
  // A minute is far longer than the test needs, so the lock can come free only through the death
  // of the holder.
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", dir.path(), "test.lock", "60000"});
  ASSERT_EQ(holder.read_line(), "locked");
  EXPECT_FALSE(lock_file_open(dir.path(), "test.lock", 0).held());
  holder.kill_now();
  // Killing only asks for the end of the process. Its handles are surely closed once it has been
  // waited for, and the next line makes a single try with no time to spare.
  holder.wait();
  EXPECT_TRUE(lock_file_open(dir.path(), "test.lock", 0).held());
#endif
}

TEST_F(FilesTest, LockIsExclusiveWithinOneProcessAndNeedsAFolder) {
  LockFile a = lock_file_open(dir.path(), "x.lock", 0);
  ASSERT_TRUE(a.held());
  EXPECT_EQ(lock_file_open(dir.path(), "x.lock", 0).error, kvos::err::sharing_violation);
  // Closing the handle is enough to release the lock, although the LockFile `a` itself lives on to
  // the end of the test.
  a.handle.reset();
  EXPECT_TRUE(lock_file_open(dir.path(), "x.lock", 0).held());

  LockFile none = lock_file_open("", "x.lock", 1000);
  EXPECT_FALSE(none.held());
  EXPECT_EQ(none.error, kvos::err::path_not_found);
  // An empty name would leave the folder's own path to open, so it is refused like a missing
  // folder.
  EXPECT_EQ(lock_file_open(dir.path(), "", 0).error, kvos::err::path_not_found);
}

// --- reads ---

TEST_F(FilesTest, SmallFileReadLimits) {
  // Starts with contents so that the check below proves a failed read empties the output.
  std::string out = "junk";
  write_file(path("empty"), "");
  EXPECT_FALSE(read_small_file(path("empty"), 10, &out));
  EXPECT_EQ(out, "");
  write_file(path("eleven"), "01234567890");
  EXPECT_FALSE(read_small_file(path("eleven"), 10, &out));
  // The limit is inclusive: 11 bytes pass with 11 and fail with 10.
  EXPECT_TRUE(read_small_file(path("eleven"), 11, &out));
  EXPECT_EQ(out, "01234567890");
  EXPECT_FALSE(read_small_file(path("missing"), 10, &out));
  // The limit is set high so that size cannot be the reason; a folder is refused as such.
  EXPECT_FALSE(read_small_file(dir.path(), 1 << 20, &out));
}

TEST_F(FilesTest, LimitedReadTexts) {
  write_file(path("f"), "12345");
  EXPECT_EQ(read_file_limited(path("f"), 5), "12345");
  write_file(path("e"), "");
  // Unlike read_small_file, this reader takes an empty file as a success, even with a limit of 0.
  EXPECT_EQ(read_file_limited(path("e"), 0), "");
  // Three different causes, 5 bytes against a limit of 4, a missing file and a folder, give one
  // and the same text, so callers cannot tell them apart by it.
  for (const std::string& p : {path("f"), path("missing"), dir.path()}) {
    try {
      read_file_limited(p, 4);
      FAIL() << p;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "File unavailable or too large");
    }
  }
}

TEST_F(FilesTest, MarkerReadRefusesLinksAndLongFiles) {
  std::string out;
  write_file(path("m63"), std::string(63, 'v'));
  EXPECT_TRUE(read_file_nofollow(path("m63"), &out));
  EXPECT_EQ(out.size(), 63u);
  write_file(path("m64"), std::string(64, 'v'));
  EXPECT_FALSE(read_file_nofollow(path("m64"), &out));
  write_file(path("m0"), "");
  // An empty marker counts as read, so callers must go by the result and not by whether the text
  // is empty.
  EXPECT_TRUE(read_file_nofollow(path("m0"), &out));
  EXPECT_EQ(out, "");
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("m63"), path("link"));
  EXPECT_FALSE(read_file_nofollow(path("link"), &out));
}

// --- copy ---

TEST_F(FilesTest, GuardedCopyMovesAllBytes) {
  std::string big(200'000, '\0');
  // Byte i holds 7 * i modulo 256, for example 259 - 256 = 3 at i = 37. Neighbours differ and zero
  // bytes occur, so a copy that stops at a zero or slips by one byte fails the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(path("src"), big);
  EXPECT_TRUE(copy_file_handles(path("src"), path("dst"), big.size()));
  EXPECT_EQ(read_file(path("dst")), big);
}

TEST_F(FilesTest, GuardedCopyRefusals) {
  write_file(path("src"), "12345");
  EXPECT_FALSE(copy_file_handles(path("src"), path("dst1"), 4));  // size differs
  EXPECT_FALSE(exists(path("dst1")));

  write_file(path("existing"), "mine");
  // The size given is right this time, so the existing target alone causes the refusal.
  EXPECT_FALSE(copy_file_handles(path("src"), path("existing"), 5));
  EXPECT_EQ(read_file(path("existing")), "mine");

  EXPECT_FALSE(copy_file_handles(dir.path(), path("dst3"), 0));

  // A link as the source is caught by the path check before anything is opened.
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("src"), path("srclink"));
  EXPECT_THROW(copy_file_handles(path("srclink"), path("dst2"), 5), std::runtime_error);
  EXPECT_FALSE(exists(path("dst2")));
}

TEST_F(FilesTest, GuardedCopyOfAGrowingSourceFailsAndRemovesTarget) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file that grows while it is read, which Linux gives in /proc";
#else
  // Reported as 0 bytes, yet it gives bytes when read: what a file growing during the copy looks like.
  EXPECT_FALSE(copy_file_handles(kvtest::growing_file_path(), path("dst"), 0));
  // The expected size of 0 agrees with the reported one, so the copy gets past its first check and
  // fails only on the bytes it then reads. The target made by then has to be removed.
  EXPECT_FALSE(exists(path("dst")));
#endif
}

TEST_F(FilesTest, GuardedCopyThroughALinkedFolderThrows) {
  std::filesystem::create_directories(path("real"));
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("real"), path("linked"));
  write_file(path("src"), "abc");
  EXPECT_THROW(copy_file_handles(path("src"), path("linked/dst"), 3), std::runtime_error);
  // Looks behind the link, where the file would have landed had the copy gone through it.
  EXPECT_FALSE(exists(path("real/dst")));
}

// --- listing ---

TEST_F(FilesTest, ListingIsNewestFirstThenByNameWithoutFoldersOrLinks) {
  using namespace std::chrono_literals;
  const auto t = std::filesystem::file_time_type::clock::now();
  for (const char* n : {"crash-b.dmp", "crash-a.dmp", "crash-new.dmp", "other.txt"}) write_file(path(n), "x");
  std::filesystem::last_write_time(path("crash-b.dmp"), t - 10s);
  // The same time as crash-b, which was also created first, so only the ordering by name can put
  // crash-a ahead of it.
  std::filesystem::last_write_time(path("crash-a.dmp"), t - 10s);
  std::filesystem::last_write_time(path("crash-new.dmp"), t);
  // The folder's name matches the pattern, so it can be left out only for its type.
  std::filesystem::create_directories(path("crash-dir.dmp"));
  // Where the host makes no links, the listing is checked without one.
  if (kvtest::symlinks_supported()) kvtest::make_symlink(path("crash-a.dmp"), path("crash-link.dmp"));

  const auto files = list_files(dir.path(), "crash-*.dmp");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  EXPECT_THAT(names, testing::ElementsAre("crash-new.dmp", "crash-a.dmp", "crash-b.dmp"));
  EXPECT_EQ(files[1].size, 1u);
  EXPECT_GT(files[0].write_time, files[1].write_time);
  EXPECT_TRUE(list_files(dir.path(), "none-*").empty());
  EXPECT_TRUE(list_files(path("missing"), "*").empty());
  EXPECT_TRUE(list_files("", "*").empty());
  // The three dumps and other.txt make four; the folder and the link match "*.*" as well but are
  // not counted.
  EXPECT_EQ(list_files(dir.path(), "*.*").size(), 4u);
}

TEST(Wildcards, Table) {
  EXPECT_TRUE(wildcard_match("*", ""));
  EXPECT_TRUE(wildcard_match("a*c", "abbbc"));
  EXPECT_TRUE(wildcard_match("a?c", "abc"));
  EXPECT_FALSE(wildcard_match("a?c", "ac"));
  // The star has to try again: stopping at the first dot leaves "y.log" against "log", so it must
  // stretch over "x.y".
  EXPECT_TRUE(wildcard_match("*.log", "x.y.log"));
  // The pattern must cover the whole name, and ".1" is left over here.
  EXPECT_FALSE(wildcard_match("*.log", "x.log.1"));
  // As in Windows file patterns, "*.*" means every name, even one without a dot.
  EXPECT_TRUE(wildcard_match("*.*", "noext"));
}

// --- setting aside ---

TEST_F(FilesTest, SetAsideUsesTheFirstFreeNumberOfTheSecond) {
  // The names carry the time to the second, so a clock that ticks between the test's stamp and the
  // one set_aside_file takes spoils the attempt. Each round writes its files anew.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string p = path("receiver-pair-v2.bin");
    write_file(p, "data");
    const CivilTime t = civil_from_unix(unix_seconds());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld%02u%02uT%02u%02u%02uZ", static_cast<long long>(t.year), t.month, t.day,
                  t.hour, t.minute, t.second);
    const std::string base = p + ".unreadable-" + stamp + "-";
    // Takes the numbers 0 to 6, which leaves 7 as the only free name for this second.
    for (int n = 0; n <= 6; ++n) write_file(base + std::to_string(n), "older");
    std::string moved;
    const bool ok = set_aside_file(p, "unreadable", &moved);
    if (moved != base + "7") continue;  // the second changed under us; try again
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_file(moved), "data");
    EXPECT_FALSE(exists(p));

    // With all eight names taken the file stays where it is.
    write_file(p, "data2");
    const CivilTime t2 = civil_from_unix(unix_seconds());
    if (t2.second != t.second) continue;
    EXPECT_FALSE(set_aside_file(p, "unreadable"));
    if (civil_from_unix(unix_seconds()).second != t.second) continue;
    EXPECT_EQ(read_file(p), "data2");
    return;
  }
  FAIL() << "the clock kept changing second during the test";
}

TEST_F(FilesTest, SetAsideOfAMissingFileFails) { EXPECT_FALSE(set_aside_file(path("nothing"), "superseded")); }

// --- folders and holders ---

TEST_F(FilesTest, EnsureDirRefusesLinksAndCreatesOneLevel) {
  EXPECT_FALSE(ensure_dir("", true));
  EXPECT_FALSE(ensure_dir(path("a"), false));
  EXPECT_TRUE(ensure_dir(path("a"), true));
  EXPECT_TRUE(ensure_dir(path("a"), false));
  EXPECT_FALSE(ensure_dir(path("x/y"), true));  // the parent must exist
  EXPECT_FALSE(exists(path("x")));
  write_file(path("file"), "");
  // A plain file under the name is neither accepted nor replaced, even when creating is allowed.
  EXPECT_FALSE(ensure_dir(path("file"), true));
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(path("a"), path("alink"));
  EXPECT_FALSE(ensure_dir(path("alink"), true));
}

TEST_F(FilesTest, IsDirChecksEncodingAndLinks) {
  EXPECT_TRUE(is_dir(dir.path()));
  write_file(path("f"), "");
  EXPECT_FALSE(is_dir(path("f")));
  EXPECT_FALSE(is_dir(path("missing/deeper")));
  // The byte FF never occurs in UTF-8, so the conversion throws before the path is looked up.
  EXPECT_THROW(is_dir(path("bad\xFF")), std::system_error);
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.path(), path("loop"));
  // A link throws where a plain file or a missing path gives false, so callers of is_dir must be
  // ready for both outcomes.
  EXPECT_THROW(is_dir(path("loop")), std::runtime_error);
}

TEST_F(FilesTest, TempFileDeletesItsFileOnlyWhenNamed) {
  write_file(path("req.txt"), "x");
  write_file(path("keep.txt"), "x");
  { TempFile none; }
  { TempFile gone; gone.path = path("already-gone.txt"); }
  {
    TempFile t;
    t.path = path("req.txt");
    TempFile moved = std::move(t);  // only the new holder deletes
  }
  EXPECT_FALSE(exists(path("req.txt")));
  // No holder was ever given this name. Holders with an empty path, including the one moved from,
  // must not delete anything.
  EXPECT_TRUE(exists(path("keep.txt")));
}

}  // namespace
}  // namespace kvcore
