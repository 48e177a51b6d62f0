#pragma once
// Free space of a volume, as the OS seam reports it.
#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace kvos {

// The bytes the current user may still write on the volume that holds `path` (the figure a
// non-privileged writer can use, not the raw free count). False when the path cannot be queried,
// for example because it does not exist.
bool volume_free_bytes(const std::string& path, std::uint64_t* out, ErrorCode* error = nullptr);

// The volume that holds `path`: what the user may still write (as above), its whole size, and an
// id that is equal for two paths exactly when they lie on the same volume.
struct VolumeSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t volume_id = 0;
};
bool volume_space(const std::string& path, VolumeSpace* out, ErrorCode* error = nullptr);

// Whether the volume that holds `path` lies on another machine: NFS, SMB/CIFS, AFS, Coda, 9P,
// Ceph, and user-space (FUSE) file systems that are not backed by a local block device, since
// those are mostly network mounts (sshfs, rclone, ...). The deepest existing folder of the path
// is asked, so a path whose last part does not exist yet still gets its volume's answer. False
// when not even the root can be queried.
bool volume_is_remote(const std::string& path, bool* remote, ErrorCode* error = nullptr);

}  // namespace kvos
