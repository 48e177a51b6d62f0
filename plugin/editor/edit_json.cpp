/*
 * Parses JSON text into an EditJson tree, checks texts and keys, and appends JSON to strings.
 * json_read_whole starts a cursor that json_read_value and its helpers move forward, recursing for
 * objects and arrays; a false from any of them fails the whole parse, and the output is then only
 * partly filled. Numbers stay as their source text until json_whole_number converts them. The
 * append functions build output piece by piece and leave brackets and the commas between array
 * items to the caller.
 */
#include "plugin/editor/edit_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "receiver/core/text.h"

namespace kvedit {
namespace {

bool at_end(const JsonCursor& c) { return c.pos >= c.text.size(); }
// Callers test at_end first, because indexing a string_view past its end is undefined.
char peek(const JsonCursor& c) { return c.text[c.pos]; }

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool read_hex4(JsonCursor& c, std::uint32_t& out) {
  // The cursor never passes the end of the text, so this subtraction cannot wrap.
  if (c.text.size() - c.pos < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(c.text[c.pos + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(v);
  }
  c.pos += 4;
  return true;
}

// Well-formed UTF-8 without C1 controls or line separators; each ASCII byte must also pass ascii_ok.
template <typename AsciiOk>
bool utf8_walk(std::string_view text, AsciiOk ascii_ok) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = kvcore::utf8_char_at(text, i, &cp);
    // A length of 0 marks a malformed sequence; going on would also loop forever, as i would not
    // move.
    if (n == 0) return false;
    if (cp < 0x80 ? !ascii_ok(static_cast<unsigned char>(cp)) : kvcore::is_control_char(cp)) return false;
    i += n;
  }
  return true;
}

bool read_literal(JsonCursor& c, std::string_view word) {
  // substr stops at the end of the text, so a cut-off word simply compares unequal. What follows
  // is left to the caller: in "nullx" the x fails where a comma, a bracket or the end is due.
  if (c.text.substr(c.pos, word.size()) != word) return false;
  c.pos += word.size();
  return true;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool read_number(JsonCursor& c, std::string& out) {
  const std::size_t start = c.pos;
  if (!at_end(c) && peek(c) == '-') ++c.pos;
  if (at_end(c)) return false;
  // A leading zero stands alone: "012" yields "0", and the caller then stumbles over the "12".
  if (peek(c) == '0') {
    ++c.pos;
  } else if (peek(c) >= '1' && peek(c) <= '9') {
    while (!at_end(c) && is_digit(peek(c))) ++c.pos;
  } else {
    return false;
  }
  if (!at_end(c) && peek(c) == '.') {
    ++c.pos;
    // A point or an exponent needs at least one digit after it, so "1." and "1e+" fail.
    if (!json_read_digits(c)) return false;
  }
  if (!at_end(c) && (peek(c) == 'e' || peek(c) == 'E')) {
    ++c.pos;
    if (!at_end(c) && (peek(c) == '+' || peek(c) == '-')) ++c.pos;
    if (!json_read_digits(c)) return false;
  }
  out.assign(c.text.substr(start, c.pos - start));
  return true;
}

}  // namespace

// The pointer leads into `members` and goes stale when that vector grows or the value is
// destroyed.
const EditJson* EditJson::find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

void json_skip_space(JsonCursor& c) {
  while (!at_end(c)) {
    const char ch = peek(c);
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return;
    ++c.pos;
  }
}

bool json_read_digits(JsonCursor& c) {
  const std::size_t start = c.pos;
  while (!at_end(c) && is_digit(peek(c))) ++c.pos;
  return c.pos > start;
}

bool json_read_string(JsonCursor& c, std::string& out) {
  out.clear();
  if (at_end(c) || peek(c) != '"') return false;
  ++c.pos;
  // Room for the whole string at once: decoding never lengthens it, and a buffer that grew would
  // free its earlier copies unwiped (a pasted link is private).
  std::size_t end = c.pos;
  while (end < c.text.size() && c.text[end] != '"') end += c.text[end] == '\\' ? 2 : 1;
  // The scan above steps over a backslash and the byte after it together, so an escaped quote does
  // not end it. A backslash as the very last byte takes `end` one past the text, hence the min.
  out.reserve(std::min(end, c.text.size()) - c.pos);
  while (true) {
    if (at_end(c)) return false;
    const auto b = static_cast<unsigned char>(c.text[c.pos++]);
    if (b == '"') break;
    if (b < 0x20) return false;
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      continue;
    }
    if (at_end(c)) return false;
    const char e = c.text[c.pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '/': out.push_back('/'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(c, cp)) return false;
        // A low surrogate may only follow a high one, so on its own it is an error.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (c.text.substr(c.pos, 2) != "\\u") return false;
          c.pos += 2;
          if (!read_hex4(c, low) || low < 0xDC00 || low > 0xDFFF) return false;
          // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
          // = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        kvcore::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return json_text_ok(out);
}

bool json_read_value(JsonCursor& c, int depth, EditJson& out) {
  // The outermost value has depth 0. The limit bounds the recursion, so deeply nested input cannot
  // exhaust the stack.
  if (depth > kJsonMaxDepth) return false;
  out = EditJson{};
  json_skip_space(c);
  if (at_end(c)) return false;
  const char ch = peek(c);
  if (ch == '"') {
    out.kind = EditJson::Kind::string;
    return json_read_string(c, out.text);
  }
  if (ch == '{' || ch == '[') {
    const bool object = ch == '{';
    const char close = object ? '}' : ']';
    out.kind = object ? EditJson::Kind::object : EditJson::Kind::array;
    ++c.pos;
    json_skip_space(c);
    if (at_end(c)) return false;
    // An empty container is settled here because the loop below demands a value on each pass. That
    // is also why "[1,]" fails: after the comma a value is due and a bracket comes.
    if (peek(c) == close) {
      ++c.pos;
      return true;
    }
    while (true) {
      EditJson value;
      std::string key;
      if (object) {
        json_skip_space(c);
        if (!json_read_string(c, key)) return false;
        if (out.find(key)) return false;
        json_skip_space(c);
        if (at_end(c) || peek(c) != ':') return false;
        ++c.pos;
      }
      if (!json_read_value(c, depth + 1, value)) return false;
      if (object) {
        out.members.push_back(EditJsonMember{std::move(key), std::move(value)});
      } else {
        out.items.push_back(std::move(value));
      }
      json_skip_space(c);
      if (at_end(c)) return false;
      const char next = c.text[c.pos++];
      if (next == close) return true;
      if (next != ',') return false;
    }
  }
  // Nothing is set for null: the defaults of the fresh EditJson stand for it, as the default flag
  // does for false.
  if (read_literal(c, "null")) return true;
  if (read_literal(c, "true")) {
    out.kind = EditJson::Kind::boolean;
    out.flag = true;
    return true;
  }
  if (read_literal(c, "false")) {
    out.kind = EditJson::Kind::boolean;
    return true;
  }
  // Whatever is left must be a number; a stray letter or bracket fails in read_number.
  out.kind = EditJson::Kind::number;
  return read_number(c, out.text);
}

bool json_read_whole(std::string_view text, EditJson& out) {
  JsonCursor c{text, 0};
  if (!json_read_value(c, 0, out)) return false;
  json_skip_space(c);
  // Anything but white space after the value makes the whole text invalid.
  return at_end(c);
}

// Rejects unknown keys only. Missing keys and wrong kinds pass, so callers still check each field
// they use.
bool json_keys_allowed(const EditJson& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return false;
  for (const auto& [key, v] : value.members) {
    bool known = false;
    for (std::string_view n : names) known = known || key == n;
    if (!known) return false;
  }
  return true;
}

std::uint64_t json_whole_number(const EditJson& value) {
  // Fifteen digits at most keep the sum far from overflow and below 2^53, where a double is still
  // exact. A sign, point or exponent is no digit, so "-1", "1.0" and "1e3" all give kJsonNotWhole.
  if (value.kind != EditJson::Kind::number || value.text.empty() || value.text.size() > 15) return kJsonNotWhole;
  std::uint64_t n = 0;
  for (char ch : value.text) {
    if (!is_digit(ch)) return kJsonNotWhole;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

bool json_text_ok(std::string_view text) {
  return utf8_walk(text, [](unsigned char) { return true; });
}

bool clean_text(std::string_view text, bool allow_line_breaks) {
  return utf8_walk(text, [allow_line_breaks](unsigned char b) {
    if (b >= 0x20 && b <= 0x7E) return true;
    // The flag admits tab as well as line feed and carriage return; 0x7F is refused either way.
    return allow_line_breaks && (b == 0x09 || b == 0x0A || b == 0x0D);
  });
}

// Capital hex digits are refused, so one identifier has one spelling and can be compared as plain
// text.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char ch = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (ch != '-') return false;
    } else if (!is_digit(ch) && !(ch >= 'a' && ch <= 'f')) {
      return false;
    }
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // The text is longer than `max`, so text[max] exists. With "aé" (3 bytes) and a max of 2, byte 2
  // continues the é, so the cut moves back to 1 and leaves "a".
  std::size_t end = max;
  // Step back over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void json_append_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void json_append_key(std::string& out, std::string_view name) {
  // The last character decides on the comma: none at the start or just after an opening bracket,
  // one after a finished value. The name is written without escaping, so it must not need any.
  if (!out.empty() && out.back() != '{' && out.back() != '[') out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

void json_append_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

void json_append_real(std::string& out, double value) {
  // JSON has no form for infinity or NaN, so they are written as 0.
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  char buffer[32];
  // Gives the shortest text that reads back as the same double, whatever the locale; it needs at
  // most 24 characters, so the buffer suffices.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}

}  // namespace kvedit
