// korvanel-receiver.dll starts the receiver as OBS for Windows has it: at the end of OBS's loading,
// the module's data\bin\kv_receiver.exe (here the build's Korvanel.exe) with FFmpeg from OBS's program
// folder (the host program's, which holds the FFmpeg DLLs as obs64.exe's folder does); the receiver
// stays up only when it found FFmpeg there. OBS's exit stops it. The test runs in a Wine prefix of
// its own: the receiver's data folder is the shell's LocalAppData, and its ports are its defaults.
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/named_objects.h"
#include "testing/obs/windows/host_reading.h"
#include "testing/obs/windows/obs_test_host.h"
#include "testing/temp_dir.h"

namespace {

bool receiver_runs() { return kvos::NamedLock::held_elsewhere("Local\\KorvanelReceiverRunning-DoreZO"); }

bool logged(const std::string& part) { return kvtest_host::any_line(kvtest_host::obs_records("log"), part); }

TEST(ReceiverLaunch, OBSsLoadingStartsItFromTheModulesBinFolderAndOBSsExitStopsIt) {
  ASSERT_FALSE(receiver_runs()) << "a receiver of the default name runs already in this prefix";
  kvtest::TempDir config, data;
  std::filesystem::create_directories(std::filesystem::path(data.path()) / "bin");
  std::filesystem::copy_file(std::filesystem::path(KV_KORVANEL_EXE),
                             std::filesystem::path(data.path()) / "bin" / "kv_receiver.exe");
  kvtest_obs_set_config_dir(config.path().c_str());
  kvtest_obs_set_module_data_dir(data.path().c_str());
  kvtest_obs_run_ui_tasks();  // this thread is OBS's UI thread

  ASSERT_TRUE(kvtest_host::load_obs_ffmpeg()) << "OBS's FFmpeg DLLs are not beside the host program";
  std::string error;
  kvos::DynamicLibrary library = kvos::DynamicLibrary::open(KV_RECEIVER_MODULE_PATH, &error);
  ASSERT_TRUE(library.valid()) << error;
  void (*set_pointer)(obs_module_t*) = nullptr;
  bool (*load)() = nullptr;
  void (*unload)() = nullptr;
  library.bind("obs_module_set_pointer", set_pointer);
  library.bind("obs_module_load", load);
  library.bind("obs_module_unload", unload);
  ASSERT_TRUE(set_pointer && load && unload);
  int handle = 0;
  set_pointer(reinterpret_cast<obs_module_t*>(&handle));
  ASSERT_TRUE(load());
  EXPECT_FALSE(logged("started the Korvanel Receiver")) << "nothing starts before OBS has finished loading";

  kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_TRUE(kvtest_host::pump_until([] { return logged("started the Korvanel Receiver (pid "); }))
      << "the module did not start data\\bin\\kv_receiver.exe";
  // Up, its running lock held: it found FFmpeg in OBS's program folder (without it, it ends at once).
  ASSERT_TRUE(kvtest_host::pump_until(receiver_runs)) << "the receiver never took its running lock";
  EXPECT_FALSE(logged("the Korvanel Receiver stopped (exit"));

  kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_TRUE(logged("stopped the Korvanel Receiver"));
  EXPECT_TRUE(kvtest_host::pump_until([] { return !receiver_runs(); })) << "the receiver outlived OBS's exit";
  unload();
}

}  // namespace
