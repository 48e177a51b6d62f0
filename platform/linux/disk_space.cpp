#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include "platform/linux/errno_map.h"

namespace kvos {

bool volume_free_bytes(const std::string& path, std::uint64_t* out, ErrorCode* error) {
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) {
    if (error) *error = path.empty() ? err::path_not_found : linux_impl::from_errno(errno);
    return false;
  }
  if (error) *error = err::none;
  // f_bavail counts the blocks left to unprivileged users, in units of the fragment size.
  if (out) *out = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  return true;
}

}  // namespace kvos
