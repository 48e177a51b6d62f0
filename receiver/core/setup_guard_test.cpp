/*
 * Pins down when setup refuses a path or a file, and the exact wording of each refusal. The tests
 * build files, folders and symbolic links in a temporary folder, run the checks on them and
 * compare the exception's text, so a reworded message fails here. The path check has to let
 * missing names through but stop at a link, and the limited read has to apply that same link rule
 * before it hands out content.
 */
#include "receiver/core/setup_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvobsimport {
namespace {

// Catches only std::runtime_error and what derives from it; any other exception leaves the helper
// and fails the test. The marker for a call that did not throw equals none of the expected texts.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

constexpr const char* k_link_text = "Setup paths must not contain filesystem links or reparse points.";

TEST(SetupPathCheck, AcceptsRealAndNotYetExistingPaths) {
  kvtest::TempDir dir;
  EXPECT_NO_THROW(setup_path_check(dir.path()));
  EXPECT_NO_THROW(setup_path_check(dir.file("not/there/yet.json")));
  kvtest::write_file(dir.file("f"), "x");
  EXPECT_NO_THROW(setup_path_check(dir.file("f/below")));  // a file where a folder would be: stops quietly
  EXPECT_NO_THROW(setup_path_check("relative/name"));
}

TEST(SetupPathCheck, RefusesALinkAtAnyDepthEvenWhenItsTargetExists) {
  kvtest::TempDir dir;
  std::filesystem::create_directories(dir.file("real/deep"));
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.file("real"), dir.file("mid"));
  kvtest::make_symlink(dir.file("real/deep"), dir.file("real/leaf"));
  kvtest::make_symlink(dir.file("nowhere"), dir.file("dangling"));
  // The link sits in the middle of the path and x.json does not exist, so looking at the last name
  // alone would miss it.
  EXPECT_EQ(message_of([&] { setup_path_check(dir.file("mid/deep/x.json")); }), k_link_text);
  EXPECT_EQ(message_of([&] { setup_path_check(dir.file("real/leaf")); }), k_link_text);
  // A check that followed the link would find nothing here and take the path for one not yet
  // created.
  EXPECT_EQ(message_of([&] { setup_path_check(dir.file("dangling")); }), k_link_text);
  EXPECT_EQ(message_of([&] { setup_path_check(dir.file("dangling/below")); }), k_link_text);
}

TEST(SetupReadLimited, ReadsAndRefusesWithItsTexts) {
  kvtest::TempDir dir;
  kvtest::write_file(dir.file("collection.json"), "{}");
  // The limit is inclusive: the two bytes of "{}" pass with 2 and are refused with 1.
  EXPECT_EQ(setup_read_limited(dir.file("collection.json"), 2), "{}");
  EXPECT_EQ(message_of([&] { setup_read_limited(dir.file("collection.json"), 1); }), "collection.json is too large.");
  EXPECT_EQ(message_of([&] { setup_read_limited(dir.file("missing.json"), 10); }), "Cannot read missing.json.");
  std::filesystem::create_directories(dir.file("media"));
  // A folder gets the same text as a missing file; the generous limit keeps size from being the
  // reason.
  EXPECT_EQ(message_of([&] { setup_read_limited(dir.file("media"), 1 << 20); }), "Cannot read media.");
  KV_NEED_SYMLINKS();
  kvtest::make_symlink(dir.file("collection.json"), dir.file("link.json"));
  EXPECT_EQ(message_of([&] { setup_read_limited(dir.file("link.json"), 10); }), k_link_text);
}

TEST(SetupReadLimited, FileThatGrowsWhileReadIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file that grows while it is read, which Linux gives in /proc";
#else
  EXPECT_EQ(message_of([] { setup_read_limited(kvtest::growing_file_path(), 1 << 20); }),
            "Setup file changed while reading.");
#endif
}

}  // namespace
}  // namespace kvobsimport
