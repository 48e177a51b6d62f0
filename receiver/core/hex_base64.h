#pragma once
// Text forms of binary data: lower-case hex for digests, keys, identifiers and link payloads, checks
// of identifier texts, and standard base64 (RFC 4648 section 4, "=" padding, no line breaks) with
// three decoders of different strictness, each matched to what its callers receive.
//
// Nothing here throws except on memory exhaustion; failures are a false result. Decoders accept
// upper- and lower-case hex unless a check says lower-case only. Every base64 decoder clears its
// output first; after a failure the output may hold a part and must be discarded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvcore {

// --- hex encoders (two characters a byte, high nibble first, "0123456789abcdef") ---
// A negative length gives the empty text, as 0 does.
std::string hex_encode(const void* data, std::int32_t length);
std::string hex_encode_to(const void* data, std::uint64_t length);
std::string hex_encode_str(const void* data, std::uint64_t length);  // the same as hex_encode_to

// Fills the buffer with random bytes; false when it could not.
using RandomBytesSource = std::function<bool(void* buffer, std::uint32_t length)>;

// 16 hex characters: 8 bytes from the source (zeros without a source, or when it fails), XORed with
// the owner's counter after it is increased by one (its lowest byte into byte 0). Consecutive calls
// therefore differ even when the source repeats itself.
std::string random_hex_id(const RandomBytesSource& source, std::uint64_t& counter);
// (The same with the system's generator, `random_hex_id(counter)`, lives with the generator in
// secrets.h, so that the encodings need nothing of the randomness.)

// --- hex checks ---
bool is_hex_lower(std::string_view text, std::size_t n);   // exactly n characters of 0-9 a-f
bool is_hex16_lower(std::string_view text);                // exactly 16 of 0-9 a-f
bool is_hex16(std::string_view text);                      // exactly 16 of 0-9 a-f A-F
// 36 characters, "-" at 8, 13, 18 and 23, 0-9 a-f elsewhere.
bool is_uuid_text(std::string_view text);
// 16 lower-case hex digits, ".", then 1 to 22 decimal digits.
bool is_stamped_id(std::string_view text);

// --- hex decoders (either case) ---
// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
int hex_digit_value(char c);
// True when the text has exactly 2n characters, all hex digits; out receives n bytes.
bool hex_decode_into(std::string_view text, std::uint8_t* out, std::size_t n);
// The caller guarantees 2n readable characters at text. On a non-hex character the result is false
// and out holds the bytes before it.
bool hex_decode(const char* text, std::uint8_t* out, std::uint32_t n);

// --- base64 encoders (one output for the same bytes) ---
std::string base64_encode(const void* data, std::size_t length);
std::string base64_encode_str(const void* data, std::size_t length);  // the same as base64_encode
std::string base64_encode_range(const std::vector<std::uint8_t>& bytes);
std::string base64_encode_bits(std::string_view bytes);

// --- base64 decoders ---
// Strict: a non-empty multiple of 4, padding only at the end of the last group, zero bits under the
// padding (only the canonical encoding of each byte string), and a decoded size of at most
// max_size, checked before any decoding. White space and every other character fail.
bool base64_decode(std::string_view text, std::string& out, std::size_t max_size);
// A multiple of 4 (the empty text included); "=" only in the last two places and followed only by
// "="; the bits under the padding are not checked; no size limit.
bool base64_decode_str(std::string_view text, std::string& out);
// Any length; decoding stops with success at the first "=", ignoring what follows; a character
// outside the alphabet before it fails; leftover bits are dropped.
bool base64_decode_loose(std::string_view text, std::string& out);

}  // namespace kvcore
