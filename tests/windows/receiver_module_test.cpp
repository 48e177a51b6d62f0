// The built korvanel-receiver.dll in the Windows OBS test host under Wine: its export table, what
// obs_module_load registers with OBS (sources with their structure sizes and flags, Tools menu items,
// frontend and save callbacks, main loop callbacks), a dialog from the Tools menu drawn in GDI and
// closed at OBS's exit, the panel dock made through obs-browser and Qt (the test kit's stand-ins of
// OBS's own), and the unload that takes every callback away and leaves no thread behind.
#include <windows.h>
#include <tlhelp32.h>

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <chrono>
#include <future>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dynamic_library.h"
#include "platform/file.h"
#include "testing/child.h"
#include "testing/obs/windows/host_reading.h"
#include "testing/obs/windows/obs_test_host.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "testing/windows/own_windows.h"

namespace {

const std::string kModulePath = KV_RECEIVER_MODULE_PATH;

using kvtest_host::any_line;
using kvtest_host::k_obs_module_entry_points;
using kvtest_host::sorted_export_names;
using kvtest_host::frontend_records;
using kvtest_host::obs_records;
using kvtest_host::pump_until;
using kvtest_host::read_file;

// The threads of the process that the test program did not start itself, by the module their start
// routine lies in: a module's std::thread starts in the C runtime.
std::vector<std::string> threads_not_of_the_test() {
  std::vector<std::string> out;
  for (std::string& m : kvtest::thread_start_modules())
    // Wine's device notification thread stays for the process once anything made a device
    // enumerator (the module's sound endpoint watch releases its own at unload).
    if (m != "kv_receiver_module_test.exe" && m != "mmdevapi.dll") out.push_back(std::move(m));
  std::sort(out.begin(), out.end());
  return out;
}

// The names threads of this process gave themselves (for a failure's message).
std::string thread_names() {
  std::string out;
  // Not in mingw's headers: asked of kernel32 itself.
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!describe) return out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID);
    PWSTR name = nullptr;
    if (t && SUCCEEDED(describe(t, &name)) && name && *name) {
      char narrow[128] = {};
      WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
      out += std::string(" '") + narrow + "'";
    }
    if (name) LocalFree(name);
    if (t) CloseHandle(t);
  }
  CloseHandle(snap);
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// One load of the module in the host, in this test's own config folder.
struct Module {
  kvtest::TempDir config;
  kvos::DynamicLibrary library;
  void (*set_pointer)(obs_module_t*) = nullptr;
  uint32_t (*ver)() = nullptr;
  const char* (*description)() = nullptr;
  bool (*load)() = nullptr;
  void (*post_load)() = nullptr;
  void (*unload)() = nullptr;
  bool loaded = false;

  Module() {
    kvtest_obs_set_config_dir(config.path().c_str());
    kvtest_obs_clear_records();
    kvtest_frontend_reset();
    // This thread is OBS's UI thread from here on.
    kvtest_obs_run_ui_tasks();
  }
  ~Module() {
    if (loaded) unload();
  }
  void open() {
    ASSERT_TRUE(kvtest_host::load_obs_ffmpeg()) << "OBS's FFmpeg DLLs are not beside the host program";
    std::string error;
    library = kvos::DynamicLibrary::open(kModulePath, &error);
    ASSERT_TRUE(library.valid()) << kModulePath << ": " << error;
    library.bind("obs_module_set_pointer", set_pointer);
    library.bind("obs_module_ver", ver);
    library.bind("obs_module_description", description);
    library.bind("obs_module_load", load);
    library.bind("obs_module_post_load", post_load);
    library.bind("obs_module_unload", unload);
    ASSERT_TRUE(set_pointer && ver && description && load && post_load && unload);
    set_pointer(reinterpret_cast<obs_module_t*>(this));
    ASSERT_TRUE(load());
    loaded = true;
    post_load();
  }
  void close() {
    if (loaded) unload();
    loaded = false;
  }
};

std::string source_line(const char* id, std::uint32_t flags) {
  char line[256];
  std::snprintf(line, sizeof line, "%s type=%d size=%zu flags=0x%x", id, static_cast<int>(OBS_SOURCE_TYPE_INPUT),
                sizeof(struct obs_source_info), flags);
  return line;
}

