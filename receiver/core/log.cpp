#include "receiver/core/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kvlog {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

// The code point of the UTF-8 sequence at text[i] and its length, or length 0 when the bytes are not
// a well-formed sequence.
std::size_t utf8_at(std::string_view text, std::size_t i, std::uint32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  std::size_t n = 0;
  std::uint32_t v = 0, min = 0;
  if (lead < 0x80) { *cp = lead; return 1; }
  if (lead >= 0xC2 && lead <= 0xDF) { n = 2; v = lead & 0x1F; min = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { n = 3; v = lead & 0x0F; min = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { n = 4; v = lead & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

// The last guard for every line: a terminal escape never reaches the output, whatever an argument
// held. Line feeds and tabs of the program's own formats stay.
void neutralise_escapes(std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(line, i, &cp);
    if (n != 0 && cp != '\n' && cp != '\t' && is_control(cp)) {
      line.replace(i, n, "?");
      i += 1;
    } else {
      i += n == 0 ? 1 : n;
    }
  }
}

void emit(bool is_error, const char* format, va_list args) {
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
  }
  neutralise_escapes(text);
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (sink()) {
    sink()(is_error, text);
    return;
  }
  std::FILE* stream = is_error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string text(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  for (std::size_t i = 0; i < outside.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_at(outside, i, &cp);
    if (n == 0 || is_control(cp)) {
      out.push_back('?');
      i += n == 0 ? 1 : n;
    } else {
      out.append(outside.substr(i, n));
      i += n;
    }
  }
  return out;
}

void out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(false, format, args);
  va_end(args);
}

void err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(true, format, args);
  va_end(args);
}

void set_sink(Sink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace kvlog
