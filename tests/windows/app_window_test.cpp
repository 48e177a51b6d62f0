// The panel's window on Windows: Edge found through its App Paths registration or its program
// folder, started in app mode with the launcher page and its own profile folder, and the default
// browser through the shell when Edge is missing or fails. Stand-in browsers record what they get;
// the registrations are the test's own keys, so the system's stay untouched.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app_browser.h"
#include "platform/windows/wide.h"
#include "receiver/panel/app_launch.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
const std::string kAddress = std::string("http://127.0.0.1:50123/live.html?k=") + kKey;

std::string backslashed(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// A copy of the stand-in browser at `path`.
void place_standin(const std::string& path) {
  ASSERT_TRUE(CopyFileW(kvos::win::widen(KV_BROWSER_STANDIN).c_str(), kvos::win::widen(path).c_str(), FALSE))
      << "copying " << KV_BROWSER_STANDIN << " to " << path;
}

// What a stand-in recorded, waited for (a browser the shell starts runs on its own).
std::string recorded(const std::string& program) {
  const std::string record = program + ".args";
  if (!kvtest::wait_for_file(record, 30000)) return "(nothing recorded)";
  return kvtest::read_file(record);
}

// Registry keys of this test process alone below the user's hive, removed when the holder goes.
class OwnKeys {
 public:
  OwnKeys() : base_(L"Software\\Korvanel app window test " + std::to_wstring(GetCurrentProcessId())) {}
  ~OwnKeys() {
    RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
    for (const std::wstring& k : types_) RegDeleteTreeW(HKEY_CLASSES_ROOT, k.c_str());
  }
  // Sets the default value of a key below the test's own one; gives the key as the search names it.
  std::string set(const std::wstring& sub, const std::string& value) {
    const std::wstring key = base_ + L"\\" + sub;
    const std::wstring v = kvos::win::widen(value);
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    return "HKCU\\" + kvos::win::narrow(key);
  }
  // A key of the shell's file types (the user's own on Windows, where the classes root is a view of
  // both; Wine keeps one for the machine), removed afterwards too.
  void set_type(const std::wstring& key, const std::string& value) {
    types_.push_back(key);
    const std::wstring v = kvos::win::widen(value);
    EXPECT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  std::wstring base_;
  std::vector<std::wstring> types_;
};

TEST(WindowsAppBrowser, SearchesEdgesRegistrationThenItsProgramFolders) {
  const kvos::AppBrowserSearch s = kvos::app_browser_search();
  ASSERT_EQ(s.registry_keys.size(), 2u);
  EXPECT_EQ(s.registry_keys[0], "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe");
  EXPECT_EQ(s.registry_keys[1], "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe");
  ASSERT_FALSE(s.programs.empty());
  for (const std::string& p : s.programs) {
    const std::string tail = "\\Microsoft\\Edge\\Application\\msedge.exe";
    EXPECT_TRUE(p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) << p;
  }
  // Wine installs no Edge: the panel then opens in the default browser.
  if (kvtest::under_wine()) {
    EXPECT_EQ(kvos::find_app_browser(s), "");
  }
}

TEST(WindowsAppBrowser, FoundThroughARegistrationOrAProgramFolder) {
  kvtest::TempDir dir;
  OwnKeys keys;
  const std::string registered = backslashed(dir.file("Edge registered\\msedge.exe"));
  const std::string installed = backslashed(dir.file("Program Files\\Microsoft\\Edge\\Application\\msedge.exe"));
  ASSERT_TRUE(CreateDirectoryW(kvos::win::widen(backslashed(dir.file("Edge registered"))).c_str(), nullptr));
  ASSERT_TRUE(SHCreateDirectory(nullptr, kvos::win::widen(backslashed(dir.file("Program Files\\Microsoft\\Edge\\Application"))).c_str()) == ERROR_SUCCESS);
  place_standin(registered);
  place_standin(installed);
  const std::string quoted = keys.set(L"quoted\\msedge.exe", "\"" + registered + "\"");
  const std::string plain = keys.set(L"plain\\msedge.exe", registered);
  const std::string gone = keys.set(L"gone\\msedge.exe", backslashed(dir.file("uninstalled\\msedge.exe")));
  const std::string none = "HKCU\\Software\\Korvanel app window test none\\msedge.exe";
  struct Case {
    const char* what;
    kvos::AppBrowserSearch search;
    std::string found;
  };
  const Case cases[] = {
      {"registered", {{plain}, {installed}}, registered},
      {"registered with quotes", {{quoted}, {}}, registered},
      {"registration of a removed program: the program folder", {{gone, none}, {installed}}, installed},
      {"no registration: the program folder", {{none}, {dir.file("missing.exe"), installed}}, installed},
      {"nothing installed", {{gone, none}, {dir.file("missing.exe")}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kvos::find_app_browser(c.search), c.found) << c.what;
}

TEST(WindowsAppWindow, EdgeGetsTheLauncherPageAndItsOwnProfileFolder) {
  kvtest::TempDir dir;
  OwnKeys keys;
  const std::string edge = backslashed(dir.file("msedge.exe"));
  place_standin(edge);
  const std::string key = keys.set(L"App Paths\\msedge.exe", edge);
  const std::string data = backslashed(dir.file("Data folder"));
  ASSERT_TRUE(CreateDirectoryW(kvos::win::widen(data).c_str(), nullptr));
  const std::string found = kvos::find_app_browser({{key}, {}});
  ASSERT_EQ(found, edge);
  const kvpanel::LaunchPlan plan = kvpanel::plan_app_window(data, found, kAddress, kvpanel::WindowSize{952, 652}, false);
  std::string url = "file:///" + data + "\\panel-open.html";
  for (char& c : url)
    if (c == '\\') c = '/';
  const std::string::size_type space = url.find(' ');
  ASSERT_NE(space, std::string::npos);
  url.replace(space, 1, "%20");
  const std::string want = "--app=" + url + "\n--window-size=952,652\n--user-data-dir=" + data +
                           "\\edge-ui\n--no-first-run\n--no-default-browser-check\n";
  std::vector<kvos::Process> started;
  ASSERT_TRUE(kvpanel::launch_app_window(plan, started));
  const std::string args = recorded(edge);
  EXPECT_EQ(args, want);
  EXPECT_EQ(args.find(kKey), std::string::npos) << "the visit key went on the command line";
  EXPECT_EQ(kvtest::read_file(data + "\\panel-open.html"), kvpanel::launcher_page(kAddress));
  for (kvos::Process& p : started) p.wait(30000);
}

// The shell's "open" verb hands a page to the program its file type names. The test's own file
// type stands for the web page type, whose handler under Wine would start the host's browser.
TEST(WindowsAppWindow, WithoutEdgeOrWhenItFailsTheDefaultBrowserGetsThePage) {
  kvtest::TempDir dir;
  OwnKeys keys;
  const std::string browser = backslashed(dir.file("default browser.exe"));
  const std::string failing = backslashed(dir.file("failing msedge.exe"));
  place_standin(browser);
  place_standin(failing);
  const std::wstring ext = L".kvtest" + std::to_wstring(GetCurrentProcessId());
  const std::wstring type = L"KorvanelTest.Page" + std::to_wstring(GetCurrentProcessId());
  keys.set_type(ext, kvos::win::narrow(type));
  keys.set_type(type + L"\\shell\\open\\command", "\"" + browser + "\" \"%1\"");
  const std::string data = backslashed(dir.path());
  struct Case {
    const char* what;
    std::string edge;
  };
  const Case cases[] = {{"Edge missing", ""}, {"Edge failing", failing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(kvos::win::widen(browser + ".args").c_str());
    kvpanel::LaunchPlan plan = kvpanel::plan_app_window(data, c.edge, kAddress, kvpanel::WindowSize{}, false);
    EXPECT_EQ(plan.app_args.empty(), c.edge.empty());
    EXPECT_EQ(plan.default_page, data + "\\panel-open.html");
    // The same launcher page under the test's own file type.
    plan.default_page = data + "\\panel-open" + kvos::win::narrow(ext);
    kvtest::write_file(plan.default_page, plan.launcher_text);
    std::vector<kvos::Process> started;
    EXPECT_TRUE(kvpanel::launch_app_window(plan, started));
    EXPECT_EQ(recorded(browser), plan.default_page + "\n");
    if (!c.edge.empty()) {
      EXPECT_NE(recorded(failing), "(nothing recorded)");
    }
    EXPECT_EQ(kvtest::read_file(plan.launcher), kvpanel::launcher_page(kAddress));
    for (kvos::Process& p : started) p.wait(30000);
  }
}

TEST(WindowsAppWindow, WithNoBrowserAtAllNoWindowOpens) {
  kvtest::TempDir dir;
  const std::string data = backslashed(dir.path());
  kvpanel::LaunchPlan plan = kvpanel::plan_app_window(data, "", kAddress, kvpanel::WindowSize{}, false);
  // The launcher page under a file type no program takes stands for a system without any browser.
  plan.default_page = data + "\\panel-open.kvnothing" + std::to_string(GetCurrentProcessId());
  kvtest::write_file(plan.default_page, plan.launcher_text);
  std::vector<kvos::Process> started;
  EXPECT_FALSE(kvpanel::launch_app_window(plan, started));
  EXPECT_TRUE(started.empty());
  // The launcher page was still written, for the next try.
  EXPECT_EQ(kvtest::read_file(plan.launcher), kvpanel::launcher_page(kAddress));
}

TEST(WindowsAppWindow, APageNoProgramTakesIsNotOpened) {
  kvtest::TempDir dir;
  const std::string page = backslashed(dir.file("page.kvnothing" + std::to_string(GetCurrentProcessId())));
  kvtest::write_file(page, "x");
  kvos::Process helper;
  EXPECT_FALSE(kvos::open_in_default_browser(page, &helper));
  EXPECT_FALSE(helper.valid());
  EXPECT_FALSE(kvos::open_in_default_browser("", &helper));
}

}  // namespace
