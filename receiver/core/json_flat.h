#pragma once
// Cheap readers for short link messages, which never build a kvobsimport::Json and never throw.
//
// The flat reader accepts exactly one shape: one object whose members are strings without escapes
// or non-negative integers of at most 18 digits, at most 24 members, keys and strings of at most
// 513 bytes, no repeated key, only white space after it. The raw scans pick one field out of a text
// by a substring search, without parsing (so they may match inside a string or a nested object);
// they are for texts whose shape the caller already knows. JsonCursor reads single literals and
// numbers as truth values and skips simple values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvcore {

struct FlatMember {
  std::string key;
  std::string text;         // the value when it is a string
  std::int64_t number = 0;  // the value when it is a number; 0 (flat object) or -1 (table) for a string
  bool is_string = false;
};

// Members in text order; those read before a failure stay, so use them only when ok.
struct FlatObject {
  std::vector<FlatMember> members;
  bool ok = false;
};

struct FlatTable {
  static constexpr std::int32_t k_capacity = 24;
  std::array<FlatMember, k_capacity> members;
  std::int32_t count = 0;
  bool ok = false;
};

// Largest text the flat object reader accepts; the table form has no text limit (its caller's line
// framing bounds it).
constexpr std::size_t k_flat_max_text = 1024;
constexpr std::size_t k_flat_max_members = 24;
constexpr std::size_t k_flat_max_string = 513;
constexpr int k_flat_max_digits = 18;

FlatObject flat_json_read(std::string_view text);
FlatTable flat_json_read_table(std::string_view text);
// The first of the table's count members whose key is exactly name; null when none. It does not
// look at ok: the caller tests that first.
const FlatMember* flat_json_table_find(const FlatTable& table, std::string_view name);

// The string member's text when the text is a well-formed flat object; empty in every other case.
std::string flat_json_get_string(std::string_view text, std::string_view name);
// The string member must be exactly 2n lower-case hex characters; then out receives the n bytes.
bool flat_json_get_hex(std::string_view text, std::string_view name, std::uint8_t* out, std::size_t n);
// The message kind: the string member "t".
std::string flat_json_get(std::string_view text);

// The integer after the first "name": anywhere in the text, read as the C library reads a decimal
// 64-bit integer (leading blanks, a sign, digits; saturating; 0 without digits); -1 when the
// pattern does not occur, so a value of -1 looks like an absent field.
std::int64_t json_scan_int(std::string_view text, std::string_view name);
// The string after the first "name":" in the text up to its first NUL byte: bytes up to a quotation
// mark, a NUL or 511 bytes; a backslash is dropped and the byte after it kept (no escape decoded).
// A pattern longer than 63 bytes is cut to 63.
std::string json_scan_string(std::string_view text, std::string_view name);
// The string after the first "name": at or after start, spaces allowed before its opening quotation
// mark; every byte up to the next quotation mark. Empty when absent or unterminated.
std::string json_scan_string_from(std::string_view text, std::string_view name, std::size_t start);

// A position and an end in a text.
class JsonCursor {
 public:
  JsonCursor(const char* begin, const char* stop) : pos(begin), end(stop) {}
  explicit JsonCursor(std::string_view text) : pos(text.data()), end(text.data() + text.size()) {}

  // Reads one literal (true 1, false and null 0) or number (1 when a digit 1-9 occurs anywhere in
  // it, exponent included) and moves past it; false when the cursor stands on neither.
  bool truthy(int& out);
  // Moves past one string without escapes, literal or number; false when that is not possible.
  bool skip();

  const char* pos;
  const char* end;

 private:
  void skip_space();
};

}  // namespace kvcore
