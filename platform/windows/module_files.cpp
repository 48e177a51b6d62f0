/*
 * Names the Windows library pattern and reads a file's version from its version resource, giving
 * an empty string on failure.
 */
#include "platform/module_files.h"

#include <windows.h>

#include <vector>

#include "platform/windows/wide.h"

namespace kvos {

const char* module_file_pattern() { return "*.dll"; }

std::string file_version(const std::string& path) {
  const std::wstring wide = win::widen(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(wide.c_str(), &handle);
  if (size == 0 || size > 1'048'576) return {};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return {};
  void* fixed = nullptr;
  UINT fixed_size = 0;
  if (!VerQueryValueW(block.data(), L"\\", &fixed, &fixed_size) || !fixed || fixed_size < sizeof(VS_FIXEDFILEINFO))
    return {};
  // This points into block, which must outlive it.
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

}  // namespace kvos
