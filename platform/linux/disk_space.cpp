#include "platform/disk_space.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

namespace {

// The file system type of the mount that holds the device, from this process's mount table
// ("fuseblk", "fuse.sshfs", ...); empty when it is not listed.
std::string mount_type_of(dev_t device) {
  std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return {};
  char line[4096];
  std::string found;
  const std::string want = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (std::fgets(line, sizeof line, f)) {
    // id parent major:minor root mount-point options [optional fields...] - type source options
    char* save = nullptr;
    ::strtok_r(line, " ", &save);
    ::strtok_r(nullptr, " ", &save);
    const char* dev = ::strtok_r(nullptr, " ", &save);
    if (!dev || want != dev) continue;
    for (char* field = ::strtok_r(nullptr, " ", &save); field; field = ::strtok_r(nullptr, " ", &save)) {
      if (std::strcmp(field, "-") == 0) {
        const char* type = ::strtok_r(nullptr, " ", &save);
        if (type) found = type;
        break;
      }
    }
    break;
  }
  std::fclose(f);
  return found;
}

bool remote_type(const struct statfs& fs, const std::string& queried) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969ul:      // NFS
    case 0x517bul:      // SMB
    case 0xff534d42ul:  // CIFS
    case 0xfe534d42ul:  // SMB2
    case 0x5346414ful:  // AFS
    case 0x73757245ul:  // Coda
    case 0x01021997ul:  // 9P
    case 0x00c36400ul:  // Ceph
    case 0x6b414653ul:  // AFS (kernel client)
      return true;
    case 0x65735546ul: {  // FUSE: local only when a block device backs it
      struct stat st {};
      if (::stat(queried.c_str(), &st) != 0) return true;
      return mount_type_of(st.st_dev) != "fuseblk";
    }
    default:
      return false;
  }
}

}  // namespace

bool volume_is_remote(const std::string& path, bool* remote, ErrorCode* error) {
  std::string at = path.empty() ? std::string("/") : path;
  for (;;) {
    struct statfs fs {};
    if (::statfs(at.c_str(), &fs) == 0) {
      if (remote) *remote = remote_type(fs, at);
      if (error) *error = err::none;
      return true;
    }
    const int e = errno;
    if ((e != ENOENT && e != ENOTDIR) || at == "/" || at.find('/') == std::string::npos) {
      if (error) *error = linux_impl::from_errno(e);
      return false;
    }
    // The last part does not exist (yet): ask the folder that holds it.
    const auto slash = at.find_last_of('/');
    at = slash == 0 ? std::string("/") : at.substr(0, slash);
  }
}

}  // namespace kvos
