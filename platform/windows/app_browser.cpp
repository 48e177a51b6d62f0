// Edge and the default browser on Windows: Edge's App Paths registration and program folders, the
// shell's "open" verb.
#include "platform/app_browser.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

constexpr char kEdgeAppPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

bool is_program_file(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The registered program of a key's default value: a text of at most MAX_PATH characters (an
// expandable one expanded by the registry), quotes around it taken off.
std::wstring registered_program(const std::string& key) {
  const std::size_t cut = key.find('\\');
  if (cut == std::string::npos) return {};
  const std::string hive = key.substr(0, cut);
  HKEY root = nullptr;
  if (hive == "HKLM" || hive == "HKEY_LOCAL_MACHINE") root = HKEY_LOCAL_MACHINE;
  else if (hive == "HKCU" || hive == "HKEY_CURRENT_USER") root = HKEY_CURRENT_USER;
  else return {};
  wchar_t buf[MAX_PATH + 1] = {};
  DWORD bytes = sizeof buf;
  if (RegGetValueW(root, win::widen(key.substr(cut + 1)).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &bytes) !=
      ERROR_SUCCESS)
    return {};
  std::wstring path(buf);
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  return path;
}

std::wstring known_folder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = p;
  CoTaskMemFree(p);
  return out;
}

}  // namespace

AppBrowserSearch app_browser_search() {
  AppBrowserSearch s;
  s.registry_keys = {std::string("HKLM\\") + kEdgeAppPaths, std::string("HKCU\\") + kEdgeAppPaths};
  for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles, FOLDERID_LocalAppData}) {
    const std::wstring folder = known_folder(id);
    if (!folder.empty()) s.programs.push_back(win::narrow(folder + L"\\Microsoft\\Edge\\Application\\msedge.exe"));
  }
  return s;
}

std::string find_app_browser(const AppBrowserSearch& search) {
  // A registration whose program is gone (an uninstall that left it) does not hide an installed one.
  for (const std::string& key : search.registry_keys) {
    const std::wstring program = registered_program(key);
    if (is_program_file(program)) return win::narrow(program);
  }
  for (const std::string& p : search.programs)
    if (is_program_file(win::widen(p))) return p;
  return {};
}

bool open_in_default_browser(const std::string& page, Process* helper) {
  if (helper) *helper = Process();
  if (page.empty()) return false;
  // The shell may hand the page over through COM: it asks for an apartment on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE r = ShellExecuteW(nullptr, L"open", win::widen(page).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<INT_PTR>(r) > 32;
}

}  // namespace kvos
