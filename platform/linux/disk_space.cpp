#include "platform/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "platform/linux/errno_map.h"

namespace kvos {

bool volume_space(const std::string& path, VolumeSpace* out, ErrorCode* error) {
  struct statvfs st {};
  struct stat where {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0 || ::stat(path.c_str(), &where) != 0) {
    if (error) *error = path.empty() ? err::path_not_found : linux_impl::from_errno(errno);
    return false;
  }
  if (error) *error = err::none;
  if (out) {
    // f_bavail counts the blocks left to unprivileged users, in units of the fragment size.
    out->free_bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    out->total_bytes = static_cast<std::uint64_t>(st.f_blocks) * static_cast<std::uint64_t>(st.f_frsize);
    out->volume_id = static_cast<std::uint64_t>(where.st_dev);
  }
  return true;
}

bool volume_free_bytes(const std::string& path, std::uint64_t* out, ErrorCode* error) {
  VolumeSpace space;
  if (!volume_space(path, &space, error)) return false;
  if (out) *out = space.free_bytes;
  return true;
}

}  // namespace kvos
