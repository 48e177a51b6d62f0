/*
 * Turns JSON text into Json trees and resolves slash-separated pointers within them. One recursive
 * reader moves a single position through the text: read_value picks the next step by the byte it
 * meets, arrays and objects call back into it one level deeper, and a grammar error leaves as one
 * fixed runtime error. The entry points differ in what they accept around that reader: json_parse
 * refuses repeated keys, while json_parse_bom skips a byte order mark and lets the last value win.
 * The pointer functions work on finished trees and do not use the reader.
 */
#include <functional>
#include <unordered_map>
#include <utility>

#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_scan.h"
#include "receiver/core/text.h"

namespace kvobsimport {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Objects up to this many members find a repeated key by scanning their keys; larger ones keep a
// hash index for the length of the parse, so that a hostile text with many thousand members costs
// linear time instead of quadratic.
constexpr std::size_t k_index_from = 64;

// Serves one object during its parse. It relies on keys only being appended: indexed_ counts the
// leading keys that already have a slot, and those are not hashed again.
class KeyIndex {
 public:
  // The position of an equal key among keys, or -1.
  std::ptrdiff_t find(const Json& object, std::string_view key) {
    const std::vector<std::string>& keys = object.keys;
    // A lookup among 63 keys still scans. The first one among 64 hashes all 64, and later ones
    // hash only what was appended since.
    if (keys.size() < k_index_from) return object.index_of(key);
    while (indexed_ < keys.size()) {
      slots_.emplace(hash(keys[indexed_]), indexed_);
      ++indexed_;
    }
    // Different keys can share a hash, so every candidate is compared with the real key before it
    // counts as found.
    const auto [first, last] = slots_.equal_range(hash(key));
    for (auto it = first; it != last; ++it) {
      if (keys[it->second] == key) return static_cast<std::ptrdiff_t>(it->second);
    }
    return -1;
  }

