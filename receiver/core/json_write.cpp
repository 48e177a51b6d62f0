/*
 * Writes JSON text, either from a whole Json tree or from a single string. String content passes
 * through one escaping loop, append_escaped, and the escapers differ mainly in what they ask it to
 * do with control bytes and DEL. The tree writer calls itself for nested values and appends to the
 * string it was given, so a caller can build a larger text around a value.
 */
#include "receiver/core/json.h"
#include "receiver/core/json_scan.h"
#include "receiver/core/text.h"

namespace kvobsimport {
namespace {

constexpr char k_hex[] = "0123456789abcdef";

// What an escaper does with a byte below 0x20.
enum class Controls { u4, drop, space };

// The one escaping loop behind every byte escaper: runs of bytes that need nothing are appended
// whole; a quotation mark or backslash gets a backslash; a control byte is handled as asked; with
// drop_del, DEL is dropped too.
void append_escaped(std::string& out, std::string_view text, Controls controls, bool drop_del) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The scan returns how many bytes can be copied unchanged, so i lands on a byte that needs a
    // decision or on the end of the text.
    i += json_plain_prefix(text.data() + i, text.size() - i, drop_del);
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    // The next run starts after this byte, so the byte itself reaches the output only through the
    // branches below; a dropped byte writes nothing there.
    run = i + 1;
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == 0x7F) {
      // dropped
    } else if (controls == Controls::u4) {
      const char esc[6] = {'\\', 'u', '0', '0', k_hex[b >> 4], k_hex[b & 0x0F]};
      out.append(esc, sizeof esc);
    } else if (controls == Controls::space) {
      out.push_back(' ');
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escaped(std::string_view text, Controls controls, bool drop_del) {
  std::string out;
  append_escaped(out, text, controls, drop_del);
  return out;
}

void dump_value(const Json& v, std::string& out) {
  switch (v.kind) {
    case Json::k_bool:
    case Json::k_number:
      // Numbers are written as stored, so 1E+02 or 1.50 keep their spelling.
      out += v.text;
      return;
    case Json::k_string:
      json_append_quoted(out, v.text);
      return;
    case Json::k_array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.values.size(); ++i) {
        if (i) out.push_back(',');
        dump_value(v.values[i], out);
      }
      out.push_back(']');
      return;
    case Json::k_object:
      out.push_back('{');
      for (std::size_t i = 0; i < v.values.size(); ++i) {
        if (i) out.push_back(',');
        // A value without a matching key is still written, under an empty name, so the output
        // stays well formed when keys is shorter than values.
        json_append_quoted(out, i < v.keys.size() ? std::string_view(v.keys[i]) : std::string_view());
        out.push_back(':');
        dump_value(v.values[i], out);
      }
      out.push_back('}');
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

void Json::dump(std::string& out) const { dump_value(*this, out); }

std::string Json::to_string() const {
  std::string out;
  dump(out);
  return out;
}

void json_append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, Controls::u4, false);
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  json_append_quoted(out, text);
  return out;
}

std::string json_escape_u4(std::string_view text) { return escaped(text, Controls::u4, false); }
std::string json_escape_drop_controls(std::string_view text) { return escaped(text, Controls::drop, false); }
std::string json_escape_space_controls(std::string_view text) { return escaped(text, Controls::space, false); }

std::string json_escape_wide_drop_controls(std::u16string_view text) {
  if (text.empty()) return {};
  return escaped(kvcore::utf8_from_wide(text), Controls::drop, true);
}

std::string json_error_reply(int& status_out, int status_code, std::string_view message) {
  status_out = status_code;
  std::string out = "{\"error\":\"";
  append_escaped(out, message, Controls::u4, false);
  out += "\"}";
  return out;
}

}  // namespace kvobsimport
