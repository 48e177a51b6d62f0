// Known folders are the shell's: SHGetKnownFolderPath without flags, as the data folder's lookup
// asks for FOLDERID_LocalAppData.
#include "platform/known_folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

std::string shell_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = win::narrow(path);
  CoTaskMemFree(path);
  // No trailing separator, except where the folder is a drive's root ("C:\").
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

}  // namespace

std::string known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::local_app_data: return shell_folder(FOLDERID_LocalAppData);
    // OBS Studio keeps its settings in the roaming application data (%APPDATA%\obs-studio).
    case KnownFolder::user_config: return shell_folder(FOLDERID_RoamingAppData);
    case KnownFolder::program_data: return shell_folder(FOLDERID_ProgramData);
    case KnownFolder::desktop: return shell_folder(FOLDERID_Desktop);
    // Windows keeps a session's objects in its own namespace; there is no runtime folder.
    case KnownFolder::runtime: return {};
    case KnownFolder::home: return shell_folder(FOLDERID_Profile);
    case KnownFolder::user_temp: {
      // GetTempPathW: TMP, else TEMP, else the profile's own; a path of MAX_PATH or more is none.
      wchar_t buffer[MAX_PATH + 1] = {};
      const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
      if (n == 0 || n > MAX_PATH) return {};
      std::string out = win::narrow(std::wstring(buffer, n));
      while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
      return out;
    }
  }
  return {};
}

}  // namespace kvos

namespace kvos {

std::string local_app_data_of_environment() {
  constexpr DWORD kMax = 243;
  wchar_t value[kMax + 1] = {};
  // The count without the NUL when it fits, else the size it would need (more than kMax + 1).
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, kMax + 1);
  if (n == 0 || n > kMax) return {};
  return win::narrow(std::wstring(value, n));
}

}  // namespace kvos