 private:
  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // From a key's hash to its position in keys. Positions stay right when the vector grows, where
  // pointers to its strings would not.
  std::unordered_multimap<std::size_t, std::size_t> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace

[[noreturn]] void json_throw_invalid() { throw std::runtime_error("Invalid JSON"); }

void JsonReader::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

void JsonReader::expect(char c) {
  if (pos_ >= text_.size() || text_[pos_] != c) json_throw_invalid();
  ++pos_;
}

// Moves on only after four valid digits. The subtraction needs pos_ to be within the text, which
// holds because read_escape has matched a real 'u' before each call.
std::uint32_t JsonReader::hex4() {
  if (text_.size() - pos_ < 4) json_throw_invalid();
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = kvcore::hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
    if (h < 0) json_throw_invalid();
    // Most significant digit first: "00e9" builds 0, 0, 0xE, then 0xE9.
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  pos_ += 4;
  return v;
}

Json JsonReader::value(int depth) {
  Json out;
  read_value(out, depth);
  return out;
}

std::string JsonReader::string() {
  std::string out;
  read_string(out);
  return out;
}

void JsonReader::read_value(Json& out, int depth) {
  // The outermost value has depth 0 when the whole text is parsed. Checking before any recursion
  // bounds the stack by the limit and not by the length of the text.
  if (depth > k_max_depth) json_throw_invalid();
  skip_space();
  const char c = peek();
  if (c == '"') {
    out.kind = Json::k_string;
    read_string(out.text);
    return;
  }
  if (c == '[') {
    read_array(out, depth);
    return;
  }
  if (c == '{') {
    read_object(out, depth);
    return;
  }
  // Literals are matched as prefixes. In "nullx" the value ends after four bytes and parse_whole
  // then fails on the x.
  const std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("null")) {
    pos_ += 4;
    out.kind = Json::k_null;
    return;
  }
  if (rest.starts_with("false")) {
    pos_ += 5;
    out.kind = Json::k_bool;
    out.text = "false";
    return;
  }
  if (rest.starts_with("true")) {
    pos_ += 4;
    out.kind = Json::k_bool;
    out.text = "true";
    return;
  }
  read_number(out);
}

// The shared frame of arrays and objects: the opener, then items separated by "," up to the
// closer; a "," must be followed by an item, so a trailing comma fails.
template <class ReadItem>
void JsonReader::read_items(char closer, ReadItem read_item) {
  ++pos_;  // the opener
  skip_space();
  // Only here may a container be empty. Past this point an item must be read, so "[,1]" and "{,}"
  // fail.
  if (peek() == closer) {
    ++pos_;
    return;
  }
  for (;;) {
    skip_space();
    read_item();
    // The item's reader may stop right behind its value, and neither the comma test nor expect
    // skips space.
    skip_space();
    if (peek() != ',') break;
    ++pos_;
  }
  expect(closer);
}

void JsonReader::read_array(Json& out, int depth) {
  out.kind = Json::k_array;
  // Filled in place: the nested read touches only the new element's own lists, so the reference
  // stays valid while it runs.
  read_items(']', [&] { read_value(out.values.emplace_back(), depth + 1); });
}

void JsonReader::read_object(Json& out, int depth) {
  out.kind = Json::k_object;
  KeyIndex index;
  std::string key;
  read_items('}', [&] {
    if (peek() != '"') json_throw_invalid();
    key.clear();
    read_string(key);
    skip_space();
    expect(':');
    const std::ptrdiff_t existing = index.find(out, key);
    if (existing < 0) {
      // Key and value are appended as a pair, which keeps both lists parallel. The moved-from key
      // is cleared before the next member is read into it.
      out.keys.push_back(std::move(key));
      read_value(out.values.emplace_back(), depth + 1);
      return;
    }
    if (refuse_duplicates_) json_throw_invalid();
    // As Json::set: the first key's position, the last value.
    Json replacement;
    // The readers append to text, keys and values, so reading straight into the old element would
    // mix the two values.
    read_value(replacement, depth + 1);
    out.values[static_cast<std::size_t>(existing)] = std::move(replacement);
  });
}

// Checks the grammar and keeps the source bytes without converting them, so 1e400 or a
// thirty-digit number loses nothing.
void JsonReader::read_number(Json& out) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  // A leading zero ends the integer part: "01" stops after the 0, and the leftover 1 fails in the
  // caller.
  if (peek() == '0') {
    ++pos_;
  } else if (peek() >= '1' && peek() <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    json_throw_invalid();
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) json_throw_invalid();
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) json_throw_invalid();
    while (is_digit(peek())) ++pos_;
  }
  out.kind = Json::k_number;
  out.text.assign(text_.data() + start, pos_ - start);
}

// Appends to out without clearing it, so callers must pass an empty string.
void JsonReader::read_string(std::string& out) {
  expect('"');
  for (;;) {
    // Copy the run of plain bytes up to the next byte that needs a decision.
    const std::size_t run = pos_;
    // Stops at a quote, a backslash or a byte below 0x20. Other bytes pass unchecked, so the
    // result need not be valid UTF-8.
    pos_ += json_plain_prefix(text_.data() + pos_, text_.size() - pos_, false);
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) json_throw_invalid();
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') json_throw_invalid();  // a raw control byte
    ++pos_;
    read_escape(out);
  }
}

void JsonReader::read_escape(std::string& out) {
  // Parallel tables: 'n' at index 5 here yields the line feed at index 5 of k_bytes. A new entry
  // must go to the same place in both.
  static constexpr std::string_view k_short = "\"\\/bfnrt";
  static constexpr std::string_view k_bytes = "\"\\/\b\f\n\r\t";
  const char c = peek();
  ++pos_;
  const std::size_t k = k_short.find(c);  // a NUL (the end of the text) is never found
  if (k != std::string_view::npos) {
    out.push_back(k_bytes[k]);
    return;
  }
  if (c != 'u') json_throw_invalid();
  char16_t units[2];
  std::size_t count = 1;
  const std::uint32_t c1 = hex4();
  if (c1 >= 0xDC00 && c1 <= 0xDFFF) json_throw_invalid();  // a low surrogate alone
  units[0] = static_cast<char16_t>(c1);
  if (c1 >= 0xD800 && c1 <= 0xDBFF) {
    expect('\\');
    expect('u');
    const std::uint32_t c2 = hex4();
    if (c2 < 0xDC00 || c2 > 0xDFFF) json_throw_invalid();
    units[1] = static_cast<char16_t>(c2);
    count = 2;
  }
  // Only well-formed UTF-16 reaches the conversion, so it appends exactly the code point's bytes.
  out += kvcore::utf8_from_wide(std::u16string_view(units, count));
}