std::vector<HWND> dialog_windows() { return kvtest::own_windows(L"KorvanelDialog"); }
HWND dialog_window() {
  const std::vector<HWND> w = dialog_windows();
  return w.empty() ? nullptr : w.front();
}

TEST(ReceiverModule, ExportsExactlyTheModuleEntryPoints) {
  EXPECT_EQ(sorted_export_names(read_file(kModulePath.substr(2))), k_obs_module_entry_points);
}

TEST(ReceiverModule, LoadRegistersItsSourcesMenusAndCallbacks) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  EXPECT_EQ(m.ver(), static_cast<uint32_t>(LIBOBS_API_VER));
  EXPECT_STREQ(m.description(), "Korvanel receiver (streaming PC): capture card alternative over LAN (GPL)");

  // Every source of the plug-in, each once, as an input with this libobs's structure size.
  struct Want {
    const char* id;
    std::uint32_t flags;
  };
  const Want sources[] = {
      {"korvanel_source", OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE},
      {"korvanel_audio_track", OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE},
      {"korvanel_dorezo", OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE},
      {"korvanel_dorezo_camera", OBS_SOURCE_ASYNC_VIDEO},
      {"korvanel_dorezo_mic", OBS_SOURCE_AUDIO},
      {"korvanel_dorezo_app", OBS_SOURCE_AUDIO},
      // The dongle without Direct3D 11 in OBS decodes on the CPU: an asynchronous source.
      {"korvanel_dongle", OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE},
  };
  const std::vector<std::string> registered = obs_records("source");
  std::string all;
  for (const std::string& line : registered) all += "\n  " + line;
  EXPECT_EQ(registered.size(), std::size(sources)) << all;
  for (const Want& want : sources) EXPECT_EQ(count_of(registered, source_line(want.id, want.flags)), 1u) << want.id << all;

  const std::vector<std::string> menu = frontend_records("menu");
  for (const char* text : {"Korvanel: Add Gaming PC to my scene", "Korvanel: Gaming PC panel (pairing, link)",
                           "Korvanel: Pair with gaming PC", "Korvanel: Status", "Korvanel: Save test report"})
    EXPECT_EQ(count_of(menu, text), 1u) << text;
  EXPECT_GE(kvtest_frontend_event_callbacks(), 2u) << "frontend_event_main and frontend_event_receiver";
  EXPECT_EQ(count_of(frontend_records("save"), "add"), 1u) << "the local delay's save callback";
  EXPECT_TRUE(any_line(obs_records("log"), "[korvanel] receiver "));
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
}

TEST(ReceiverModule, TheStatusItemOpensOneDialogAndOBSsExitClosesIt) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  ASSERT_EQ(dialog_window(), nullptr);
  ASSERT_TRUE(kvtest_frontend_menu_click("Korvanel: Status"));
  ASSERT_TRUE(pump_until([] { return dialog_window() != nullptr; })) << "no GDI dialog came up";
  wchar_t caption[64] = {};
  GetWindowTextW(dialog_window(), caption, 64);
  EXPECT_STREQ(caption, L"Korvanel");
  // A second press while it is open opens no second one.
  ASSERT_TRUE(kvtest_frontend_menu_click("Korvanel: Status"));
  kvtest_obs_run_ui_tasks();
  EXPECT_EQ(dialog_windows().size(), 1u);

  kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_EQ(dialog_window(), nullptr) << "OBS's exit waits for the open dialogs to close";
}

std::string line_value(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& l : lines)
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  return "(no " + key + " line)";
}

// The receiver's side of one request, played by kv_rx_request in a process of its own while this
// thread plays OBS's UI thread; its output lines.
std::vector<std::string> rx_request(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {KV_RX_REQUEST};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> lines;
  auto done = std::async(std::launch::async, [&] { return kvtest::run_program(argv, &lines); });
  pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(done.get(), 0) << "no answer came";
  return lines;
}

