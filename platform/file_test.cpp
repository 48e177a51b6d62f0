#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/known_folders.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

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
  for (Share s : {Share::none, Share::read, Share::all}) {
    File b = File::open(p, opts(false, s), &e);
    EXPECT_FALSE(b);
    EXPECT_EQ(e, err::sharing_violation);
  }
  a.reset();
  EXPECT_TRUE(File::open(p, opts(false, Share::none)));
}

TEST(FileSharing, SharedOpensCoexistButKeepAnExclusiveOpenOut) {
  kvtest::TempDir dir;
  const std::string p = dir.file("f");
  File a = File::open(p, opts(false, Share::read));
  File b = File::open(p, opts(false, Share::all));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ErrorCode e = 0;
  EXPECT_FALSE(File::open(p, opts(true, Share::none), &e));
  EXPECT_EQ(e, err::sharing_violation);
}

TEST(FileOpen, CreateModesAndErrors) {
  kvtest::TempDir dir;
  const std::string p = dir.file("f");
  ErrorCode e = 0;
  EXPECT_FALSE(File::open(p, opts(false, Share::all, Create::open_existing), &e));
  EXPECT_EQ(e, err::file_not_found);
  EXPECT_FALSE(File::open(dir.file("no/f"), opts(true, Share::all, Create::create_always), &e));
  EXPECT_EQ(e, err::path_not_found);
  {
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
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("real"), "x");
  kvtest::make_symlink(dir.file("real"), dir.file("link"));
  OpenOptions o = opts(false, Share::all, Create::open_existing);
  o.no_follow = true;
  ErrorCode e = 0;
  EXPECT_FALSE(File::open(dir.file("link"), o, &e));
  EXPECT_EQ(e, err::cant_resolve_filename);
  EXPECT_TRUE(File::open(dir.file("real"), o));
}

TEST(FileOpen, OnlyRegularFilesOpenAndAFifoNeverWaits) {
  kvtest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a reader nor a writer waits for the other end; both are refused.
  for (bool write : {false, true}) {
    ErrorCode e = 0;
    EXPECT_FALSE(File::open(fifo, opts(write, Share::all, Create::open_existing), &e)) << write;
    EXPECT_NE(e, err::none) << write;
  }
  ErrorCode e = 0;
  EXPECT_FALSE(File::open("/dev/null", opts(false, Share::all, Create::open_existing), &e));
  EXPECT_EQ(e, err::access_denied);
  // A regular file reads and writes as before (the open's non-blocking mode is gone).
  const std::string p = dir.file("plain");
  File w = File::open(p, opts(true, Share::all));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w.write_all("abc", 3));
}

TEST(FileMoves, NoReplaceKeepsAnExistingTarget) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("a"), "a");
  kvtest::write_file(dir.file("b"), "b");
  ErrorCode e = 0;
  EXPECT_FALSE(move_no_replace(dir.file("a"), dir.file("b"), true, &e));
  EXPECT_EQ(e, err::file_exists);
  EXPECT_EQ(kvtest::read_file(dir.file("b")), "b");
  EXPECT_TRUE(move_no_replace(dir.file("a"), dir.file("c"), true));
  EXPECT_TRUE(move_replace(dir.file("c"), dir.file("b"), true));
  EXPECT_EQ(kvtest::read_file(dir.file("b")), "a");
  EXPECT_FALSE(kvtest::exists(dir.file("a")));
}

TEST(Folders, MakeDirsIsOwnerOnlyAndListingReportsLinks) {
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.file("x/y/z")));
  FileInfo info;
  ASSERT_TRUE(path_info(dir.file("x/y"), false, &info));
  EXPECT_EQ(info.mode & 0777, 0700u);
  kvtest::make_symlink(dir.file("x"), dir.file("x-link"));
  std::vector<DirEntry> entries;
  ASSERT_TRUE(list_dir(dir.path(), &entries));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& en : entries)
    EXPECT_EQ(en.info.type, en.name == "x" ? FileType::directory : FileType::symlink) << en.name;
  ErrorCode e = 0;
  EXPECT_FALSE(list_dir(dir.file("missing"), &entries, &e));
  EXPECT_EQ(e, err::file_not_found);
}

TEST(KnownFolders, FollowTheUsersSettingsAndIgnoreRelativeOnes) {
  kvtest::ScopedEnv data("XDG_DATA_HOME", "/srv/data/");
  kvtest::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(known_folder(KnownFolder::local_app_data), "/srv/data");
  {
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
  if (current_user_id() != 0) {
    kvtest::ScopedEnv rt("XDG_RUNTIME_DIR", "/");
    EXPECT_EQ(known_folder(KnownFolder::runtime), "") << "another user's folder";
  }
}

}  // namespace
}  // namespace kvos
