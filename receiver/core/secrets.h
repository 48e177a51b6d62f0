#pragma once
// Random bytes, constant-time comparison, wiping of secrets, and reading a file that the user's
// protected storage sealed. Nothing here throws or keeps state.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvcore {

// Fills the buffer from the system's preferred generator; false when it fails or when n does not
// fit in 32 bits.
bool random_bytes(void* buffer, std::size_t n);
// 32 lower-case hex characters from 16 random bytes; the empty text when the generator fails.
std::string random_hex_token();
// `random_hex_id` (hex_base64.h) with this generator as its source.
std::string random_hex_id(std::uint64_t& counter);

// True when the n bytes are equal; the time depends on n alone. n 0 compares equal.
bool ct_equal(const void* a, const void* b, std::size_t n);

// Overwrites bytes with zeros in a way the compiler keeps.
void wipe_bytes(void* data, std::size_t n);
// Every byte of the string's storage set to zero, length 0, storage kept.
void wipe_string(std::string& text);
// The same, and the heap storage released.
void wipe_shrink(std::string& text);

// Reads a file of 1 to `limit` bytes and unprotects it for the current user; true and the plain
// bytes in `out`. An empty file, one above the limit, a short read or a blob that does not open
// gives false (and an empty `out`).
bool read_protected_file(const std::string& path, std::uint32_t limit, std::string* out);

}  // namespace kvcore
