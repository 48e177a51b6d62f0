#include "platform/disk_space.h"

#include <windows.h>

#include <cwctype>

#include "platform/windows/last_error.h"
#include "platform/windows/wide.h"

namespace kvos {

namespace {

using win::set_error;
using win::last_error;

// The root of the volume that holds `path` ("C:\", "\\server\share\", a mounted folder), or empty.
std::wstring volume_root(const std::wstring& path) {
  wchar_t root[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH)) return {};
  return root;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool volume_space(const std::string& path, VolumeSpace* out, ErrorCode* error) {
  if (path.empty()) {
    set_error(error, err::path_not_found);
    return false;
  }
  const std::wstring wide = win::widen(path);
  // The query itself answers for a path that does not exist by its volume; like the other host,
  // such a path is no answer.
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    set_error(error, last_error());
    return false;
  }
  const std::wstring root = volume_root(wide);
  // The free space is asked of a folder: a file's is that of its volume.
  const std::wstring folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? wide : root;
  ULARGE_INTEGER avail {}, total {}, free_all {};
  if (folder.empty() || !GetDiskFreeSpaceExW(folder.c_str(), &avail, &total, &free_all)) {
    set_error(error, last_error());
    return false;
  }
  DWORD serial = 0;
  if (root.empty() || !GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    set_error(error, last_error());
    return false;
  }
  set_error(error, err::none);
  if (out) {
    out->free_bytes = avail.QuadPart;  // what this user may write (quotas counted)
    out->total_bytes = total.QuadPart;
    // Two volumes could share a serial number only by a copied disk; the root tells those apart.
    std::uint64_t id = serial;
    for (wchar_t c : root) id = id * 1099511628211ull + static_cast<std::uint64_t>(std::towupper(c));
    out->volume_id = id;
  }
  return true;
}

bool volume_free_bytes(const std::string& path, std::uint64_t* out, ErrorCode* error) {
  VolumeSpace space;
  if (!volume_space(path, &space, error)) return false;
  if (out) *out = space.free_bytes;
  return true;
}

bool volume_is_remote(const std::string& path, bool* remote, ErrorCode* error) {
  std::wstring at = win::widen(path.empty() ? std::string("\\") : path);
  // A path whose last parts do not exist yet is answered by the deepest folder that does.
  while (!exists(at)) {
    const std::size_t cut = at.find_last_of(L"\\/");
    if (cut == std::wstring::npos) {
      // A bare name that is not there has no folder to ask.
      set_error(error, err::file_not_found);
      return false;
    }
    if (cut == 0 || at.substr(0, cut).back() == L':') {
      at = at.substr(0, cut + 1);
      break;
    }
    at = at.substr(0, cut);
  }
  const std::wstring root = volume_root(at);
  if (root.empty()) {
    set_error(error, last_error());
    return false;
  }
  const UINT kind = GetDriveTypeW(root.c_str());
  if (kind == DRIVE_UNKNOWN || kind == DRIVE_NO_ROOT_DIR) {
    set_error(error, err::path_not_found);
    return false;
  }
  if (remote) *remote = kind == DRIVE_REMOTE;
  set_error(error, err::none);
  return true;
}

}  // namespace kvos
