#include "platform/checked_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace kvos {
namespace {

TEST(CheckedFile, ReadsWholeInPiecesAndAtOffsets) {
  kvtest::TempDir dir;
  const std::string p = dir.file("setup.exe");
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  kvtest::write_file(p, bytes);
  CheckedFile f = CheckedFile::open(p);
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(f.size(), 1000);
  for (std::size_t piece : {1u, 7u, 999u, 1000u, 65536u}) {
    std::string back;
    std::size_t calls = 0;
    EXPECT_TRUE(f.read_all([&](const std::uint8_t* d, std::size_t n) {
      ++calls;
      EXPECT_LE(n, piece);
      back.append(reinterpret_cast<const char*>(d), n);
      return true;
    }, piece)) << piece;
    EXPECT_EQ(back, bytes) << piece;
    EXPECT_EQ(calls, (1000 + piece - 1) / piece) << piece;
  }
  EXPECT_FALSE(f.read_all([](const std::uint8_t*, std::size_t) { return false; }));  // the reader said stop
  EXPECT_FALSE(f.read_all([](const std::uint8_t*, std::size_t) { return true; }, 0));
  char at[4] = {};
  EXPECT_EQ(f.read_at(998, at, sizeof at), 2);  // only what is there
  EXPECT_EQ(at[0], bytes[998]);
  EXPECT_EQ(at[1], bytes[999]);
  EXPECT_EQ(f.read_at(5000, at, sizeof at), 0);
}

TEST(CheckedFile, MissingFolderOrLinkIsRefused) {
  kvtest::TempDir dir;
  ErrorCode e = 0;
  EXPECT_FALSE(CheckedFile::open(dir.file("missing.exe"), &e).valid());
  EXPECT_EQ(e, err::file_not_found);
  EXPECT_FALSE(CheckedFile::open(dir.path(), &e).valid());
  EXPECT_EQ(e, err::access_denied);
  CheckedFile none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.size(), -1);
  KV_NEED_SYMLINKS();
  kvtest::write_file(dir.file("real.exe"), "x");
  kvtest::make_symlink(dir.file("real.exe"), dir.file("link.exe"));
  EXPECT_FALSE(CheckedFile::open(dir.file("link.exe"), &e).valid());
}

TEST(CheckedFile, NothingStartsWithoutAFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build does not start processes yet";
#else
  CheckedFile none;
  ErrorCode e = 0;
  EXPECT_FALSE(none.start_with("/bin/true", {}, &e).valid());
  EXPECT_EQ(e, err::invalid_parameter);
#endif
}

#ifndef _WIN32
TEST(CheckedFile, AWindowsProgramDoesNotStartHere) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("setup.exe"), "MZ");
  CheckedFile f = CheckedFile::open(dir.file("setup.exe"));
  ASSERT_TRUE(f.valid());
  ErrorCode e = 0;
  bool inside_job = true;
  EXPECT_FALSE(f.start_itself("/S", dir.path(), &inside_job, &e).valid());
  EXPECT_EQ(e, err::not_supported);
  EXPECT_FALSE(inside_job);
  CheckedFile none;
  EXPECT_FALSE(none.start_itself("/S", dir.path(), nullptr, &e).valid());
  EXPECT_EQ(e, err::invalid_parameter);
  // Nor through a shell: this system has none that runs it.
  EXPECT_FALSE(kvos::runs_windows_programs());
  e = 0;
  EXPECT_FALSE(f.open_through_shell("/SILENT", &e));
  EXPECT_EQ(e, err::not_supported);
  EXPECT_FALSE(none.open_through_shell("/SILENT", &e));
  EXPECT_EQ(e, err::invalid_parameter);
}
#endif

#ifdef _WIN32
// The checked program itself runs, reading the command line exactly as given (quotes and doubled
// spaces kept), in the folder given, and its exit code comes back.
TEST(CheckedFile, StartsItselfWithItsCommandLineInItsFolder) {
  const char* system_root = std::getenv("SystemRoot");
  ASSERT_NE(system_root, nullptr);
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dir(dir.file("private folder")));
  const std::string program = dir.file("private folder/setup.exe");
  kvtest::write_file(program, kvtest::read_file(std::string(system_root) + "\\system32\\cmd.exe"));
  CheckedFile f = CheckedFile::open(program);
  ASSERT_TRUE(f.valid());
  bool inside_job = true;
  ErrorCode e = 0;
  // A file named without a folder lands in the working folder; its name keeps the two spaces.
  Process p = f.start_itself("/c \"type nul> \"two  spaces.txt\" & exit 7\"", dir.file("private folder"),
                             &inside_job, &e);
  ASSERT_TRUE(p.valid()) << e;
  int code = -1;
  ASSERT_TRUE(p.wait(60000, &code));
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(inside_job);
  FileInfo info;
  EXPECT_TRUE(path_info(dir.file("private folder/two  spaces.txt"), false, &info));
}

// Windows starts the runner on the path, so while the checked file is held nothing may change what
// that path names: no writer, no rename, no removal.
TEST(CheckedFile, WhileHeldThePathCannotChange) {
  kvtest::TempDir dir;
  const std::string p = dir.file("setup.exe");
  kvtest::write_file(p, "checked");
  CheckedFile f = CheckedFile::open(p);
  ASSERT_TRUE(f.valid());
  OpenOptions w;
  w.write = true;
  ErrorCode e = 0;
  EXPECT_FALSE(File::open(p, w, &e));
  EXPECT_EQ(e, err::sharing_violation);
  EXPECT_FALSE(move_replace(p, dir.file("other.exe"), false, &e));
  EXPECT_FALSE(remove_file(p, &e));
  kvtest::write_file(dir.file("swap.exe"), "swapped");
  EXPECT_FALSE(move_replace(dir.file("swap.exe"), p, false, &e));
  EXPECT_EQ(kvtest::read_file(p), "checked");
}

TEST(CheckedFile, WhileHeldNoFolderAboveMoves) {
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dir(dir.file("folder")));
  const std::string p = dir.file("folder/setup.exe");
  kvtest::write_file(p, "checked");
  CheckedFile f = CheckedFile::open(p);
  ASSERT_TRUE(f.valid());
  ErrorCode e = 0;
  EXPECT_FALSE(move_replace(dir.file("folder"), dir.file("moved"), false, &e));
  EXPECT_EQ(kvtest::read_file(p), "checked");
}
#endif

}  // namespace
}  // namespace kvos
