#include "testing/receiver_run.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/windows/wide.h"
#include "testing/child.h"

namespace kvtest {

std::vector<std::string> receiver_folder_env(const std::string&) { return {}; }

std::string receiver_data_dir(const std::string&) {
  return kvos::known_folder(kvos::KnownFolder::local_app_data) + "/Korvanel";
}

// The data folder does not depend on `dir`: each call removes the same per-user folder. Errors
// land in `ec` and are dropped, so a missing folder is fine.
void remove_receiver_data(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::u8path(receiver_data_dir(dir)), ec);
}

namespace {

const wchar_t k_shell_folders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

}  // namespace

ReceiverDesktop::ReceiverDesktop(const std::string& dir) : path_(dir + "/Desk") {
  kvos::make_dirs(path_);
  wchar_t old[MAX_PATH * 2];
  DWORD size = sizeof old;
  // RRF_NOEXPAND keeps variables such as %USERPROFILE% as written, so the destructor restores the
  // text itself and not its expansion.
  had_old_ = RegGetValueW(HKEY_CURRENT_USER, k_shell_folders, L"Desktop", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                          nullptr, old, &size) == ERROR_SUCCESS;
  if (had_old_) old_ = kvos::win::narrow(old);
  // As the shell gives it back, with the system's separator.
  for (char& c : path_)
    if (c == '/') c = '\\';
  const std::wstring value = kvos::win::widen(path_);
  // The size is in bytes and counts the terminating null.
  RegSetKeyValueW(HKEY_CURRENT_USER, k_shell_folders, L"Desktop", REG_EXPAND_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

ReceiverDesktop::~ReceiverDesktop() {
  if (had_old_) {
    const std::wstring value = kvos::win::widen(old_);
    RegSetKeyValueW(HKEY_CURRENT_USER, k_shell_folders, L"Desktop", REG_EXPAND_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    // There was no value before, so removing ours restores that state.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, k_shell_folders, L"Desktop");
  }
}

std::vector<std::string> receiver_test_args() {
  const char* dir = std::getenv("KV_FFMPEG_DIR");
  if (dir && *dir) return {"--ffmpeg-dir", dir};
  // The build's FFmpeg folder (tests/windows/CMakeLists.txt); a build folder that CTest gives as a
  // Unix path is on Wine's drive Z:.
  std::string folder = build_dir() + "/ffmpeg";
  // For example "/home/u/build/ffmpeg" becomes "Z:/home/u/build/ffmpeg".
  if (folder.front() == '/') folder = "Z:" + folder;
  return {"--ffmpeg-dir", folder};
}

}  // namespace kvtest
