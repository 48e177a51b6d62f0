/*
 * Maps the seam's error numbers to short English phrases through one switch. Each result is a
 * string literal, so callers never free it and may keep the pointer.
 */
#include "platform/errors.h"

namespace kvos {

const char* error_text(ErrorCode code) {
  switch (code) {
    case err::none: return "no error";
    // Numbers 2 and 3 stay apart: here the last part of a path is missing, in the next case a
    // folder leading to it.
    case err::file_not_found: return "the file does not exist";
    case err::path_not_found: return "the folder does not exist";
    case err::too_many_open_files: return "too many open files";
    case err::access_denied: return "access denied";
    case err::invalid_handle: return "invalid handle";
    case err::not_enough_memory: return "not enough memory";
    case err::write_protect: return "the disk is read-only";
    case err::not_same_device: return "cannot move to another disk";
    case err::sharing_violation: return "the file is in use by another program";
    case err::lock_violation: return "part of the file is locked";
    case err::handle_eof: return "end of file";
    case err::not_supported: return "not supported";
    case err::file_exists: return "the file exists";
    case err::invalid_parameter: return "invalid parameter";
    case err::disk_full: return "the disk is full";
    case err::invalid_name: return "invalid name";
    case err::dir_not_empty: return "the folder is not empty";
    case err::already_exists: return "the name exists";
    case err::module_not_found: return "a system library is missing";
    case err::proc_not_found: return "a system library lacks the function";
    case err::filename_too_long: return "the name is too long";
    // The constant is named for the folder that was expected; the text says what was found
    // instead.
    case err::directory: return "not a folder";
    case err::no_unicode_translation: return "no mapping for the Unicode character";
    case err::cant_resolve_filename: return "the name is a link";
    // Numbers without a case end here, for example gen_failure (31), so the result is never null.
    default: return "system error";
  }
}

}  // namespace kvos
