// The test sound server for a Windows test program under Wine. Wine's sound bridge finds the
// server through PULSE_SERVER in the process's Unix environment, which a running Windows program
// cannot change: so a program that uses the test server starts itself once more under an address
// of its own (a folder made for that run), waits for that run and ends with its exit code.
#include "testing/pulse_host.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/windows/wide.h"
#include "testing/windows/wine_unix.h"

namespace kvtest::pulse_host {
namespace {

constexpr const char* kRunFolder = "KV_TEST_PULSE_DIR";

std::string run_folder() {
  const char* v = std::getenv(kRunFolder);
  return v ? v : "";
}

bool listing_only(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--gtest_list_tests") return true;
  return false;
}

// Before main: starts this program once more under a server address of its own, unless it is that
// run already (or only lists its tests, or runs where no Unix program can be started).
struct OwnServerRun {
  OwnServerRun() {
    if (!run_folder().empty() || !wine::available()) return;
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wargv) return;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(kvos::win::narrow(wargv[i]));
    LocalFree(wargv);
    if (listing_only(args)) return;
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return;
    std::random_device rd;
    std::wstring folder;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
      const std::wstring candidate = std::wstring(base, n) + L"kvpulse-" + std::to_wstring(rd());
      if (CreateDirectoryW(candidate.c_str(), nullptr)) folder = candidate;
    }
    if (folder.empty()) return;
    const std::string windows_folder = kvos::win::narrow(folder);
    const std::string unix_folder = wine::unix_path(windows_folder);
    const std::string self = wine::unix_path(kvos::win::module_path(nullptr));
    const char* loader = std::getenv("WINELOADER");
    if (unix_folder.empty() || self.empty()) return;
    std::vector<std::string> argv{"/usr/bin/env", std::string(kRunFolder) + "=" + windows_folder,
                                  "PULSE_SERVER=unix:" + unix_folder + "/runtime/native", loader && *loader ? loader : "wine",
                                  self};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = wine::spawn(argv, true);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(folder), ec);
    ExitProcess(rc < 0 ? 1 : static_cast<UINT>(rc));
  }
} g_own_server_run;

}  // namespace

std::string unavailable() {
  if (!wine::available()) return "the test sound server is a Linux PulseAudio that only a run under Wine can start";
  if (run_folder().empty()) return "this run has no sound server address of its own (it only lists tests)";
  return {};
}

std::string server_folder(const TempDir&, const std::string& name) {
  // The folder PULSE_SERVER of this run points into, whatever TempDir the server has.
  const std::string path = run_folder() + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  return ec ? std::string() : wine::unix_path(path);
}

std::string peer_path(const std::string& path) { return wine::unix_path(path); }

bool peer_exists(const std::string& peer_path) { return wine::spawn({"/usr/bin/test", "-e", peer_path}, true) == 0; }

bool float_bridge() { return true; }

}  // namespace kvtest::pulse_host
