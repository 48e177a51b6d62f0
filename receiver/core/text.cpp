/*
 * Converts text between UTF-8 and UTF-16, trims, clips and lower-cases it, and turns clock
 * readings into Unix times and date texts. The conversions rest on two loops, to_utf8 and
 * to_utf16, whose strict flag decides whether malformed input stops the work or becomes U+FFFD;
 * the public functions differ in that flag and in how they report a refusal. Validation and
 * single-character reading use the same decoder, so they agree on what is well formed. Dates go
 * from a count of seconds through civil_from_unix to the formatting functions.
 */
#include "receiver/core/text.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/unicode.h"

namespace kvcore {
namespace {

// Lets a std::system_error carry a platform error number and fetch its text from the platform
// layer when asked.
class SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override { return kvos::error_text(static_cast<kvos::ErrorCode>(code)); }
};

constexpr char32_t k_replacement = 0xFFFD;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one UTF-8 sequence at text[i]. On success returns true, sets cp and moves i past it. On a
// malformed sequence returns false and moves i past its longest valid beginning (at least one
// byte), so that each malformed piece is replaced by exactly one U+FFFD.
bool decode_utf8(std::string_view text, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int need;
  // Allowed range of the second byte only. Some lead bytes narrow it below; later bytes always use
  // 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;   // below U+0800 would be an overlong form
    if (b0 == 0xED) hi = 0x9F;   // D800..DFFF are surrogates, not characters
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;   // below U+10000 would be overlong
    if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    // 80 to C1 and F5 to FF cannot begin a sequence, so just this byte is given up.
    ++i;
    return false;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= text.size()) {
      // The text ends inside a sequence: a final E2 82 counts as one malformed piece, not two.
      i = j;
      return false;
    }
    const auto b = static_cast<unsigned char>(text[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, as it may begin the next character: E2 41 yields one
      // failure and then the letter A.
      i = j;
      return false;
    }
    // Each continuation byte adds six bits. E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return true;
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Splits the remaining 20 bits in two halves. U+1F600 leaves 0xF600, which gives D83D and
    // DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 to UTF-8; returns false at the first unpaired surrogate when strict.
bool to_utf8(std::u16string_view text, bool strict, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    char32_t cp = u;
    // A high surrogate at the very end has no partner to read, hence the bounds test before text[i
    // + 1].
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (is_high(u) || is_low(u)) {
      // out keeps what was converted so far, so a caller must not use it after a false result.
      if (strict) return false;
      cp = k_replacement;
    }
    append_utf8(out, cp);
  }
  return true;
}

bool to_utf16(std::string_view text, bool strict, std::u16string& out) {
  out.clear();
  // Enough for the whole result: four bytes become at most two units, and shorter or malformed
  // pieces become one.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    // Moves i forward on failure too, which is what ends this loop on malformed input.
    if (!decode_utf8(text, i, cp)) {
      if (strict) return false;
      cp = k_replacement;
    }
    append_utf16(out, cp);
  }
  return true;
}

bool is_space_tab(char c) { return c == ' ' || c == '\t'; }
bool is_trailing_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_any_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Days since 1970-01-01 to a civil date (proleptic Gregorian), eras of 400 years starting 1 March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of its counting year.
  z += 719468;
  // Rounds the era down for negative days as well; plain division would round towards zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them span 153 days. For 1970-01-01 the day of the
  // year is 306, so mp is 10, d is 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the March before, so the calendar
  // year is one higher.
  if (m <= 2) ++y;
}

}  // namespace

// Does not test for surrogates or values above 0x10FFFF; callers must pass a valid code point.
// to_utf8 replaces unpaired surrogates before it calls this.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Error categories are compared by address, so all callers must get this one object.
const std::error_category& system_category() {
  static SystemCategory category;
  return category;
}

std::system_error no_mapping_error() {
  return std::system_error(static_cast<int>(kvos::err::no_unicode_translation), system_category());
}

std::string utf8_from_wide(std::u16string_view text) {
  std::string out;
  to_utf8(text, false, out);
  return out;
}

std::string utf8_from_wide_b(std::u16string_view text) {
  std::string out;
  // Empty input gives the same empty result, so a caller who must tell the two apart has to test
  // the input.
  if (!to_utf8(text, true, out)) return {};
  return out;
}

std::string utf8_text_from_wide(std::u16string_view text) {
  std::string out;
  if (!to_utf8(text, true, out)) throw no_mapping_error();
  return out;
}

std::u16string wide_from_utf8(std::string_view text) {
  std::u16string out;
  to_utf16(text, false, out);
  return out;
}

std::u16string wide_path_from_utf8(std::string_view text) {
  std::u16string out;
  if (!to_utf16(text, true, out)) throw no_mapping_error();
  return out;
}

std::size_t utf8_char_at(std::string_view text, std::size_t i, char32_t* cp) {
  std::size_t j = i;
  char32_t c = 0;
  // On failure *cp is left untouched.
  if (!decode_utf8(text, j, c)) return 0;
  *cp = c;
  return j - i;
}

bool is_control_char(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (!decode_utf8(text, i, cp)) return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  // Text made only of blanks brings e down to 0, the second loop then does not run, and the result
  // is empty.
  std::size_t b = 0, e = text.size();
  while (e > 0 && is_trailing_ws(text[e - 1])) --e;
  while (b < e && is_space_tab(text[b])) ++b;
  return std::string(text.substr(b, e - b));
}

