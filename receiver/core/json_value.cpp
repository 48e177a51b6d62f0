/*
 * Implements the Json value: finding and editing members, converting scalars, and building new
 * values. A scalar stays as text with a kind beside it, and an object is two parallel lists, keys
 * and values, which set and erase change together. Looking up a missing member yields one shared
 * null, so reads can be chained without checks, while the require methods throw.
 */
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "receiver/core/json.h"

namespace kvobsimport {

Json::Json(Json&& other) noexcept
    : kind(other.kind), text(std::move(other.text)), values(std::move(other.values)), keys(std::move(other.keys)) {
  // The language leaves a moved-from string valid but unspecified; clearing makes the source
  // reliably empty. Its kind stays as it was.
  other.text.clear();
  other.values.clear();
  other.keys.clear();
}

Json& Json::operator=(Json&& other) noexcept {
  // Without this test a self-move would clear the value's own text and lists.
  if (this != &other) {
    kind = other.kind;
    text = std::move(other.text);
    values = std::move(other.values);
    keys = std::move(other.keys);
    other.text.clear();
    other.values.clear();
    other.keys.clear();
  }
  return *this;
}

const Json& json_null() {
  static const Json null_value;
  return null_value;
}

// The position found holds for values as well. An array has values but no keys, so nothing is ever
// found in it.
std::ptrdiff_t Json::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const Json& Json::member(std::string_view key) const {
  const auto i = index_of(key);
  return i < 0 ? json_null() : values[static_cast<std::size_t>(i)];
}

bool Json::has(std::string_view key) const { return index_of(key) >= 0; }

const Json& Json::require(std::string_view key) const {
  const auto i = index_of(key);
  if (i < 0) throw std::runtime_error("Missing JSON field");
  return values[static_cast<std::size_t>(i)];
}

Json& Json::require(std::string_view key) {
  const auto i = index_of(key);
  if (i < 0) throw std::runtime_error("Missing JSON field");
  return values[static_cast<std::size_t>(i)];
}

// A missing member needs no test of its own: member returns the null value, which as_int refuses.
std::uint64_t Json::require_int(const char* key) const {
  std::uint64_t v = 0;
  if (!member(key).as_int(v)) throw std::runtime_error("Invalid number");
  return v;
}

// Replaces in place or appends. The returned reference points into values and may dangle after the
// next set or erase on this object.
Json& Json::set(std::string_view key, Json value) {
  const auto i = index_of(key);
  if (i >= 0) {
    Json& slot = values[static_cast<std::size_t>(i)];
    slot = std::move(value);
    return slot;
  }
  keys.emplace_back(key);
  values.push_back(std::move(value));
  return values.back();
}

void Json::erase(std::string_view key) {
  const auto i = index_of(key);
  if (i < 0) return;
  values.erase(values.begin() + i);
  keys.erase(keys.begin() + i);
}

std::string Json::as_string() const { return kind == k_string ? text : std::string(); }

// Reads the digits exactly, without a detour through double, and writes out only on success. A
// sign, a point or an exponent is refused, even in "-0" or "1.0".
bool Json::as_int(std::uint64_t& out) const {
  if (kind != k_number || text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// Judged by form and not by value: "1.0" is no integer here, while "-5" is one although as_int
// refuses it.
bool Json::is_integer() const {
  return kind == k_number && text.find_first_of(".eE") == std::string::npos;
}

std::int64_t Json::as_rounded_int() const {
  if (kind == k_bool) return text == "true" ? 1 : 0;
  if (kind != k_number) return 0;
  // from_chars rather than strtod: the result must not depend on the process locale, which a host
  // program (OBS) may have set to one with a decimal comma. The leading blanks and "+" that the C
  // conversion would accept are skipped the same way.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  // from_chars accepts no "+", so one is skipped, but not in front of a "-": "+-5" must stay
  // unreadable and give 0.
  if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-') ++p;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(p, end, d, std::chars_format::general);
  // No number at the front ("abc") or one out of range ("1e400") gives 0. Trailing text is
  // ignored, so "12abc" gives 12.
  if (ptr == p || ec != std::errc()) return 0;
  if (!std::isfinite(d)) return 0;
  const double r = std::round(d);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return 0;
  return static_cast<std::int64_t>(r);
}

bool Json::as_bool() const {
  switch (kind) {
    case k_bool:
      return text == "true";
    case k_number:
      // Looks for a nonzero digit before the exponent instead of converting: "0e7" is false
      // despite its 7, and "1e-9" is true.
      for (const char c : text) {
        if (c == 'e' || c == 'E') return false;
        if (c >= '1' && c <= '9') return true;
      }
      return false;
    case k_string:
      return !text.empty();
    case k_array:
    case k_object:
      return !values.empty();
    default:
      return false;
  }
}

namespace {

Json scalar(std::uint32_t kind, std::string text) {
  Json v;
  v.kind = kind;
  v.text = std::move(text);
  return v;
}

}  // namespace

Json json_make_string(std::string bytes) { return scalar(Json::k_string, std::move(bytes)); }
Json json_make_bool(bool value) { return scalar(Json::k_bool, value ? "true" : "false"); }
Json json_make_number(std::string number_text) { return scalar(Json::k_number, std::move(number_text)); }

Json json_make_number_u64(std::uint64_t value) {
  // The largest value has 20 digits, so to_chars cannot run out of room and its error code need
  // not be read.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return json_make_number(std::string(buf, res.ptr));
}

Json json_make_object() {
  Json v;
  v.kind = Json::k_object;
  return v;
}

Json json_make_message(std::string_view kind, std::string_view id) {
  Json v = json_make_object();
  v.set("t", json_make_string(std::string(kind)));
  if (!id.empty()) v.set("id", json_make_string(std::string(id)));
  return v;
}

}  // namespace kvobsimport
