#include "testing/windows/own_run.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/wide.h"
#include "testing/windows/wine_unix.h"

namespace kvtest::own_run {
namespace {

constexpr const char* kFolder = "KV_TEST_OWN_RUN";

std::string read_number(const std::wstring& path) {
  std::string text;
  const HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return text;
  char buf[32];
  DWORD n = 0;
  if (ReadFile(f, buf, sizeof buf, &n, nullptr)) text.assign(buf, n);
  CloseHandle(f);
  // Written whole with its line feed once the server is ready.
  const std::size_t nl = text.find('\n');
  return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

// An X server of the run's own on a display it picks itself; its display number, or empty.
std::string start_x_server(const std::string& unix_folder, const std::wstring& folder) {
  const std::string shell =
      "Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>\"$0/display\" 2>/dev/null & echo $! >\"$0/xpid\"";
  if (wine::spawn({"/bin/sh", "-c", shell, unix_folder}, true) != 0) return {};
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (GetTickCount64() < deadline) {
    const std::string number = read_number(folder + L"\\display");
    if (!number.empty()) return number;
    Sleep(20);  // the next look at a server still starting
  }
  return {};
}

// In the run itself: windows of the main thread go on a desktop of the run's own. Wine's desktop
// process, which serves every window of a desktop, then starts from this process with its X
// server, not with whatever display the first program of the shared Wine prefix had.
void own_desktop() {
  const std::wstring name = L"kvrun-" + std::to_wstring(GetCurrentProcessId());
  if (HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr)) SetThreadDesktop(desktop);
}

std::vector<std::string>& suites() {
  static std::vector<std::string> names;
  return names;
}

// Whether the tests the run selects all belong to suites that asked for a run of their own: the
// other tests of a program (dialogs that would wait on a real display, services the service
// manager starts) keep running as they are.
bool selected_tests_need_it() {
  std::string filter = ::testing::GTEST_FLAG(filter);
  filter = filter.substr(0, filter.find('-'));
  if (filter.empty()) return false;
  std::size_t at = 0;
  while (at <= filter.size()) {
    const std::size_t end = std::min(filter.find(':', at), filter.size());
    const std::string pattern = filter.substr(at, end - at);
    bool known = false;
    for (const std::string& suite : suites())
      if (pattern.rfind(suite + ".", 0) == 0) known = true;
    if (!known) return false;
    at = end + 1;
  }
  return true;
}

void run_again() {
  {
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wargv) return;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kvos::win::narrow(wargv[i]));
    LocalFree(wargv);
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return;
    std::random_device rd;
    std::wstring folder;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
      const std::wstring candidate = std::wstring(base, n) + L"kvrun-" + std::to_wstring(rd());
      if (CreateDirectoryW(candidate.c_str(), nullptr)) folder = candidate;
    }
    if (folder.empty()) return;
    const std::string windows_folder = kvos::win::narrow(folder);
    const std::string unix_folder = wine::unix_path(windows_folder);
    const std::string self = wine::unix_path(kvos::win::module_path(nullptr));
    const char* loader = std::getenv("WINELOADER");
    if (unix_folder.empty() || self.empty()) return;
    const std::string display = start_x_server(unix_folder, folder);
    std::vector<std::string> argv{"/usr/bin/env", std::string(kFolder) + "=" + windows_folder,
                                  "PULSE_SERVER=unix:" + unix_folder + "/runtime/native"};
    if (!display.empty()) argv.push_back("DISPLAY=:" + display);
    argv.push_back(loader && *loader ? loader : "wine");
    argv.push_back(self);
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = wine::spawn(argv, true);
    const std::string xpid = read_number(folder + L"\\xpid");
    if (!xpid.empty()) wine::spawn({"/bin/kill", xpid}, true);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(folder), ec);
    ExitProcess(rc < 0 ? 1 : static_cast<UINT>(rc));
  }
}

// Decides once the command line has been read, before any test touches a peer.
class OwnRunEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (wine::available() && !std::getenv(kFolder) && selected_tests_need_it()) run_again();
  }
};

struct OwnRun {
  OwnRun() {
    if (wine::available() && std::getenv(kFolder)) own_desktop();
    ::testing::AddGlobalTestEnvironment(new OwnRunEnvironment);
  }
} g_own_run;

}  // namespace

bool for_suite(const char* suite) {
  suites().emplace_back(suite);
  return true;
}

std::string folder() {
  const char* v = std::getenv(kFolder);
  return v ? v : "";
}

bool has_display(std::string* why) {
  if (!wine::available()) return true;  // a Windows desktop of its own
  const char* d = std::getenv("DISPLAY");
  if (d && *d) return true;
  if (why)
    *why = folder().empty() ? "this run is not one of its own (not under Wine, or only listing tests)"
                            : "Xvfb did not start for this run (Debian package xvfb)";
  return false;
}

}  // namespace kvtest::own_run
