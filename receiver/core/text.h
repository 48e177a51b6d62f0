#pragma once
// Text and time helpers shared by the whole receiver.
//
// Every stored, sent or served text is UTF-8 in a byte string. UTF-16 (std::u16string) appears only
// where a text meets Windows-form data. Two families of conversions exist: the lenient ones put
// U+FFFD in place of malformed input and never fail; the strict ones refuse it (an empty result, or
// the exception of `no_mapping_error`). Each caller uses the family its data needs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kvcore {

// The error category of the system's numbered errors (the numbers of platform/errors.h).
const std::error_category& system_category();
// The exception of the strict conversions: a std::system_error (a runtime error) with code 1113,
// "no mapping for the Unicode character".
std::system_error no_mapping_error();

// --- conversions ---
// One code point (at most 0x10FFFF) as 1 to 4 UTF-8 bytes.
void append_utf8(std::string& out, char32_t cp);
std::string utf8_from_wide(std::u16string_view text);          // lenient
std::string utf8_from_wide_b(std::u16string_view text);        // empty result on malformed input
std::string utf8_text_from_wide(std::u16string_view text);     // throws no_mapping_error()
std::u16string wide_from_utf8(std::string_view text);          // lenient
std::u16string wide_path_from_utf8(std::string_view text);     // throws no_mapping_error()

// --- tests and string operations ---
bool is_valid_utf8(std::string_view text);
// The well-formed UTF-8 character at text[i] (i below text.size()): its length in bytes with *cp set,
// or 0 when the bytes there are no character.
std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t* cp);
// C0 and C1 controls, DEL and the two Unicode line separators: characters that can move a terminal's
// cursor or break a line where a reader does not expect one.
bool is_control_char(char32_t cp);
// Trailing space, TAB, CR and LF, and leading space and TAB (a leading CR or LF stays).
std::string trim(std::string_view text);
// Leading and trailing space, TAB, LF, CR, form feed and vertical tab.
std::string trim_all_space(std::string_view text);
// At most n bytes, never ending inside a UTF-8 sequence.
std::string clip_utf8(std::string_view text, std::size_t n);
std::string trim_clip_utf8(std::string_view text, std::size_t n);
std::string ascii_lower(std::string_view text);
std::u16string ascii_lower_wide(std::u16string_view text);
std::string lower_copy(std::string_view text);
// Unicode lower-casing with the invariant table; malformed UTF-8 throws no_mapping_error().
std::string locale_lower(std::string_view text);
void slash_to_backslash(std::u16string& text);
bool starts_with(std::string_view a, std::string_view b);

// Among the records whose `up` flag is set, the one whose `address` equals the text byte for byte;
// none when there is no such record or more than one.
template <class Record>
std::optional<Record> find_unique_by_name(const std::vector<Record>& records, std::string_view address) {
  std::optional<Record> found;
  for (const auto& r : records) {
    if (!r.up || r.address != address) continue;
    if (found) return std::nullopt;
    found = r;
  }
  return found;
}

// --- clocks and time texts ---
std::uint64_t mono_ns();          // monotonic nanoseconds
std::int64_t mono_us();           // monotonic microseconds
std::int64_t unix_seconds();
std::int64_t unix_millis();
// Whole seconds until the deadline, rounded up; 0 when the deadline is 0 or has passed.
std::int64_t seconds_left(std::uint64_t now_ns, std::uint64_t deadline_ns);
// "YYYY-MM-DDTHH:MM:SSZ" of a Unix instant in ms; "?" for a negative instant.
void iso_time_utc(std::int64_t unix_ms, char* buffer, std::size_t size);
// The current UTC time as "%Y%m%d-%H%M%S" (compact, for file names) or "%Y-%m-%dT%H:%M:%SZ".
std::string time_stamp_text(bool compact);

// Civil UTC date and time of a Unix instant in seconds (proleptic Gregorian calendar).
struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};
CivilTime civil_from_unix(std::int64_t unix_s);

}  // namespace kvcore
