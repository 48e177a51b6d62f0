#pragma once
// The scene editor's JSON: a small reader that keeps numbers as their text and refuses duplicate
// keys, deep nesting and strings that are not clean UTF-8, and the writer helpers every answer is
// made with. Everything here is outside input from the gaming PC.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvedit {

struct EditJsonMember;

struct EditJson {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  std::string text;  // a number's text as read, or a string's decoded bytes
  std::vector<EditJson> items;
  std::vector<EditJsonMember> members;  // in the order read; keys unique

  bool is_object() const { return kind == Kind::object; }
  // The member of that key, or null.
  const EditJson* find(std::string_view key) const;
};

struct EditJsonMember {
  std::string first;  // the key
  EditJson second;
};

inline constexpr int kJsonMaxDepth = 16;
inline constexpr std::uint64_t kJsonNotWhole = ~0ull;

struct JsonCursor {
  std::string_view text;
  std::size_t pos = 0;
};

void json_skip_space(JsonCursor& c);
bool json_read_value(JsonCursor& c, int depth, EditJson& out);
bool json_read_string(JsonCursor& c, std::string& out);
bool json_read_digits(JsonCursor& c);
// Reads a whole text: one value and nothing after it but spaces, tabs, CR and LF.
bool json_read_whole(std::string_view text, EditJson& out);

bool json_keys_allowed(const EditJson& value, std::initializer_list<std::string_view> names);
// A number of 1 to 15 digits, else kJsonNotWhole.
std::uint64_t json_whole_number(const EditJson& value);
bool json_text_ok(std::string_view text);
bool clean_text(std::string_view text, bool allow_line_breaks);
bool is_uuid_text(std::string_view text);
// The longest start of the text of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

void json_append_string(std::string& out, std::string_view text);
void json_append_key(std::string& out, std::string_view name);
void json_append_int(std::string& out, std::int64_t value);
// A real number in the shortest form that reads back to the same double; NaN and the infinities
// (which JSON cannot hold) as 0.
void json_append_real(std::string& out, double value);

}  // namespace kvedit
