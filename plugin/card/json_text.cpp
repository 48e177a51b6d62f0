/*
 * Builds and reads the small pieces of JSON text the plug-in needs without a full parser. Quoting
 * goes through json_quote, whether the result lands in a std::string or an OBS dstr, and names are
 * shortened before they are quoted. Lists of offsets travel as comma-joined decimals:
 * alt_list_text writes them and alt_list_parse reads them back, applying its filters only on
 * reading.
 */
#include "plugin/card/json_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvcard {

void json_quote(std::string* out, const char* text) {
  out->push_back('"');
  for (const char* p = text ? text : ""; *p; ++p) {
    // Compared as unsigned, since with a signed char the bytes of a UTF-8 character would be
    // negative and dropped as control bytes.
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
  // text[p] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back; a three-byte character cut at 2 ends up empty.
  std::size_t p = n;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return text.substr(0, p);
}

void dstr_json_quote_name(struct dstr* out, const char* name) {
  std::string copy(name ? name : "");
  // This cut may split a character, which does no harm: the next one goes back to a whole
  // character at or before byte 64.
  if (copy.size() > 255) copy.resize(255);
  if (copy.size() > 64) copy = utf8_shorten(copy, 64);
  dstr_json_quote(out, copy.c_str());
}

bool uuid_form_ok(const char* text) {
  // The length is checked first, so the loop below stays inside the text.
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
  // Both quotes and the colon belong to the pattern, so "on" does not match inside "icon", and a
  // space before the colon means not found.
  const std::string pattern = std::string("\"") + name + "\":";
  const char* at = std::strstr(json, pattern.c_str());
  if (!at) return fallback;
  return std::strtoll(at + pattern.size(), nullptr, 10);
}

std::vector<std::int64_t> alt_list_parse(const char* text, std::int64_t base_ns) {
  std::vector<std::int64_t> out;
  const char* p = text ? text : "";
  while (*p && out.size() < kAltListMax) {
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise end the list early.
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) break;
    p = end;
    if (*p == ',') ++p;
    // Skipped values take no place among the 8.
    if (v == base_ns || v == 1 || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(v);
  }
  return out;
}

void alt_list_read(obs_data_t* data, const char* key, std::int64_t base_ns, std::vector<std::int64_t>* out) {
  *out = alt_list_parse(data ? obs_data_get_string(data, key) : nullptr, base_ns);
}

std::string alt_list_text(const std::vector<std::int64_t>& values) {
  char buf[193];
  std::size_t used = 0;
  buf[0] = '\0';
  for (std::size_t i = 0; i < values.size() && i < kAltListMax; ++i) {
    const int n = std::snprintf(buf + used, sizeof buf - used, i ? ",%lld" : "%lld", static_cast<long long>(values[i]));
    if (n < 0 || used + static_cast<std::size_t>(n) >= sizeof buf) {
      buf[used] = '\0';  // a value that does not fit is left out whole
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  return buf;
}

void alt_list_write(obs_data_t* data, const char* key, const std::vector<std::int64_t>& values) {
  obs_data_set_string(data, key, alt_list_text(values).c_str());
}

void user_list_push(obs_data_array_t* array, const char* uuid, const std::vector<std::int64_t>& values) {
  if (values.empty()) return;
  obs_data_t* item = obs_data_create();
  obs_data_set_string(item, "uuid", uuid ? uuid : "");
  alt_list_write(item, "user_ns", values);
  obs_data_array_push_back(array, item);
  // The array holds its own reference, so the one from obs_data_create is dropped here.
  obs_data_release(item);
}

}  // namespace kvcard
