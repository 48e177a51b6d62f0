/*
 * Checks the free-space, volume-identity and remote-volume queries against the real file systems
 * of the host. Exact sizes vary by machine, so the tests compare results with each other or with
 * zero. Output variables often start at the opposite of the expected value, which shows that the
 * call wrote them.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

TEST(VolumeFreeBytes, ExistingAndMissingPaths) {
  kvtest::TempDir dir;
  std::uint64_t free = 0;
  kvos::ErrorCode e = 1;
  ASSERT_TRUE(kvos::volume_free_bytes(dir.path(), &free, &e));
  EXPECT_EQ(e, kvos::err::none);
  EXPECT_GT(free, 0u);
  EXPECT_FALSE(kvos::volume_free_bytes(dir.file("missing/deeper"), &free, &e));
  // Both the file and its parent folder are missing here, so either number is accepted.
  EXPECT_TRUE(e == kvos::err::file_not_found || e == kvos::err::path_not_found) << e;
  EXPECT_FALSE(kvos::volume_free_bytes("", &free, &e));
}

TEST(VolumeSpace, SizeAndVolumeIdentity) {
  kvtest::TempDir dir;
  kvos::VolumeSpace a, b, c;
  ASSERT_TRUE(kvos::volume_space(dir.path(), &a));
  EXPECT_GT(a.total_bytes, 0u);
  EXPECT_LE(a.free_bytes, a.total_bytes);
  // Another spelling of the same folder must give the same id.
  ASSERT_TRUE(kvos::volume_space(dir.path() + "/.", &b));
  EXPECT_EQ(a.volume_id, b.volume_id);
  // A file's path is as good as a folder's for finding the volume.
  kvtest::write_file(dir.file("inside"), "x");
  ASSERT_TRUE(kvos::volume_space(dir.file("inside"), &c));
  EXPECT_EQ(a.volume_id, c.volume_id);
  EXPECT_FALSE(kvos::volume_space(dir.file("missing"), &a));
}

#ifdef __linux__
TEST(VolumeSpace, KernelFileSystemIsAVolumeOfItsOwn) {
  kvtest::TempDir dir;
  kvos::VolumeSpace a, proc;
  ASSERT_TRUE(kvos::volume_space(dir.path(), &a));
  ASSERT_TRUE(kvos::volume_space("/proc", &proc));
  EXPECT_NE(proc.volume_id, a.volume_id);
}
#endif

}  // namespace

namespace {

TEST(VolumeRemote, LocalVolumesAndMissingParts) {
  kvtest::TempDir dir;
  // The second path lacks its last three parts, so the answer comes from the temporary folder
  // above them.
  std::vector<std::string> paths = {dir.path(), dir.file("missing/deeper/file.png"), std::string("/")};
#ifdef __linux__
  paths.push_back("/proc/self");
#endif
  for (const std::string& path : paths) {
    bool remote = true;
    kvos::ErrorCode e = 1;
    EXPECT_TRUE(kvos::volume_is_remote(path, &remote, &e)) << path;
    EXPECT_FALSE(remote) << path;
    EXPECT_EQ(e, kvos::err::none);
  }
  bool remote = false;
  // A relative name with no existing part leaves no folder to ask, so the query fails.
  EXPECT_FALSE(kvos::volume_is_remote("relative-name-that-does-not-exist", &remote));
}

}  // namespace
