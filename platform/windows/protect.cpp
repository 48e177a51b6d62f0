// Protected storage on Windows is DPAPI: CryptProtectData for the current user with the
// description given, no extra entropy and no prompt (CRYPTPROTECT_UI_FORBIDDEN); the system binds
// the description into the blob and opens it only for the same user.
#include "platform/protect.h"

#include <windows.h>
#include <dpapi.h>

#include <string>

namespace kvos {
namespace {

void wipe(std::string* s) {
  if (!s) return;
  if (!s->empty()) SecureZeroMemory(s->data(), s->size());
  s->clear();
}

// The description as the system keeps it (UTF-16); false for text that would not come back
// byte for byte (invalid UTF-8, or a NUL that would end it early).
bool wide_description(std::string_view text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  if (text.find('\0') != std::string_view::npos) return false;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<std::size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out->data(), n) == n;
}

std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return s;
}

}  // namespace

bool protect(std::string_view description, std::string_view plain, std::string* blob) {
  if (!blob) return false;
  blob->clear();
  if (description.size() > protect_max_description || plain.size() > protect_max_plain) return false;
  std::wstring desc;
  if (!wide_description(description, &desc)) return false;
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
  blob->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool unprotect(std::string_view blob, std::string* plain, std::string* description) {
  if (!plain) return false;
  wipe(plain);
  if (description) description->clear();
  if (blob.empty() || blob.size() > 0xffffffffu) return false;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  LPWSTR desc = nullptr;
  if (!CryptUnprotectData(&in, &desc, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (desc) LocalFree(desc);
    return false;
  }
  bool ok = out.cbData <= protect_max_plain;
  if (ok) plain->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy of the plain text is wiped before it is freed.
  if (out.pbData) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  if (ok && description) *description = utf8(desc);
  if (desc) LocalFree(desc);
  return ok;
}

}  // namespace kvos
