#pragma once
// Small JSON text helpers of the plug-in's replies: strings appended to OBS's growable strings,
// numbers read straight out of JSON text, the UUID form and UTF-8-safe shortening.
#include <obs-data.h>
#include <util/dstr.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A mic's other offsets, kept as decimals joined by ",": at most 8, none equal to `base_ns`, to 1
// or to one listed before; reading stops at the first text that is no number.
inline constexpr std::size_t kAltListMax = 8;
std::vector<std::int64_t> alt_list_parse(const char* text, std::int64_t base_ns);
void alt_list_read(obs_data_t* data, const char* key, std::int64_t base_ns, std::vector<std::int64_t>* out);
// The first 8 values as "%lld" joined by "," (at most 192 characters; "" for none) under `key`.
std::string alt_list_text(const std::vector<std::int64_t>& values);
void alt_list_write(obs_data_t* data, const char* key, const std::vector<std::int64_t>& values);
// Appends {"uuid":uuid,"user_ns":"n,n"} to `array` when `values` holds any.
void user_list_push(obs_data_array_t* array, const char* uuid, const std::vector<std::int64_t>& values);

// The same quoting into a std::string.
void json_quote(std::string* out, const char* text);

}  // namespace kvcard