// Once OBS has finished loading, the supervisor watches the receiver's block and hands its requests
// to OBS's UI thread: a projector request without the projector module is refused, and the
// projector's status says it is not there. (The end of OBS's loading also runs the auto setup and the
// out summary, which ask OBS for scenes and outputs the host does not model: their calls are stubs.)
TEST(ReceiverModule, ARequestThroughTheReceiversChannelIsAnswered) {
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_TRUE(any_line(obs_records("log"), "live state for the Korvanel Receiver: publishing"));
  const std::vector<std::string> out = rx_request({"--watch-proj", "11", "proj start program"});
  std::string all;
  for (const std::string& line : out) all += "\n  " + line;
  EXPECT_EQ(line_value(out, "proj"), "{\"avail\":0}") << all;
  EXPECT_EQ(line_value(out, "code"), "0") << "refused" << all;
  EXPECT_NE(line_value(out, "slot_b").find("\"why\":\"Send to LIVE Studio isn't in OBS on this PC. Update Korvanel here.\""),
            std::string::npos)
      << all;
  EXPECT_TRUE(any_line(obs_records("log"), "requests: watching the Receiver's block"));
  kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
}

// --- the panel dock ---

const std::string kStandins = KV_BROWSER_STANDIN_DIR;

std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// A file's bytes through the seam (the path may hold letters outside the ANSI code page).
std::string file_bytes(const std::string& path) {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f.valid()) return "(cannot open " + path + ")";
  std::string bytes(1 << 16, '\0');
  const std::int64_t n = f.read_full(bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// The session's LOCALAPPDATA for one test, put back afterwards.
class LocalAppData {
 public:
  explicit LocalAppData(const std::string& value) {
    wchar_t old[1024] = {};
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", old, 1024);
    had_ = n > 0 && n < 1024;
    if (had_) old_ = old;
    SetEnvironmentVariableW(L"LOCALAPPDATA", widen(value).c_str());
  }
  ~LocalAppData() { SetEnvironmentVariableW(L"LOCALAPPDATA", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::wstring old_;
};

// OBS's obs-browser and Qt as the stand-ins play them: Qt loaded as in OBS's process, obs-browser
// answered by the host as a loaded module, reporting `version`.
class BrowserAndQt {
 public:
  explicit BrowserAndQt(int version) {
    for (const char* name : {"Qt6Widgets.dll", "Qt6Core.dll"}) {
      std::string error;
      kvos::DynamicLibrary lib = kvos::DynamicLibrary::open(kStandins + "/" + name, &error);
      ok_ = ok_ && lib.valid();
      EXPECT_TRUE(lib.valid()) << error;
    }
    ok_ = ok_ && kvtest_obs_set_browser_module((kStandins + "/obs-browser.dll").c_str());
    kvos::DynamicLibrary browser = kvos::DynamicLibrary::find_loaded("obs-browser.dll");
    void (*set_version)(int) = nullptr;
    browser.bind("kvstandin_browser_version", set_version);
    ok_ = ok_ && set_version;
    if (set_version) set_version(version);
    void (*docked)(int) = nullptr;
    kvos::DynamicLibrary::find_loaded("Qt6Widgets.dll").bind("kvstandin_qt_docked", docked);
    docked_ = docked;
    if (docked_) docked_(0);
  }
  ~BrowserAndQt() {
    kvtest_obs_set_browser_module(nullptr);
    if (docked_) docked_(0);
  }
  bool ok() const { return ok_; }
  // Whether the panel's top window is OBS's main window (docked) or its own (floating).
  void dock_in_main_window(bool yes) {
    if (docked_) docked_(yes ? 1 : 0);
  }

 private:
  bool ok_ = true;
  void (*docked_)(int) = nullptr;
};

// The address obs-browser opens a local file under, for a path of letters, digits, "-._~:", '\'
// and '/' but for the spaces and the one non-ASCII letter "ä" of the test's folder.
std::string expected_url(const std::string& path) {
  std::string out = "http://absolute/";
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == ' ') {
      out += "%20";
    } else if (path.compare(i, 2, "\xC3\xA4") == 0) {
      out += "%C3%A4";
      ++i;
    } else {
      out += c == '\\' ? '/' : c;
    }
  }
  return out;
}

TEST(ReceiverDock, ObsBrowsersPanelIsAddedShownOnceAndLeftToOBSAtExit) {
  kvtest::TempDir dir;
  const std::string base = dir.path() + "\\Kor vanel \xC3\xA4";
  for (char c : dir.path()) {
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~:\\/", c)) << dir.path();
  }
  ASSERT_TRUE(kvos::make_dirs(base));
  LocalAppData local(base);
  BrowserAndQt host(3);
  ASSERT_TRUE(host.ok());
  // OBS's settings of this module, kept from one start to the next.
  kvtest::TempDir settings;
  const std::string config_dir = settings.path();
  {
    Module m;
    kvtest_obs_set_config_dir(config_dir.c_str());
    ASSERT_NO_FATAL_FAILURE(m.open());
    const std::string folder = base + "\\Korvanel";
    const std::string page = file_bytes(folder + "\\obs-dock.html");
    EXPECT_EQ(page.size(), 1574u);
    EXPECT_EQ(page.rfind("<!doctype html>\n", 0), 0u);
    EXPECT_FALSE(kvtest::exists(folder + "\\obs-dock.html.tmp"));

    const std::vector<std::string> asked = obs_records("browser");
    const std::string want_call = "create_widget parent=null cookies=null pointer size=" +
                                  std::to_string(expected_url(folder + "\\obs-dock.html").size()) +
                                  " nul url=" + expected_url(folder + "\\obs-dock.html");
    EXPECT_EQ(asked, (std::vector<std::string>{"create_qcef", want_call}));
    EXPECT_NE(want_call.find("/Kor%20vanel%20%C3%A4/Korvanel/obs-dock.html"), std::string::npos);
    EXPECT_EQ(frontend_records("dock"), std::vector<std::string>{"add korvanel-dock|Korvanel panel"});
    EXPECT_EQ(obs_records("qt"), std::vector<std::string>{"setMinimumSize panel 260x160"});
    EXPECT_TRUE(any_line(obs_records("log"), "[korvanel] dock: added (browser dock, obs-browser panel v3)"));

    // The first end of OBS's loading floats it at 360 x 640 and remembers that it did.
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    EXPECT_EQ(obs_records("qt"), (std::vector<std::string>{"setMinimumSize panel 260x160", "window panel",
                                                           "resize floating 360x640", "setVisible floating 1"}));
    EXPECT_EQ(file_bytes(config_dir + "/dock-shown"), "1\n");
    EXPECT_TRUE(any_line(obs_records("log"), "[korvanel] dock: shown the first time (Docks > Korvanel hides it)"));

    kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
    EXPECT_EQ(obs_records("qt").back(), "deleteLater panel");
    EXPECT_TRUE(any_line(obs_records("log"), "[korvanel] dock: panel delete queued at EXIT (dock left to OBS)"));
  }
  // OBS's next start in the same settings: the dock stays where the user left it.
  {
    Module m;
    kvtest_obs_set_config_dir(config_dir.c_str());
    ASSERT_NO_FATAL_FAILURE(m.open());
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    EXPECT_EQ(obs_records("qt"), std::vector<std::string>{"setMinimumSize panel 260x160"});
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
  }
}

TEST(ReceiverDock, ADockedPanelIsNotMovedOutOfOBSsWindow) {
  kvtest::TempDir dir;
  LocalAppData local(dir.path());
  BrowserAndQt host(1);
  ASSERT_TRUE(host.ok());
  host.dock_in_main_window(true);
  Module m;
  ASSERT_NO_FATAL_FAILURE(m.open());
  kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_EQ(obs_records("qt"), (std::vector<std::string>{"setMinimumSize panel 260x160", "window panel"}));
  EXPECT_FALSE(kvtest::exists(m.config.path() + "/dock-shown"));
  EXPECT_TRUE(any_line(obs_records("log"), "[korvanel] dock: added (browser dock, obs-browser panel v1)"));
  kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
}

// A data folder that cannot take the page: no panel is asked for. A blocked page file is logged with
// Windows' error; a LOCALAPPDATA too long for the files below it names no folder at all.
TEST(ReceiverDock, AFolderThatCannotTakeThePageGivesNoDock) {
  const struct {
    bool long_base;
    const char* line;  // null: nothing logged about the dock past its start
  } cases[] = {
      {false, "[korvanel] dock: could not write obs-dock.html (5)"},
      {true, nullptr},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    std::string base = dir.path();
    if (c.long_base) base += "\\" + std::string(244 - base.size() - 1, 'x');
    ASSERT_TRUE(c.long_base || kvos::make_dirs(base + "\\Korvanel\\obs-dock.html.tmp"));
    LocalAppData local(base);
    BrowserAndQt host(2);
    ASSERT_TRUE(host.ok());
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.open());
    if (c.line) EXPECT_TRUE(any_line(obs_records("log"), c.line)) << c.line;
    EXPECT_FALSE(any_line(obs_records("log"), c.long_base ? "[korvanel] dock:" : "[korvanel] dock: added")) << c.long_base;
    EXPECT_FALSE(any_line(obs_records("browser"), "create_widget")) << c.long_base;
    EXPECT_FALSE(kvtest::exists(base + "\\Korvanel\\obs-dock.html")) << c.long_base;
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
  }
}

