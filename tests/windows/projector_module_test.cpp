// The built korvanel-projector.dll in the Windows OBS test host under Wine: its export table, what
// obs_module_load registers with OBS (proc handlers, Tools menu items, hotkey, frontend events), the
// request channel answered through the proc handlers and OBS's UI task queue, projector.json with
// the hotkey's bindings kept at OBS's exit, and the unload that leaves no thread of the module behind.
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "receiver/core/json.h"
#include "testing/obs/windows/host_reading.h"
#include "testing/obs/windows/obs_test_host.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace {

const std::string kModulePath = KV_PROJECTOR_MODULE_PATH;

using kvtest_host::any_line;
using kvtest_host::k_obs_module_entry_points;
using kvtest_host::sorted_export_names;
using kvtest_host::frontend_records;
using kvtest_host::obs_records;
using kvtest_host::pump_until;
using kvtest_host::read_file;

// One load of the module in the host, in this test's own config folder.
struct Module {
  kvtest::TempDir config;
  kvos::DynamicLibrary library;
  void (*set_pointer)(obs_module_t*) = nullptr;
  uint32_t (*ver)() = nullptr;
  const char* (*description)() = nullptr;
  bool (*load)() = nullptr;
  void (*unload)() = nullptr;

  Module() {
    kvtest_obs_set_config_dir(config.path().c_str());
    kvtest_obs_clear_records();
    kvtest_frontend_reset();
    // This thread is OBS's UI thread from here on.
    kvtest_obs_run_ui_tasks();
  }
  // The id OBS gave the module's hotkey ("" before it registered one).
  std::string hotkey() const {
    for (const std::string& line : obs_records("hotkey"))
      if (line.rfind("register ", 0) == 0) return line.substr(9, line.find(' ', 9) - 9);
    return "";
  }
  void open() {
    std::string error;
    library = kvos::DynamicLibrary::open(kModulePath, &error);
    ASSERT_TRUE(library.valid()) << kModulePath << ": " << error;
    library.bind("obs_module_set_pointer", set_pointer);
    library.bind("obs_module_ver", ver);
    library.bind("obs_module_description", description);
    library.bind("obs_module_load", load);
    library.bind("obs_module_unload", unload);
    ASSERT_TRUE(set_pointer && ver && description && load && unload);
    set_pointer(reinterpret_cast<obs_module_t*>(this));
    ASSERT_TRUE(load());
  }
};

std::string call_status() {
  calldata_t cd;
  calldata_init(&cd);
  EXPECT_TRUE(kvtest_obs_proc_call("korvanel_projector_status", &cd));
  const char* json = calldata_string(&cd, "json");
  std::string out = json ? json : "";
  calldata_free(&cd);
  return out;
}

struct Answer {
  bool ok = false;
  std::string error, session;
  long long request = 0;
};

Answer call_request(const char* name, const char* target = nullptr) {
  calldata_t cd;
  calldata_init(&cd);
  if (target) {
    calldata_set_string(&cd, "target", target);
    calldata_set_string(&cd, "placement", "auto");
    calldata_set_string(&cd, "uuid", "");
  }
  EXPECT_TRUE(kvtest_obs_proc_call(name, &cd)) << name;
  Answer a;
  a.ok = calldata_bool(&cd, "ok");
  a.request = calldata_int(&cd, "request");
  const char* s = calldata_string(&cd, "session");
  a.session = s ? s : "";
  const char* e = calldata_string(&cd, "error");
  a.error = e ? e : "";
  calldata_free(&cd);
  return a;
}

bool is_session_id(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The threads of the process that the test program did not start itself (Google Test starts one of
// its own when a test first needs it), by the module their start routine lies in: a module's
// std::thread starts in the C runtime.
std::vector<std::string> threads_not_of_the_test() {
  std::vector<std::string> out;
  for (std::string& m : kvtest::thread_start_modules())
    if (m != "kv_projector_module_test.exe") out.push_back(std::move(m));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProjectorModule, ExportsExactlyTheModuleEntryPoints) {
  EXPECT_EQ(sorted_export_names(read_file(kModulePath.substr(2))), k_obs_module_entry_points);
}

TEST(ProjectorModule, LoadRegistersProcHandlersMenusHotkeyAndEvents) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  EXPECT_EQ(m.ver(), static_cast<uint32_t>(LIBOBS_API_VER));
  EXPECT_STREQ(m.description(), "Korvanel: send OBS to TikTok LIVE Studio as a full-quality window");

  const std::vector<std::string> procs = {
      "void korvanel_projector_start(in string target, in string placement, in string uuid, out bool ok, out string "
      "error, out int request, out string session)",
      "void korvanel_projector_stop(out bool ok, out int request, out string session)",
      "void korvanel_projector_status(out string json)"};
  EXPECT_EQ(obs_records("proc"), procs);
  const std::vector<std::string> menu = {"Korvanel: Send to LIVE Studio",
                                         "Korvanel: Send only the selected scene or source to LIVE Studio",
                                         "Korvanel: Stop sending to LIVE Studio"};
  EXPECT_EQ(frontend_records("menu"), menu);
  EXPECT_EQ(frontend_records("event"), std::vector<std::string>{"add"});
  EXPECT_EQ(kvtest_frontend_event_callbacks(), 1u);
  const std::vector<std::string> hotkeys = obs_records("hotkey");
  ASSERT_FALSE(hotkeys.empty());
  EXPECT_EQ(hotkeys[0], "register " + m.hotkey() + " korvanel_projector.toggle|Korvanel: Send to LIVE Studio (on/off)");
  EXPECT_TRUE(any_line(obs_records("log"), "[korvanel-projector] loaded (Tools > Korvanel: Send to LIVE Studio)"));
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
  m.unload();
}

TEST(ProjectorModule, RequestsWaitForTheMailboxAndAnswerWithTheSession) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  // Until OBS's UI thread has run the module's first task, requests are refused.
  Answer early = call_request("korvanel_projector_stop");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.request, 0);
  EXPECT_TRUE(is_session_id(early.session)) << early.session;

  ASSERT_TRUE(pump_until([] { return call_request("korvanel_projector_stop").ok; }));
  Answer stop = call_request("korvanel_projector_stop");
  ASSERT_TRUE(stop.ok);
  EXPECT_GT(stop.request, 0);
  EXPECT_EQ(stop.session, early.session);
  const std::string want = "{\"request\":" + std::to_string(stop.request) + ",\"ok\":true";
  ASSERT_TRUE(pump_until([&] { return call_status().find(want) != std::string::npos; })) << call_status();

  const kvobsimport::Json status = kvobsimport::json_parse(call_status());
  EXPECT_EQ(status.member("session").as_string(), early.session);
  EXPECT_FALSE(status.member("active").as_bool());
  EXPECT_EQ(status.member("window_title").as_string().empty(), false);

  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
  m.unload();
}

