// The built korvanel-receiver module, as OBS sees it: its exports, and its load and unload in a
// real libobs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <util/bmem.h>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/obs/obs_host.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

// The whole sorted list is compared, so a symbol that leaks out of the library fails the test just
// as a missing entry point does. The third field of a line such as "0000 T obs_module_ver" is the
// name.
TEST(ReceiverModule, ExportsExactlyTheModuleEntryPoints) {
  kvtest::Child nm({"/usr/bin/nm", "-D", "--defined-only", kModulePath});
  ASSERT_TRUE(nm.started());
  std::vector<std::string> names;
  while (auto line = nm.read_line()) {
    std::istringstream fields(*line);
    std::string address, kind, name;
    fields >> address >> kind >> name;
    if (!name.empty()) names.push_back(name);
  }
  ASSERT_EQ(nm.wait(), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"obs_module_description", "obs_module_load", "obs_module_post_load",
                                              "obs_module_set_pointer", "obs_module_unload", "obs_module_ver"}));
}

// OBS unloads its modules at shutdown, after which libobs cannot start again in that process:
// the load and unload run in a child process of their own.
void load_and_unload_module() {
  // Each exit code marks the step that failed, in this order: 2 host, 3 load, 4 description, 5
  // load message, 8 config folder, 6 unload message, 7 unload time.
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) {
    std::fprintf(stderr, "no libobs test host: %s\n", why_not.c_str());
    std::exit(2);
  }
  obs_module_t* module = nullptr;
  std::string error = host->load_module(kModulePath, &module);
  if (!error.empty()) {
    std::fprintf(stderr, "load failed: %s\n", error.c_str());
    std::exit(3);
  }
  if (std::strcmp(obs_get_module_description(module),
                  "Korvanel receiver (streaming PC): capture card alternative over LAN (GPL)") != 0)
    std::exit(4);
  // The text repeats the version, protocol and port constants of module_entry.h as literals, so a
  // change there has to be made here too.
  int loaded = host->find_log(
      "[korvanel] receiver 1.1.0 loaded (protocol 0.6.10, drift lock on, control port 47801, not paired yet)");
  if (loaded < 0) std::exit(5);
  char* config = obs_module_get_config_path(module, "");
  bool config_made = config && std::filesystem::is_directory(config);
  bfree(config);
  if (!config_made) {
    std::fprintf(stderr, "the module's config folder was not made\n");
    std::exit(8);
  }
  host->shutdown();
  int unloaded = host->find_log("[korvanel] receiver unloaded in ", loaded);
  if (unloaded < 0) std::exit(6);
  const std::string line = host->log_lines()[unloaded];
  // Adding 4 skips " in " itself, and std::stoi stops at the first non-digit: "unloaded in 250
  // ..." gives 250, which passes, while 1000 fails.
  if (std::stoi(line.substr(line.find(" in ") + 4)) >= 1000) std::exit(7);
  std::fprintf(stderr, "module load and unload done\n");
  std::exit(0);
}

TEST(ReceiverModule, LoadsLogsAndUnloadsInLibobs) {
  std::string why_not;
  if (!kvtest::ObsHost::get(&why_not)) GTEST_SKIP() << "no libobs test host: " << why_not;
  // With this style the child runs the test binary afresh instead of going on from a fork, so it
  // doesn't inherit the libobs state and threads that the check above may have started here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_and_unload_module(), ::testing::ExitedWithCode(0), "module load and unload done");
}

}  // namespace