// Without a usable obs-browser nothing is written or asked of Qt, and the log says why.
TEST(ReceiverDock, WithoutAUsableObsBrowserThereIsNoDockAndTheLogSaysWhy) {
  const struct {
    int version;  // 0: an obs-browser too old for docks; -1: none at all
    const char* line;
  } cases[] = {
      {-1, "[korvanel] dock: no obs-browser in this OBS, no Korvanel dock (Tools menu still works)"},
      {0, "[korvanel] dock: obs-browser too old for docks"},
  };
  for (const auto& c : cases) {
    kvtest::TempDir dir;
    LocalAppData local(dir.path());
    std::unique_ptr<BrowserAndQt> host;
    if (c.version >= 0) host = std::make_unique<BrowserAndQt>(c.version);
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.open());
    EXPECT_TRUE(any_line(obs_records("log"), c.line)) << c.version;
    EXPECT_FALSE(kvtest::exists(dir.path() + "\\Korvanel\\obs-dock.html")) << c.version;
    EXPECT_EQ(frontend_records("dock"), std::vector<std::string>{}) << c.version;
    EXPECT_FALSE(any_line(obs_records("browser"), "create_widget")) << c.version;
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
    kvtest_frontend_fire(OBS_FRONTEND_EVENT_EXIT);
    EXPECT_EQ(obs_records("qt"), std::vector<std::string>{}) << c.version;
  }
}

