#pragma once
// The user's protected storage: data sealed so that only the same user on this machine can open it
// again, as the pairing list and the other stored secrets need.
//
// A blob carries its description in the clear and binds it: changing any byte of the blob, the
// description included, makes unprotecting fail. A blob made by another user (or under another
// user's key) does not open.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvos {

// Longest description and plain text a blob can carry.
inline constexpr std::size_t protect_max_description = 65535;
inline constexpr std::size_t protect_max_plain = 0x7fffffff;

// Seals `plain` for the current user. False when the user's key cannot be had or made, or when a
// size limit is exceeded.
bool protect(std::string_view description, std::string_view plain, std::string* blob);

// Opens a blob made by `protect` for the current user. On success `plain` holds the bytes (and
// `description`, when given, the description); on failure `plain` is empty. The former contents of
// `plain` are wiped either way.
bool unprotect(std::string_view blob, std::string* plain, std::string* description = nullptr);

}  // namespace kvos