namespace {

Json parse_whole(std::string_view text, bool refuse_duplicates) {
  JsonReader reader(text, refuse_duplicates);
  Json v = reader.value(0);
  reader.skip_space();
  // Without this check "[] x" would pass as an empty array.
  if (!reader.at_end()) json_throw_invalid();
  return v;
}

}  // namespace

Json json_parse(std::string_view text) { return parse_whole(text, true); }

// Failure comes back as a null value, which a caller cannot tell from the text "null". Exceptions
// other than runtime errors still get out.
Json json_try_parse(std::string_view text) {
  try {
    return json_parse(text);
  } catch (const std::runtime_error&) {
    return Json();
  }
}

Json json_parse_bom(std::string_view text) {
  if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return parse_whole(text, false);
}

// out is assigned only after the whole text has parsed, so empty or malformed text leaves its old
// content in place.
bool json_parse_string(std::string_view text, Json& out) {
  if (text.empty()) return false;
  try {
    out = json_parse_bom(text);
  } catch (const std::runtime_error&) {
    return false;
  }
  return out.kind == Json::k_object;
}

// --- pointers ---

namespace {

// Decodes in one pass and never looks at its own output again, so "~01" becomes "~1" and not "/".
std::string unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) throw std::runtime_error("Invalid pointer escape");
    const char n = token[++i];
    if (n == '0') {
      out.push_back('~');
    } else if (n == '1') {
      out.push_back('/');
    } else {
      throw std::runtime_error("Invalid pointer escape");
    }
  }
  return out;
}

std::size_t array_index(const std::string& token) {
  if (token.empty() || (token[0] == '0' && token.size() > 1)) throw std::runtime_error("Invalid array pointer");
  std::uint64_t v = 0;
  for (const char c : token) {
    if (!is_digit(c)) throw std::runtime_error("Invalid array pointer");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap: at v = 1844674407370955161 a digit 5 still fits
    // and a 6 throws.
    if (v > (UINT64_MAX - digit) / 10) throw std::runtime_error("Invalid array pointer");
    v = v * 10 + digit;
  }
  return static_cast<std::size_t>(v);
}

// One walk for both the const and the mutable entry point.
template <class J>
J& pointer_walk(J& root, std::string_view pointer) {
  // An empty pointer never enters the loop and yields the root itself.
  J* current = &root;
  while (!pointer.empty()) {
    if (pointer[0] != '/') throw std::runtime_error("Invalid pointer");
    pointer.remove_prefix(1);
    const std::size_t cut = pointer.find('/');
    const std::string token = unescape_token(pointer.substr(0, cut));
    // The rest keeps its slash for the check at the top of the loop: "/arr/1/1" gives the token
    // "arr" and leaves "/1/1". For "/" the token is empty and names the member with the empty key.
    pointer = cut == std::string_view::npos ? std::string_view() : pointer.substr(cut);
    if (current->kind == Json::k_array) {
      const std::size_t i = array_index(token);
      if (i >= current->values.size()) throw JsonPointerRangeError();
      current = &current->values[i];
    } else if (current->kind == Json::k_object) {
      const std::ptrdiff_t i = current->index_of(token);
      if (i < 0) throw std::runtime_error("Missing JSON field");
      current = &current->values[static_cast<std::size_t>(i)];
    } else {
      throw std::runtime_error("Invalid pointer target");
    }
  }
  return *current;
}

}  // namespace

// The result refers into root, so it must not be used after root is gone or the list holding it
// has changed.
const Json& json_pointer_get(const Json& root, std::string_view pointer) { return pointer_walk(root, pointer); }
Json& json_pointer_get(Json& root, std::string_view pointer) { return pointer_walk(root, pointer); }

// The prefix is copied as it stands and must already be escaped, so results can be fed back in to
// build longer paths.
std::string json_pointer_escape(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out.push_back('/');
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kvobsimport
