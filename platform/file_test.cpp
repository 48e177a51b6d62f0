/*
 * Exercises opens, moves, folders, paths and known folders against the real file system, checking
 * results together with the error code handed back through the last argument. Many cases build
 * their files in a temporary folder and then run steps whose order matters, since later ones rely
 * on what earlier ones left on disk. A hold lasts as long as its File is open, so inner blocks,
 * reset() and close() decide when the next open can succeed. _WIN32 selects the cases that suit
 * only one kind of system.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/known_folders.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

// A handle from these options either reads or writes, never both. The default open_always makes a
// missing file, so even a read-only open of a new name succeeds.
OpenOptions opts(bool write, Share share, Create create = Create::open_always) {
  OpenOptions o;
  o.read = !write;
  o.write = write;
  o.share = share;
  o.create = create;
  return o;
}

TEST(FileSharing, ExclusiveOpenShutsOutEveryOtherOpen) {
  kvtest::TempDir dir;
  const std::string p = dir.file("f");
  ErrorCode e = 0;
  File a = File::open(p, opts(true, Share::none), &e);
  ASSERT_TRUE(a) << e;
  // What the second opener is willing to share makes no difference: the first one's Share::none
  // alone decides, even against a mere reader.
  for (Share s : {Share::none, Share::read, Share::all}) {
    File b = File::open(p, opts(false, s), &e);
    EXPECT_FALSE(b);
    EXPECT_EQ(e, err::sharing_violation);
  }
  // Once the hold is gone a reader gets in, which shows that the refusals above came from the hold
  // and not from the file.
  a.reset();
  EXPECT_TRUE(File::open(p, opts(false, Share::none)));
}

TEST(FileSharing, SharedOpensCoexistButKeepAnExclusiveOpenOut) {
  kvtest::TempDir dir;
  const std::string p = dir.file("f");
  // This read-only open also creates the file. The two share modes differ but fit together: a lets
  // others read, and b does nothing but read.
  File a = File::open(p, opts(false, Share::read));
  File b = File::open(p, opts(false, Share::all));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ErrorCode e = 0;
  // Refused on two counts: a does not share writing, and Share::none cannot be granted while
  // others have the file open.
  EXPECT_FALSE(File::open(p, opts(true, Share::none), &e));
  EXPECT_EQ(e, err::sharing_violation);
}

TEST(FileOpen, CreateModesAndErrors) {
  kvtest::TempDir dir;
  const std::string p = dir.file("f");
  ErrorCode e = 0;
  // Has to run before anything creates the file, as it checks the error for a missing name in an
  // existing folder.
  EXPECT_FALSE(File::open(p, opts(false, Share::all, Create::open_existing), &e));
  EXPECT_EQ(e, err::file_not_found);
  // Here the parent folder is missing, not just the last name, and that has its own error code
  // even though create_always would make the file.
  EXPECT_FALSE(File::open(dir.file("no/f"), opts(true, Share::all, Create::create_always), &e));
  EXPECT_EQ(e, err::path_not_found);
  {
    // The block closes f before the exclusive open further down, which would otherwise meet a
    // sharing violation. The 5 bytes written make the later size of 0 a proof of truncation.
    File f = File::open(p, opts(true, Share::all, Create::create_new));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f.write_all("hello", 5));
  }
  EXPECT_FALSE(File::open(p, opts(true, Share::all, Create::create_new), &e));
  EXPECT_EQ(e, err::file_exists);
  File t = File::open(p, opts(true, Share::none, Create::create_always));
  FileInfo info;
  ASSERT_TRUE(t.info(&info));
  EXPECT_EQ(info.size, 0u);  // create_always truncates
  EXPECT_EQ(info.mode & 0777, 0600u);
  EXPECT_EQ(info.owner, current_user_id());
  EXPECT_FALSE(File::open(dir.path(), opts(false, Share::all), &e));  // a folder is not a file
  EXPECT_EQ(e, err::access_denied);
}

TEST(FileOpen, NoFollowRefusesALink) {
  KV_NEED_SYMLINKS();
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("real"), "x");
  kvtest::make_symlink(dir.file("real"), dir.file("link"));
  OpenOptions o = opts(false, Share::all, Create::open_existing);
  o.no_follow = true;
  ErrorCode e = 0;
  EXPECT_FALSE(File::open(dir.file("link"), o, &e));
  EXPECT_EQ(e, err::cant_resolve_filename);
  // The same options open the target directly, so the refusal above is due to the link and not to
  // the file or the access asked for.
  EXPECT_TRUE(File::open(dir.file("real"), o));
}

#ifndef _WIN32
TEST(FileOpen, OnlyRegularFilesOpenAndAFifoNeverWaits) {
  kvtest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a reader nor a writer waits for the other end; both are refused.
  for (bool write : {false, true}) {
    ErrorCode e = 0;
    // A blocking open of a FIFO waits for its other end, so a mistake here would hang the test
    // instead of failing it. On POSIX a non-blocking writer without a reader fails by itself,
    // while a reader's open succeeds and has to be refused by file type.
    EXPECT_FALSE(File::open(fifo, opts(write, Share::all, Create::open_existing), &e)) << write;
    EXPECT_NE(e, err::none) << write;
  }
  ErrorCode e = 0;
  // The system itself opens /dev/null without complaint, so this refusal has to come from the
  // check of the file type; it carries the same code as a folder does.
  EXPECT_FALSE(File::open("/dev/null", opts(false, Share::all, Create::open_existing), &e));
  EXPECT_EQ(e, err::access_denied);
  // A regular file reads and writes as before (the open's non-blocking mode is gone).
  const std::string p = dir.file("plain");
  File w = File::open(p, opts(true, Share::all));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w.write_all("abc", 3));
}
#else
TEST(FileOpen, OnlyRegularFilesOpen) {
  // Devices and pipes are not files: refused as a folder is.
  for (const char* device : {"NUL", "CONOUT$"}) {
    ErrorCode e = 0;
    EXPECT_FALSE(File::open(device, opts(false, Share::all, Create::open_existing), &e)) << device;
    EXPECT_NE(e, err::none) << device;
  }
}
#endif

TEST(FileMoves, NoReplaceKeepsAnExistingTarget) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("a"), "a");
  kvtest::write_file(dir.file("b"), "b");
  ErrorCode e = 0;
  EXPECT_FALSE(move_no_replace(dir.file("a"), dir.file("b"), true, &e));
  EXPECT_EQ(e, err::file_exists);
  EXPECT_EQ(kvtest::read_file(dir.file("b")), "b");
  // The refused move left its source in place, so it can still go to a free name. The text "a"
  // then travels from a to c to b, replacing "b".
  EXPECT_TRUE(move_no_replace(dir.file("a"), dir.file("c"), true));
  EXPECT_TRUE(move_replace(dir.file("c"), dir.file("b"), true));
  EXPECT_EQ(kvtest::read_file(dir.file("b")), "a");
  EXPECT_FALSE(kvtest::exists(dir.file("a")));
}

// A writer moves its temporary file into place while it still holds it without sharing, and
// nobody opens the file under its new name before the writer lets go.
TEST(FileMoves, AFileHeldWithoutSharingMovesIntoPlace) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("target"), "old");
  File held = File::open(dir.file("target.tmp"), opts(true, Share::none, Create::create_always));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held.write_all("new", 3));
  ErrorCode e = 0;
  ASSERT_TRUE(move_replace(dir.file("target.tmp"), dir.file("target"), true, &e)) << e;
  // The hold belongs to the open file and not to its name, so it still shuts readers out after the
  // move.
  EXPECT_FALSE(File::open(dir.file("target"), opts(false, Share::all, Create::open_existing), &e));
  EXPECT_EQ(e, err::sharing_violation);
  // Closing comes before reading back, because the hold would keep any other open out, this test's
  // own included.
  EXPECT_TRUE(held.close());
  EXPECT_EQ(kvtest::read_file(dir.file("target")), "new");
  EXPECT_FALSE(kvtest::exists(dir.file("target.tmp")));
}

// Another process reads the file now and then (the OBS plug-in polling one of the receiver's
// files): a replace that meets a read in progress still takes place once the reader lets go.
TEST(FileMoves, AReplaceWaitsOutAReaderHoldingTheTarget) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("target"), "old");
  kvtest::write_file(dir.file("target.tmp"), "new");
  File reader = File::open(dir.file("target"), opts(false, Share::all, Create::open_existing));
  ASSERT_TRUE(reader);
  // From here until the join only the thread touches reader, which it holds by reference.
  std::thread done([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.close();
  });
  ErrorCode e = 0;
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole program.
  EXPECT_TRUE(move_replace(dir.file("target.tmp"), dir.file("target"), false, &e)) << e;
  done.join();
  EXPECT_EQ(kvtest::read_file(dir.file("target")), "new");
}

TEST(Folders, MakeDirsIsOwnerOnlyAndListingReportsLinks) {
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("x/y/z")));
  FileInfo info;
  // Looks at the middle folder, not the last, so the owner-only mode is shown to hold for the
  // parents made on the way too.
  ASSERT_TRUE(path_info(dir.file("x/y"), false, &info));
  EXPECT_EQ(info.type, FileType::directory);
  EXPECT_EQ(info.mode & 0777, 0700u);
  EXPECT_EQ(info.owner, current_user_id());
  EXPECT_TRUE(make_dirs(dir.file("x/y/z"))) << "an existing folder is no failure";
  kvtest::write_file(dir.file("plain"), "");
  EXPECT_FALSE(make_dirs(dir.file("plain")));
  // Cleared away so that the count of entries further down sees only x and its link.
  ASSERT_TRUE(remove_file(dir.file("plain")));
  ErrorCode e = 0;
  std::vector<DirEntry> entries;
  EXPECT_FALSE(list_dir(dir.file("missing"), &entries, &e));
  EXPECT_EQ(e, err::file_not_found);
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.file("x"), dir.file("x-link"));
  ASSERT_TRUE(list_dir(dir.path(), &entries));
  // Exactly x and x-link: the listing brings no "." or ".." entries, and the link is reported as
  // itself, not as the folder it points to.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& en : entries)
    EXPECT_EQ(en.info.type, en.name == "x" ? FileType::directory : FileType::symlink) << en.name;
}

#ifndef _WIN32
TEST(KnownFolders, FollowTheUsersSettingsAndIgnoreRelativeOnes) {
  kvtest::ScopedEnv data("XDG_DATA_HOME", "/srv/data/");
  kvtest::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(known_folder(KnownFolder::local_app_data), "/srv/data");
  {
    // A relative value is passed over in favour of the default below HOME. The value set outside
    // this block had its trailing slash taken off.
    kvtest::ScopedEnv rel("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(known_folder(KnownFolder::local_app_data), "/home/someone/.local/share");
  }
  kvtest::ScopedEnv cfg("XDG_CONFIG_HOME", "");
  EXPECT_EQ(known_folder(KnownFolder::user_config), "/home/someone/.config");
  kvtest::ScopedEnv rt("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(known_folder(KnownFolder::runtime), "");
}

TEST(KnownFolders, RuntimeFolderOnlyWhenItIsAFolderOfThisUser) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("a-file"), "");
  // A link to a folder of this user is accepted, but the answer is the link's own path as the
  // variable gave it, not the resolved one.
  kvtest::make_symlink(dir.path(), dir.file("link"));
  struct Case {
    std::string value, expected;
  } cases[] = {
      {dir.path() + "/", dir.path()},
      {dir.file("link"), dir.file("link")},
      {dir.file("never-made"), ""},  // as after `su`, or a session whose folder went away
      {dir.file("a-file"), ""},
      {"relative", ""},
  };
  for (const Case& c : cases) {
    kvtest::ScopedEnv rt("XDG_RUNTIME_DIR", c.value);
    EXPECT_EQ(known_folder(KnownFolder::runtime), c.expected) << c.value;
  }
  // The root folder exists and is absolute, so only its owner can rule it out. A run as root is
  // left out, since the folder would then be the user's own.
  if (current_user_id() != 0) {
    kvtest::ScopedEnv rt("XDG_RUNTIME_DIR", "/");
    EXPECT_EQ(known_folder(KnownFolder::runtime), "") << "another user's folder";
  }
}

#else
// The shell's folders are the ones the system's own variables name; none ends in a separator.
TEST(KnownFolders, AreTheShellsFolders) {
  struct Case {
    KnownFolder which;
    const char* variable;
  } cases[] = {
      {KnownFolder::local_app_data, "LOCALAPPDATA"},
      {KnownFolder::user_config, "APPDATA"},
      {KnownFolder::program_data, "ProgramData"},
      {KnownFolder::home, "USERPROFILE"},
  };
  for (const Case& c : cases) {
    const char* v = std::getenv(c.variable);
    ASSERT_NE(v, nullptr) << c.variable;
    // Copied so that trailing backslashes can come off before comparing, as known_folder gives
    // none.
    std::string expected = v;
    while (!expected.empty() && expected.back() == '\\') expected.pop_back();
    EXPECT_EQ(known_folder(c.which), expected) << c.variable;
    EXPECT_TRUE(is_absolute_path(known_folder(c.which))) << c.variable;
  }
  EXPECT_FALSE(known_folder(KnownFolder::desktop).empty());
  EXPECT_EQ(known_folder(KnownFolder::runtime), "");
}
#endif

// Removal by name below a held folder: only a plain file that nobody holds goes, and a name that
// could lead out of the folder is refused before anything is opened.
TEST(Folders, RemovePlainFileTakesOnlyAFreePlainFile) {
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dir(dir.file("f")));
  kvtest::write_file(dir.file("f/plain"), "x");
  kvtest::write_file(dir.file("f/held"), "x");
  kvtest::write_file(dir.file("f/locked"), "x");
  kvtest::write_file(dir.file("f/read-only"), "x");
  ASSERT_TRUE(make_dir(dir.file("f/sub")));
  ASSERT_TRUE(set_mode(dir.file("f/read-only"), 0400));
  ErrorCode e = 0;
  Folder folder = Folder::open(dir.file("f"), &e);
  ASSERT_TRUE(folder.valid()) << e;

  // Both files are declared after dir, so they close before the temporary folder is destroyed.
  File held = File::open(dir.file("f/held"), opts(false, Share::read, Create::open_existing));
  File locked = File::open(dir.file("f/locked"), opts(true, Share::none, Create::open_existing));
  ASSERT_TRUE(held);
  ASSERT_TRUE(locked);
  // Even a reader that shares reading blocks the removal, just as the exclusive writer does.
  for (const char* name : {"held", "locked"}) {
    EXPECT_FALSE(folder.remove_plain_file(name, nullptr, nullptr, &e)) << name;
    EXPECT_EQ(e, err::sharing_violation) << name;
  }
  for (const char* name : {"read-only", "sub", "missing"}) EXPECT_FALSE(folder.remove_plain_file(name)) << name;
  // The shape of the name decides, not where it leads: "sub/../plain" would end at a removable
  // file inside the folder and is still refused.
  for (const char* name : {"", ".", "..", "../f/plain", "sub/../plain"}) {
    EXPECT_FALSE(folder.remove_plain_file(name, nullptr, nullptr, &e)) << name;
    EXPECT_EQ(e, err::invalid_parameter) << name;
  }
  bool ran = false;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches ran
  // through the void pointer.
  EXPECT_TRUE(folder.remove_plain_file("plain", [](void* p) { *static_cast<bool*>(p) = true; }, &ran, &e)) << e;
  EXPECT_TRUE(ran);
  EXPECT_FALSE(kvtest::exists(dir.file("f/plain")));
  for (const char* name : {"held", "locked", "read-only", "sub"}) EXPECT_TRUE(kvtest::exists(dir.file("f/") + name)) << name;

  std::vector<DirEntry> entries;
  ASSERT_TRUE(folder.list(&entries));
  // Five entries were made and only plain went, which leaves held, locked, read-only and sub.
  EXPECT_EQ(entries.size(), 4u);
  held.reset();
  EXPECT_TRUE(folder.remove_plain_file("held"));
  ASSERT_TRUE(set_mode(dir.file("f/read-only"), 0600));
}

TEST(Folders, AFileOrMissingFolderDoesNotOpenAsAFolder) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("plain"), "x");
  ErrorCode e = 0;
  EXPECT_FALSE(Folder::open(dir.file("plain"), &e).valid());
  EXPECT_EQ(e, err::access_denied);
  EXPECT_FALSE(Folder::open(dir.file("missing"), &e).valid());
  EXPECT_EQ(e, err::file_not_found);
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.path(), dir.file("link"));
  // The link leads to a real folder, yet it is refused with the same code as a plain file.
  EXPECT_FALSE(Folder::open(dir.file("link"), &e).valid());
  EXPECT_EQ(e, err::access_denied);
}

// A temporary file without a visible name: nobody opens it beside us, and it leaves nothing behind.
TEST(FileOpen, UnnamedTempIsPrivateAndLeavesNothing) {
  kvtest::TempDir dir;
  {
    ErrorCode e = 0;
    File t = open_unnamed_temp(dir.path(), &e);
    ASSERT_TRUE(t) << e;
    ASSERT_TRUE(t.write_all("secret", 6));
    // Writing left the position at 6, so without going back to the start the read would find
    // nothing.
    ASSERT_TRUE(t.seek(0));
    char back[6] = {};
    EXPECT_EQ(t.read_full(back, sizeof back), 6);
    EXPECT_EQ(std::string(back, 6), "secret");
    std::vector<DirEntry> entries;
    ASSERT_TRUE(list_dir(dir.path(), &entries));
    // The loop may have nothing to visit. Where the system does list a name for the file, opening
    // it must fail.
    for (const DirEntry& en : entries) {
      File other = File::open(dir.file(en.name), opts(false, Share::all, Create::open_existing));
      EXPECT_FALSE(other) << en.name;
    }
  }
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(dir.path(), &entries));
  EXPECT_TRUE(entries.empty());
  ErrorCode e = 0;
  EXPECT_FALSE(open_unnamed_temp(dir.file("missing"), &e));
  EXPECT_NE(e, err::none);
}

TEST(FileOpen, AppendTruncateAndInfo) {
  kvtest::TempDir dir;
  const std::string p = dir.file("log");
  kvtest::write_file(p, "0123456789");
  OpenOptions o = opts(true, Share::all, Create::open_existing);
  o.append = true;
  {
    File f = File::open(p, o);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.seek(0));
    EXPECT_TRUE(f.write_all("ab", 2));  // at the end whatever the position
  }
  EXPECT_EQ(kvtest::read_file(p), "0123456789ab");
  {
    // The append handle is closed by now, so this exclusive open succeeds; truncating to 4 turns
    // "0123456789ab" into "0123".
    File f = File::open(p, opts(true, Share::none, Create::open_existing));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.truncate(4));
    ASSERT_TRUE(f.set_write_time_now());
    FileInfo a, b;
    ASSERT_TRUE(f.info(&a));
    EXPECT_EQ(a.type, FileType::regular);
    EXPECT_EQ(a.size, 4u);
    EXPECT_GT(a.write_time, 116444736000000000ull);  // after 1970, in 100-ns units since 1601
    // The nanoseconds count from 1970. One second after it, 1000000000 / 100 = 10000000, which
    // matches 116444736010000000 less the offset.
    EXPECT_EQ(a.write_time_ns / 100, a.write_time - 116444736000000000ull);
    // Asking by path works although f holds the file without sharing; equal device and inode show
    // that both answers are about one file.
    ASSERT_TRUE(path_info(p, false, &b));
    EXPECT_EQ(b.device, a.device);
    EXPECT_EQ(b.inode, a.inode);
    EXPECT_TRUE(f.close());
  }
  EXPECT_EQ(kvtest::read_file(p), "0123");
  FileInfo other;
  kvtest::write_file(dir.file("other"), "");
  ASSERT_TRUE(path_info(dir.file("other"), true, &other));
  FileInfo again;
  ASSERT_TRUE(path_info(p, true, &again));
  EXPECT_NE(other.inode, again.inode);
  ErrorCode e = 0;
  EXPECT_FALSE(path_info(dir.file("missing"), false, &other, &e));
  EXPECT_EQ(e, err::file_not_found);
  EXPECT_FALSE(remove_file(dir.file("missing"), &e));
  EXPECT_EQ(e, err::file_not_found);
}

TEST(Paths, AbsoluteAndCurrentAndReal) {
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users", true}, {"c:/x", true}, {"\\\\server\\share", true}, {"C:x", false}, {"\\x", false},
      {"x\\y", false}, {"/x", false},
#else
      {"/x", true}, {"/", true}, {"x/y", false}, {"./x", false}, {"C:\\x", false},
#endif
      {"", false},
  };
  // On Windows "C:x" depends on the drive's current folder and "\\x" on the current drive, so
  // neither is absolute; elsewhere "C:\\x" is just a relative name.
  for (const Case& c : cases) EXPECT_EQ(is_absolute_path(c.path), c.absolute) << c.path;
  EXPECT_TRUE(is_absolute_path(current_dir()));
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dir(dir.file("a")));
  // The folder a has to exist for this path to resolve; a missing target yields an empty string,
  // as checked below.
  const std::string real = real_path(dir.file("a/../a"));
  ASSERT_FALSE(real.empty());
  EXPECT_TRUE(is_absolute_path(real));
  EXPECT_EQ(real.find(".."), std::string::npos) << real;
  EXPECT_EQ(real_path(dir.file("missing")), "");
  EXPECT_NE(current_process_id(), 0u);
}

}  // namespace
}  // namespace kvos
