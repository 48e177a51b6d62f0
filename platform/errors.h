#pragma once
// Error numbers of the OS seam.
//
// Callers store, compare and log the numbers that the Windows API gives (a lock file's error field,
// the "examination failed" cases of the setup path check...), so the seam reports every failure with
// those same numbers whatever the host: each platform maps its own codes onto this table.
#include <cstdint>

namespace kvos {

using ErrorCode = std::uint32_t;

namespace err {
inline constexpr ErrorCode none = 0;
inline constexpr ErrorCode file_not_found = 2;
inline constexpr ErrorCode path_not_found = 3;
inline constexpr ErrorCode too_many_open_files = 4;
inline constexpr ErrorCode access_denied = 5;
inline constexpr ErrorCode invalid_handle = 6;
inline constexpr ErrorCode not_enough_memory = 8;
inline constexpr ErrorCode write_protect = 19;
inline constexpr ErrorCode not_same_device = 17;
inline constexpr ErrorCode gen_failure = 31;
inline constexpr ErrorCode sharing_violation = 32;
inline constexpr ErrorCode lock_violation = 33;
inline constexpr ErrorCode handle_eof = 38;
inline constexpr ErrorCode not_supported = 50;
inline constexpr ErrorCode file_exists = 80;
inline constexpr ErrorCode invalid_parameter = 87;
inline constexpr ErrorCode disk_full = 112;
inline constexpr ErrorCode invalid_name = 123;
inline constexpr ErrorCode module_not_found = 126;  // a system library that is not there
inline constexpr ErrorCode proc_not_found = 127;    // a library without the entry point asked for
inline constexpr ErrorCode dir_not_empty = 145;
inline constexpr ErrorCode already_exists = 183;
inline constexpr ErrorCode filename_too_long = 206;
inline constexpr ErrorCode directory = 267;  // "the directory name is invalid": a file where a folder was needed
inline constexpr ErrorCode no_unicode_translation = 1113;
inline constexpr ErrorCode cancelled = 1223;  // the user declined (a permission prompt)
inline constexpr ErrorCode invalid_owner = 1307;  // an object that belongs to someone other than expected
inline constexpr ErrorCode cant_resolve_filename = 1921;  // a link where none may be followed
}  // namespace err

// A short English description of an error number, for log lines.
const char* error_text(ErrorCode code);

}  // namespace kvos
