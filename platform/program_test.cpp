/*
 * Checks where the program and its installed copies are located, how "%NAME%" texts expand, and
 * which host name is reported. The expected paths differ by system, so the path tests carry a
 * Windows and a Linux branch, while the expansion test is the same for both. Tests that need
 * certain environment variables set them through scoped objects held to the end of the test, so
 * the functions must read the environment at the time of each call.
 */
#include "platform/program.h"
#include "platform/host_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

// The plug-in finds the receiver in its bin folder under this file name, and OBS's program folder
// (where Windows' OBS keeps its FFmpeg) from the program's own path.
TEST(ProgramPaths, ProgramFileNamesAndTheFolderOfAPath) {
#ifdef _WIN32
  EXPECT_EQ(program_file_name("kv_receiver"), "kv_receiver.exe");
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {{"C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe", "C:\\Program Files\\obs-studio\\bin\\64bit"},
               {"Z:/opt/obs/obs64.exe", "Z:/opt/obs"},
               {"C:\\obs/bin\\obs64.exe", "C:\\obs/bin"},
               {"obs64.exe", ""},
               {"", ""}};
#else
  EXPECT_EQ(program_file_name("kv_receiver"), "kv_receiver");
  struct Case {
    const char* path;
    // "/obs" gives an empty folder because the cut at its leading slash leaves nothing before it.
    // "a\b" is a single file name here, since a backslash does not separate folders on this
    // system.
    const char* folder;
  } cases[] = {{"/usr/bin/obs", "/usr/bin"}, {"/obs", ""}, {"a\\b", ""}, {"obs", ""}, {"", ""}};
#endif
  for (const Case& c : cases) EXPECT_EQ(folder_of_path(c.path), c.folder) << c.path;
  EXPECT_EQ(folder_of_path(current_program_path()).empty(), false);
}

TEST(ProgramPaths, OwnPathAndInstalledCopy) {
  const std::string self = current_program_path();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(is_absolute_path(self)) << self;
  // Holds only while the test executable keeps "kv_platform_test" in its path; renaming the
  // program breaks this line.
  EXPECT_NE(self.find("kv_platform_test"), std::string::npos);
  FileInfo info;
  ASSERT_TRUE(path_info(self, true, &info)) << self;
  EXPECT_EQ(info.type, FileType::regular);
#ifdef _WIN32
  // The plug-in's copy is machine-wide, in OBS's plug-in folder below ProgramData; a user's own
  // copy is in the user's programs folder.
  const char* data = std::getenv("ProgramData");
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_TRUE(data && local);
  EXPECT_EQ(installed_receiver_path(), std::string(data) + "\\obs-studio\\plugins\\korvanel-receiver\\data\\bin\\kv_receiver.exe");
  EXPECT_EQ(installed_program_path(), std::string(local) + "\\Programs\\Korvanel\\Korvanel.exe");
#else

  kvtest::ScopedEnv config("XDG_CONFIG_HOME", "/tmp/cfg");
  EXPECT_EQ(installed_receiver_path(), "/tmp/cfg/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver");
  kvtest::ScopedEnv relative("XDG_CONFIG_HOME", "relative");  // invalid by the XDG rules: the home folder's
  // HOME is set as well, so the expected fallback path does not depend on the account running the
  // test.
  kvtest::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(installed_receiver_path(), "/home/someone/.config/obs-studio/plugins/korvanel-receiver/data/bin/kv_receiver");
#endif
}

TEST(ProgramPaths, EnvironmentVariablesExpand) {
  kvtest::ScopedEnv folder("KV_TEST_FOLDER", "/opt/x");
  // In "%nope%KV_TEST_FOLDER%" the name "nope" is not set, so "%nope" is copied and the scan
  // resumes on the second "%", which then opens KV_TEST_FOLDER: "%nope/opt/x".
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"%KV_TEST_FOLDER%/Korvanel", "/opt/x/Korvanel"},
      {"a%KV_TEST_FOLDER%b%KV_TEST_FOLDER%", "a/opt/xb/opt/x"},
      {"%KV_NOT_SET_ANYWHERE%/k", "%KV_NOT_SET_ANYWHERE%/k"},
      {"100%", "100%"},
      {"%%KV_TEST_FOLDER%", "%/opt/x"},
      {"%nope%KV_TEST_FOLDER%", "%nope/opt/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_environment(c.text).value_or("(none)"), c.expanded) << c.text;
  kvtest::ScopedEnv big("KV_TEST_BIG", std::string(20000, 'x'));
  // One value of 20,000 characters fits, but the second brings the text to 40,000, past the limit
  // of 32,767.
  EXPECT_FALSE(expand_environment("%KV_TEST_BIG%%KV_TEST_BIG%").has_value());
}

#ifndef _WIN32
TEST(ProgramPaths, HostNameIsTheKernelsNodeName) {
  std::string expected;
  if (std::FILE* f = std::fopen("/proc/sys/kernel/hostname", "rb")) {
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    expected.assign(buf, n);
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  }
  // Stops here when the kernel's file could not be read, so that an empty host name cannot match
  // an empty expectation.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(host_name(), expected);
}
#endif

}  // namespace
}  // namespace kvos