TEST(ReceiverModule, UnloadTakesEveryCallbackAwayAndLeavesNoThread) {
  const std::vector<std::string> before = threads_not_of_the_test();
  {
    Module m;
    ASSERT_NO_FATAL_FAILURE(m.open());
    EXPECT_GT(threads_not_of_the_test().size(), before.size()) << "the control listener and status window run";
    kvtest_obs_run_ui_tasks();
    m.close();
    EXPECT_EQ(kvtest_frontend_event_callbacks(), 0u);
    const std::vector<std::string> saves = frontend_records("save");
    EXPECT_EQ(count_of(saves, "add"), count_of(saves, "remove"));
    const std::vector<std::string> signals = obs_records("signal");
    for (const std::string& line : signals)
      if (line.rfind("connect ", 0) == 0) EXPECT_EQ(count_of(signals, "dis" + line), count_of(signals, line)) << line;
    const std::vector<std::string> callbacks = obs_records("callback");
    for (const char* kind : {"main_render", "tick", "raw_audio"})
      EXPECT_EQ(count_of(callbacks, std::string(kind) + " add"), count_of(callbacks, std::string(kind) + " remove"))
          << kind;
    m.library.close();
  }
  EXPECT_TRUE(pump_until([&] { return threads_not_of_the_test() == before; })) << [&] {
    std::string left;
    for (const std::string& name : threads_not_of_the_test()) left += " '" + name + "'";
    return "threads left:" + left + " (named:" + thread_names() + "); " + std::to_string(before.size()) +
           " before the load";
  }();
  EXPECT_EQ(obs_records("unexpected"), std::vector<std::string>{});
}

}  // namespace
