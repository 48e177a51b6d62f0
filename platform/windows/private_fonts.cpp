// Fonts of this process only: AddFontResourceExW with FR_PRIVATE, each file remembered so that
// it can be removed again and asked about.
#include "platform/private_fonts.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

std::mutex g_lock;
std::vector<std::wstring> g_added;

}  // namespace

bool private_font_add(const std::string& path) {
  const std::wstring wide = win::widen(path);
  if (wide.empty()) return false;
  if (AddFontResourceExW(wide.c_str(), FR_PRIVATE, nullptr) == 0) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  g_added.push_back(wide);
  return true;
}

void private_fonts_clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Each add counts once with the system; one removal each.
  for (const std::wstring& path : g_added) RemoveFontResourceExW(path.c_str(), FR_PRIVATE, nullptr);
  g_added.clear();
}

bool private_font_listed(const std::string& path) {
  const std::wstring wide = win::widen(path);
  std::lock_guard<std::mutex> guard(g_lock);
  return std::find(g_added.begin(), g_added.end(), wide) != g_added.end();
}

}  // namespace kvos
