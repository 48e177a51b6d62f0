#include "receiver/core/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "receiver/core/text.h"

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


// The last guard for every line: a terminal escape never reaches the output, whatever an argument
// held. Line feeds and tabs of the program's own formats stay.
void neutralise_escapes(std::string& line) {
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp = 0;
    const std::size_t n = kvcore::utf8_char_at(line, i, &cp);
    if (n != 0 && cp != '\n' && cp != '\t' && kvcore::is_control_char(cp)) {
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
    char32_t cp = 0;
    const std::size_t n = kvcore::utf8_char_at(outside, i, &cp);
    if (n == 0 || kvcore::is_control_char(cp)) {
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
