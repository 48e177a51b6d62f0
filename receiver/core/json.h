#pragma once
// The receiver's one in-memory JSON value, its parser, JSON pointers and the compact writer with the
// string escapers that hand-assembled replies use.
//
// The value never turns numbers into machine numbers: a number keeps its JSON text from the moment
// it is parsed or made until it is written again, so a document read and written back keeps every
// number byte for byte. Object members keep their first-insertion order; lookup takes the first
// equal key.
//
// Exceptions: the parser, `Json::require`, `Json::require_int` and pointer resolution throw
// std::runtime_error (or a type derived from it) with fixed English texts; nothing else throws
// except on memory exhaustion.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvobsimport {

class Json {
 public:
  // Kind tags.
  static constexpr std::uint32_t k_null = 0;
  static constexpr std::uint32_t k_bool = 1;
  static constexpr std::uint32_t k_number = 2;
  static constexpr std::uint32_t k_string = 3;
  static constexpr std::uint32_t k_array = 4;
  static constexpr std::uint32_t k_object = 5;

  std::uint32_t kind = k_null;
  // bool: "true"/"false"; number: its JSON text; string: the decoded bytes (NUL allowed).
  std::string text;
  // Array elements, or object member values in insertion order.
  std::vector<Json> values;
  // Object only: keys[i] names values[i].
  std::vector<std::string> keys;

  Json() = default;
  Json(const Json&) = default;
  Json& operator=(const Json&) = default;
  // A moved-from value keeps its kind but is left with empty text and empty lists.
  Json(Json&& other) noexcept;
  Json& operator=(Json&& other) noexcept;
  ~Json() = default;

  // --- object access ---
  // The first member with this key; the shared null value when there is none or this is no object.
  const Json& member(std::string_view key) const;
  bool has(std::string_view key) const;
  // As `member`, but a missing member throws "Missing JSON field".
  const Json& require(std::string_view key) const;
  Json& require(std::string_view key);
  // `as_int` of the member; a failure, a missing member included, throws "Invalid number".
  std::uint64_t require_int(const char* key) const;
  // Replaces an existing member's value in place (position and key stay), else appends.
  Json& set(std::string_view key, Json value);
  // Removes the first member with this key; later members keep their order.
  void erase(std::string_view key);
  // Array elements or object members; 0 for scalars.
  std::size_t size() const { return values.size(); }
  // The position of the first member with this key, or -1.
  std::ptrdiff_t index_of(std::string_view key) const;

  // --- scalar readers (never throw) ---
  // The text of a string; empty for every other kind.
  std::string as_string() const;
  // True for a number made only of decimal digits that fits 64 bits unsigned (no sign, fraction or
  // exponent).
  bool as_int(std::uint64_t& out) const;
  // A number without ".", "e" or "E" (negative integers count).
  bool is_integer() const;
  // bool: 1 for true; number: rounded half away from zero, 0 when not representable; else 0.
  std::int64_t as_rounded_int() const;
  bool as_bool() const;

  // --- writing ---
  // Appends the compact text (no white space, members in stored order).
  void dump(std::string& out) const;
  std::string to_string() const;
};

// The shared, process-wide null value that lookups return when they find nothing.
const Json& json_null();

// --- makers ---
Json json_make_string(std::string bytes);
Json json_make_bool(bool value);
// The text is stored as given, without a test of its form.
Json json_make_number(std::string number_text);
Json json_make_number_u64(std::uint64_t value);
Json json_make_object();
// {"t":kind} or, with a non-empty id, {"t":kind,"id":id}.
Json json_make_message(std::string_view kind, std::string_view id);

// --- parsing ---

// The parser's state for one call. `value` is public so that callers that embed JSON in a larger
// grammar can read one value at a position of their own.
class JsonReader {
 public:
  // Nesting deeper than this many levels below the top value fails.
  static constexpr int k_max_depth = 128;

  JsonReader(std::string_view text, bool refuse_duplicate_keys)
      : text_(text), refuse_duplicates_(refuse_duplicate_keys) {}

  // One value at nesting depth `depth` (0 for the whole text's value); throws "Invalid JSON".
  Json value(int depth);
  // One string at the current position, quotation marks included in what is consumed.
  std::string string();
  // Four hexadecimal digits of a \u escape.
  std::uint32_t hex4();
  // Consumes the given byte, else fails.
  void expect(char c);
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void read_value(Json& out, int depth);
  template <class ReadItem>
  void read_items(char closer, ReadItem read_item);
  void read_array(Json& out, int depth);
  void read_object(Json& out, int depth);
  void read_number(Json& out);
  void read_string(std::string& out);
  void read_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool refuse_duplicates_;
};

// The one place that throws "Invalid JSON".
[[noreturn]] void json_throw_invalid();

// Strict: one value and only white space after it; repeated keys and a byte order mark refused.
Json json_parse(std::string_view text);
// As json_parse, but a runtime error gives a null value.
Json json_try_parse(std::string_view text);
// Lenient: skips a leading UTF-8 byte order mark; a repeated key keeps its first position and takes
// the last value.
Json json_parse_bom(std::string_view text);
// Lenient parse into out (replaced only on success); true only when the parsed value is an object.
// An empty text or a runtime error gives false with out untouched.
bool json_parse_string(std::string_view text, Json& out);

// --- JSON pointers (RFC 6901) ---

// Thrown for an array index at or past the end of the array. It is a runtime error, like every
// other failure of pointer resolution, so that a boundary catching runtime errors sees it.
class JsonPointerRangeError : public std::runtime_error {
 public:
  JsonPointerRangeError() : std::runtime_error("Array pointer out of range") {}
};

// Resolves the pointer inside root; the empty pointer gives root. Throws "Invalid pointer",
// "Invalid pointer escape", "Invalid array pointer", "Invalid pointer target", "Missing JSON field"
// or JsonPointerRangeError.
const Json& json_pointer_get(const Json& root, std::string_view pointer);
Json& json_pointer_get(Json& root, std::string_view pointer);
// prefix + "/" + key with "~" as "~0" and then "/" as "~1".
std::string json_pointer_escape(std::string_view prefix, std::string_view key);

// --- escaping ---
// Every escaper puts a backslash before a quotation mark or backslash, copies every byte from 0x20
// up unchanged (unless said otherwise), never escapes "/" and never checks UTF-8. They differ only
// in what they do with bytes below 0x20.

// Quoted; controls as \u00hh. Used for every string and key Json::dump writes.
void json_append_quoted(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);
// Not quoted; controls as \u00hh.
std::string json_escape_u4(std::string_view text);
// Not quoted; controls dropped (link messages and short status texts).
std::string json_escape_drop_controls(std::string_view text);
// Not quoted; each control becomes one space (the update state file).
std::string json_escape_space_controls(std::string_view text);
// UTF-16 in (unpaired surrogates become U+FFFD), not quoted; controls and DEL dropped.
std::string json_escape_wide_drop_controls(std::u16string_view text);
// {"error":"<message>"} with the message escaped (some carry names from OBS's files or other
// programs); stores the status code through status_out.
std::string json_error_reply(int& status_out, int status_code, std::string_view message);

}  // namespace kvobsimport
