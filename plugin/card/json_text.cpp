#include "plugin/card/json_text.h"

#include <cstdlib>
#include <cstring>

namespace kvcard {

void json_quote(std::string* out, const char* text) {
  out->push_back('"');
  for (const char* p = text ? text : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20) continue;
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(static_cast<char>(c));
  }
  out->push_back('"');
}

void dstr_json_quote(struct dstr* out, const char* text) {
  std::string quoted;
  json_quote(&quoted, text);
  dstr_ncat(out, quoted.data(), quoted.size());
}

std::string utf8_shorten(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t p = n;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return text.substr(0, p);
}

void dstr_json_quote_name(struct dstr* out, const char* name) {
  std::string copy(name ? name : "");
  if (copy.size() > 255) copy.resize(255);
  if (copy.size() > 64) copy = utf8_shorten(copy, 64);
  dstr_json_quote(out, copy.c_str());
}

bool uuid_form_ok(const char* text) {
  if (!text || std::strlen(text) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::int64_t json_text_int(const char* json, const char* name, std::int64_t fallback) {
  if (!json || !name || std::strlen(name) > 36) return fallback;
  const std::string pattern = std::string("\"") + name + "\":";
  const char* at = std::strstr(json, pattern.c_str());
  if (!at) return fallback;
  return std::strtoll(at + pattern.size(), nullptr, 10);
}

}  // namespace kvcard
