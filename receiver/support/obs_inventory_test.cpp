// The report's OBS inventory lists OBS's modules as this system names its module files, from the
// folder OBS keeps them in beside its program, with the versions the files carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/module_files.h"
#include "receiver/support/system_report.h"
#include "testing/temp_dir.h"

namespace kvsupport {
namespace {

TEST(ObsInventory, ListsThisSystemsModuleFilesOfObsPluginFolder) {
  kvtest::TempDir obs;
  // OBS's own layout on Windows: bin\64bit\obs64.exe and obs-plugins\64bit\*.dll.
  const std::string program = obs.file("bin/64bit");
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(obs.file("obs-plugins/64bit"));
  const std::string ext = std::string(kvos::module_file_pattern()).substr(1);
  ASSERT_TRUE(ext == ".dll" || ext == ".so") << ext;
  const std::string foreign = ext == ".dll" ? ".so" : ".dll";
  kvtest::write_file(obs.file("obs-plugins/64bit/obs-x264" + ext), "a module of this system");
  kvtest::write_file(obs.file("obs-plugins/64bit/left-over" + foreign), "another system's module");
  kvtest::write_file(obs.file("obs-plugins/64bit/notes.txt"), "no module");
  EXPECT_EQ(obs_inventory(program), "{\"version\":\"\",\"plugins\":[{\"file\":\"obs-x264" + ext + "\",\"version\":\"\"}]}");
}

#ifdef _WIN32
// A file with a version resource gives its file version: OBS's program and each module.
TEST(ObsInventory, VersionsComeFromTheFilesVersionResources) {
  const char* root = std::getenv("SystemRoot");
  ASSERT_NE(root, nullptr);
  const std::string system_dll = std::string(root) + "\\system32\\kernel32.dll";
  const std::string version = kvos::file_version(system_dll);
  ASSERT_FALSE(version.empty()) << system_dll;
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;

  kvtest::TempDir obs;
  const std::string program = obs.file("bin/64bit");
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(obs.file("obs-plugins/64bit"));
  std::filesystem::copy_file(system_dll, program + "/obs64.exe");
  std::filesystem::copy_file(system_dll, obs.file("obs-plugins/64bit/win-capture.dll"));
  EXPECT_EQ(obs_inventory(program + "\\"),
            "{\"version\":\"" + version + "\",\"plugins\":[{\"file\":\"win-capture.dll\",\"version\":\"" + version + "\"}]}");
  EXPECT_EQ(kvos::file_version(obs.file("obs-plugins/64bit/none.dll")), "") << "no file";
}
#endif

}  // namespace
}  // namespace kvsupport
