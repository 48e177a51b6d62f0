// The previous run's crash: a dump counts until the next orderly exit stamps a newer marker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "receiver/support/crash.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

class CleanExit : public ::testing::Test {
 protected:
  // A file of the folder stamped `minutes` after 10:00 of an arbitrary day.
  void put(const std::string& name, int minutes) {
    std::ofstream(dir.file(name)) << "MDMP";
    std::filesystem::last_write_time(dir.file(name), base + std::chrono::minutes(minutes));
  }
  std::uint64_t since() const { return crash_since_clean_exit(dir.path(), "receiver", "crash-receiver-*.dmp"); }
  kvtest::TempDir dir;
  const std::filesystem::file_time_type base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(5);
};

TEST_F(CleanExit, DumpCountsUntilANewerMarker) {
  EXPECT_EQ(since(), 0u);  // no dump
  put("crash-receiver-20260101-100000.dmp", 0);
  const std::uint64_t first = since();
  EXPECT_NE(first, 0u);  // no marker yet
  put("clean-exit-receiver", 5);
  EXPECT_EQ(since(), 0u);
  put("crash-receiver-20260101-101000.dmp", 10);
  EXPECT_GT(since(), first);  // the newest dump's time
  EXPECT_TRUE(previous_crash(dir.path(), "receiver", "crash-receiver-*.dmp"));
  // Another program's marker, or a dump of another pattern, changes nothing.
  put("clean-exit-other", 20);
  put("crash-kv_receiver.exe-1.dmp", 30);
  EXPECT_GT(since(), first);
  EXPECT_NE(crash_since_clean_exit(dir.path(), "receiver", "crash-kv_receiver.exe-*.dmp"), 0u);
}

TEST_F(CleanExit, MarkerOfTheSameTimeCountsAsClean) {
  put("crash-receiver-1.dmp", 0);
  put("clean-exit-receiver", 0);
  EXPECT_EQ(since(), 0u);
}

TEST_F(CleanExit, WritingTheMarkerStampsItNow) {
  put("crash-receiver-1.dmp", 0);
  put("clean-exit-receiver", -60);  // an old marker with content: truncated and stamped again
  ASSERT_NE(since(), 0u);
  clean_exit_marker(dir.path(), "receiver");
  EXPECT_EQ(std::filesystem::file_size(dir.file("clean-exit-receiver")), 0u);
  EXPECT_EQ(since(), 0u);
  // A folder that is not there: nothing is written, nothing fails.
  clean_exit_marker(dir.file("missing"), "receiver");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  clean_exit_marker("", "receiver");
}

}  // namespace
}  // namespace kvsupport
