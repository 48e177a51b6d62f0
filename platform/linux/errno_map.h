/*
 * Gives the Linux code one table from errno to ErrorCode, plus a setter for optional error
 * outputs.
 */
#pragma once
// errno to the seam's error numbers; shared by the Linux implementation files only.
#include <cerrno>

#include "platform/errors.h"

namespace kvos::linux_impl {

// With creating set, ENOENT means the folder for the new name is missing, since the name itself
// need not exist; otherwise the file is what was not found.
inline ErrorCode from_errno(int e, bool creating = false) {
  switch (e) {
    case 0: return err::none;
    case ENOENT: return creating ? err::path_not_found : err::file_not_found;
    case ENOTDIR: return err::path_not_found;
    case EACCES:
    case EPERM:
    case EISDIR: return err::access_denied;
    case EROFS: return err::write_protect;
    // This is what flock with LOCK_NB reports when another open holds a conflicting lock.
    case EWOULDBLOCK: return err::sharing_violation;
    case EEXIST: return err::file_exists;
    case ENOTEMPTY: return err::dir_not_empty;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return err::disk_full;
    case ENAMETOOLONG: return err::filename_too_long;
    case ELOOP: return err::cant_resolve_filename;
    case EMFILE:
    case ENFILE: return err::too_many_open_files;
    case ENOMEM: return err::not_enough_memory;
    case EBADF: return err::invalid_handle;
    case EXDEV: return err::not_same_device;
    case EINVAL: return err::invalid_parameter;
    case ENOSYS:
    case EOPNOTSUPP: return err::not_supported;
    // Anything not listed becomes a general failure, so an error never maps to none.
    default: return err::gen_failure;
  }
}

inline void set_error(ErrorCode* out, ErrorCode code) {
  if (out) *out = code;
}

}  // namespace kvos::linux_impl