std::string trim_all_space(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_any_space(text[b])) ++b;
  while (e > b && is_any_space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string clip_utf8(std::string_view text, std::size_t n) {
  // Past this point text[n] exists, so the loop below may read it. Clipping "a" plus a euro sign
  // (61 E2 82 AC) to 2 bytes finds a continuation byte at 2, steps back to the lead byte at 1 and
  // returns "a".
  if (text.size() <= n) return std::string(text);
  while (n > 0 && is_cont(static_cast<unsigned char>(text[n]))) --n;
  return std::string(text.substr(0, n));
}

// Trimming first keeps leading blanks from using up the n bytes. The cut itself can leave a blank
// at the end.
std::string trim_clip_utf8(std::string_view text, std::size_t n) { return clip_utf8(trim(text), n); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays well formed.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::u16string ascii_lower_wide(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return out;
}

std::string lower_copy(std::string_view text) { return ascii_lower(text); }

std::string locale_lower(std::string_view text) {
  if (text.empty()) return {};
  // Strict conversion leaves no unpaired surrogate in wide, so the branch for pairs below meets
  // every surrogate.
  const std::u16string wide = wide_path_from_utf8(text);
  // The mapping keeps the text's length in UTF-16 units, as the system's in-place mapping does: a
  // character whose lower case would need another number of units stays as it is.
  std::u16string mapped;
  mapped.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (is_high(u) && i + 1 < wide.size() && is_low(wide[i + 1])) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      const char32_t lower = kvos::unicode_lower(cp);
      // A lower case below U+10000 would take one unit instead of two, so the original is kept.
      append_utf16(mapped, lower >= 0x10000 && lower <= 0x10FFFF ? lower : cp);
      ++i;
      continue;
    }
    const char32_t lower = kvos::unicode_lower(u);
    // The lower case must fit one unit and must not be a surrogate, which would make the final
    // strict conversion throw.
    const bool fits = lower < 0x10000 && !(lower >= 0xD800 && lower <= 0xDFFF);
    mapped.push_back(fits ? static_cast<char16_t>(lower) : u);
  }
  return utf8_text_from_wide(mapped);
}

void slash_to_backslash(std::u16string& text) {
  for (char16_t& c : text)
    if (c == u'/') c = u'\\';
}

bool starts_with(std::string_view a, std::string_view b) { return a.size() >= b.size() && a.substr(0, b.size()) == b; }

std::uint64_t mono_ns() {
  // The frequency never changes while the machine runs; one thread-safe lookup serves every call.
  static const double frequency = static_cast<double>(kvos::perf_frequency());
  // Working in double avoids the integer overflow that counter times 1e9 would soon reach.
  return static_cast<std::uint64_t>(static_cast<double>(kvos::perf_counter()) * 1e9 / frequency);
}

std::int64_t mono_us() {
  static const std::uint64_t frequency = kvos::perf_frequency();
  const std::uint64_t c = kvos::perf_counter();
  // Whole seconds and the remainder are scaled apart so that the full counter is never multiplied
  // by a million. At 10 MHz, 25000003 ticks give 500000 from the remainder plus 2000000, so
  // 2500000.
  return static_cast<std::int64_t>((c % frequency) * 1000000ull / frequency + (c / frequency) * 1000000ull);
}

// The system time counts 100 ns steps from 1601; the subtracted number is the seconds from then to
// 1970.
std::int64_t unix_seconds() { return kvos::system_time_100ns() / 10000000ll - 11644473600ll; }

std::int64_t unix_millis() { return (kvos::system_time_100ns() - 116444736000000000ll) / 10000ll; }

std::int64_t seconds_left(std::uint64_t now_ns, std::uint64_t deadline_ns) {
  // Must precede the subtraction, which is unsigned and would wrap for a past deadline.
  if (deadline_ns == 0 || now_ns >= deadline_ns) return 0;
  // The added amount rounds up: 1 ns left still reports 1 second.
  return static_cast<std::int64_t>((deadline_ns - now_ns + 999999999ull) / 1000000000ull);
}

CivilTime civil_from_unix(std::int64_t unix_s) {
  std::int64_t days = unix_s / 86400;
  std::int64_t rem = unix_s % 86400;
  // Division rounds towards zero, so instants before 1970 need a step back: -1 becomes day -1 with
  // 86399 seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime t{};
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>(rem / 60 % 60);
  t.second = static_cast<unsigned>(rem % 60);
  return t;
}

void iso_time_utc(std::int64_t unix_ms, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  if (unix_ms < 0) {
    std::snprintf(buffer, size, "?");
    return;
  }
  const CivilTime t = civil_from_unix(unix_ms / 1000);
  // The full text needs 21 bytes with its terminator for a four-digit year; a smaller buffer gets
  // a cut but terminated text.
  std::snprintf(buffer, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(t.year),
                static_cast<long long>(t.month), static_cast<long long>(t.day), static_cast<long long>(t.hour),
                static_cast<long long>(t.minute), static_cast<long long>(t.second));
}

std::string time_stamp_text(bool compact) {
  // The clock is read once, so date and time belong to the same instant even at midnight.
  const CivilTime t = civil_from_unix(unix_seconds());
  char buf[32];
  std::snprintf(buf, sizeof buf, compact ? "%04lld%02u%02u-%02u%02u%02u" : "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace kvcore
