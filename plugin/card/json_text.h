#pragma once
// Small JSON text helpers of the plug-in's replies: strings appended to OBS's growable strings,
// numbers read straight out of JSON text, the UUID form and UTF-8-safe shortening.
#include <util/dstr.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvcard {

// Appends `text` (null: empty) as a JSON string: '"' and '\' get a backslash, bytes below 0x20 are dropped.
void dstr_json_quote(struct dstr* out, const char* text);
// A display name: at most 255 bytes, shortened to 64 without splitting a character.
void dstr_json_quote_name(struct dstr* out, const char* name);
// `text` cut to at most `n` bytes at a character boundary.
std::string utf8_shorten(const std::string& text, std::size_t n);
bool uuid_form_ok(const char* text);
// The decimal integer behind the first "name": in `json` (0 when no digits), else `fallback`.
std::int64_t json_text_int(const char* json, const char* name, std::int64_t fallback);

// The same quoting into a std::string.
void json_quote(std::string* out, const char* text);

}  // namespace kvcard
