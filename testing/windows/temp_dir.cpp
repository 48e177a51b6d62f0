/*
 * Windows side of the tests' temporary folders, links and environment changes. Paths are UTF-8
 * outside and UTF-16 at the system calls, with the two converters at the top in between. TempDir
 * reports a failure to the running test and leaves its path empty, while the try_ functions just
 * return false.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <string>

namespace kvtest {
namespace {

std::wstring wide(const std::string& s) {
  // UTF-16 never needs more units than UTF-8 has bytes, so this size plus the terminator always
  // suffices.
  std::wstring w(s.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return w;
}

std::string narrow(const std::wstring& w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // The count from the first call includes the terminator, which the last resize cuts off again; a
  // failed conversion gives an empty string.
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return s;
}

}  // namespace

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // On success the length excludes the terminator; a larger number is the buffer size that would
  // have been needed.
  if (n == 0 || n > MAX_PATH) {
    ADD_FAILURE() << "cannot find the temporary folder";
    return;
  }
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring dir = std::wstring(base, n) + L"kvtest-" + std::to_wstring(rd());
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      path_ = narrow(dir);
      // One separator throughout, as the tests join names with "/".
      for (char& c : path_)
        if (c == '\\') c = '/';
      if (!path_.empty() && path_.back() == '/') path_.pop_back();
      return;
    }
    // Only a name already taken is worth another random number; other errors would repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  ADD_FAILURE() << "cannot make a temporary folder";
}

bool try_make_symlink(const std::string& target, const std::string& link) {
  // Windows needs to know at creation whether a link points to a folder. INVALID_FILE_ATTRIBUTES
  // has every bit set, the directory bit too, so a missing target is ruled out separately and gets
  // a file link.
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      ((GetFileAttributesW(wide(target).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                               GetFileAttributesW(wide(target).c_str()) != INVALID_FILE_ATTRIBUTES
                           ? SYMBOLIC_LINK_FLAG_DIRECTORY
                           : 0);
  return CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), flags) != 0;
}

bool try_make_fifo(const std::string&) { return false; }

std::string shared_temp_dir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return {};
  // Trailing separators go, but three characters stay, so a drive root such as "C:\" keeps its
  // own.
  std::string out = narrow(std::wstring(base, n));
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The old value is copied before the change, as _putenv_s may invalidate the pointer from getenv.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  _putenv_s(name.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() {
  // An empty value removes the variable.
  _putenv_s(name_.c_str(), had_ ? old_.c_str() : "");
}

}  // namespace kvtest