// A start runs on OBS's UI thread: the window thread opens the borderless window at the canvas size
// and hands its Win32 handle to OBS's display; a host without graphics makes none, so the start fails
// with the projector's own text and the window thread ends.
TEST(ProjectorModule, AStartOpensTheWindowAndHandsItToObs) {
  const std::vector<std::string> before = threads_not_of_the_test();
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  ASSERT_TRUE(pump_until([] { return call_request("korvanel_projector_stop").ok; }));
  Answer start = call_request("korvanel_projector_start", "program");
  ASSERT_TRUE(start.ok) << start.error;
  const std::string want = "{\"request\":" + std::to_string(start.request) + ",\"ok\":false,\"error\":" +
                           "\"OBS could not draw into the window. Try again\"}";
  ASSERT_TRUE(pump_until([&] { return call_status().find(want) != std::string::npos; })) << call_status();
  EXPECT_EQ(obs_records("display"), std::vector<std::string>{"create 1280x720 window"});
  EXPECT_FALSE(kvobsimport::json_parse(call_status()).member("active").as_bool());
  m.unload();
  EXPECT_TRUE(pump_until([&] { return threads_not_of_the_test() == before; }))
      << threads_not_of_the_test().size() << " threads, " << before.size() << " before the load";
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
}

TEST(ProjectorModule, ExitKeepsTheHotkeyBindingsAndRefusesLaterStarts) {
  Module m;
  const std::string bindings = "[{\"key\":\"OBS_KEY_F9\",\"control\":true}]";
  {
    std::ofstream out(m.config.file("projector.json"), std::ios::binary);
    out << "{\"target\":\"scene:Game\",\"placement\":\"\",\"hotkey\":" << bindings << "}";
  }
  ASSERT_NO_FATAL_FAILURE(m.open());
  EXPECT_TRUE(any_line(obs_records("hotkey"), "load " + m.hotkey() + " " + bindings));
  kvtest_obs_run_ui_tasks();

  kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_EQ(frontend_records("event"), (std::vector<std::string>{"add", "remove"}));
  EXPECT_EQ(kvtest_frontend_event_callbacks(), 0u);
  const kvobsimport::Json saved = kvobsimport::json_parse(read_file(m.config.file("projector.json")));
  EXPECT_EQ(saved.member("target").as_string(), "scene:Game");
  EXPECT_EQ(saved.member("placement").as_string(), "");
  EXPECT_EQ(saved.member("hotkey").to_string(), bindings);

  ASSERT_TRUE(kvtest_frontend_menu_click("Korvanel: Send to LIVE Studio"));
  EXPECT_TRUE(any_line(obs_records("log"), "[korvanel-projector] could not send to LIVE Studio: OBS is closing"));
  Answer late = call_request("korvanel_projector_start", "program");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, "OBS is closing");
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
  m.unload();
}

TEST(ProjectorModule, UnloadLeavesNoThreadAndKeepsTheModuleMapped) {
  const std::vector<std::string> before = threads_not_of_the_test();
  {
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.open());
    EXPECT_GT(threads_not_of_the_test().size(), before.size()) << "the mailbox sweep runs on a thread of its own";
    kvtest_obs_run_ui_tasks();
    m.unload();
    EXPECT_TRUE(any_line(obs_records("hotkey"), "unregister " + m.hotkey()));
    EXPECT_TRUE(any_line(obs_records("log"), "unloaded (module kept mapped; no window thread"));
    EXPECT_EQ(call_status(), "{}");
    m.library.close();
  }
  EXPECT_TRUE(pump_until([&] { return threads_not_of_the_test() == before; }))
      << threads_not_of_the_test().size() << " threads, " << before.size() << " before the load";
  // Pinned at load: a late call from OBS never lands in unmapped code.
  EXPECT_TRUE(kvos::DynamicLibrary::find_loaded("korvanel-projector.dll").valid());
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
}

}  // namespace
