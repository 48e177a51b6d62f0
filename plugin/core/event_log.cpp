#include "plugin/core/event_log.h"

#include <util/base.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/local_time.h"
#include "plugin/core/plugin_log.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

struct EventRing {
  std::mutex lock;
  std::array<std::string, kEventRingLines> lines;
  std::size_t start = 0;  // oldest
  std::size_t count = 0;
};

EventRing& ring() {
  static EventRing* r = new EventRing;  // threads may still log while the process ends
  return *r;
}

std::atomic<std::uint32_t> sequence{0};

}  // namespace

void event_log_write(std::string_view message) {
  const std::string text = kvcore::clip_utf8(message, kEventMessageMax);
  const std::int64_t now = kvcore::unix_seconds();
  const kvcore::CivilTime t = kvcore::civil_from_unix(now + kvos::local_utc_offset_s(now));
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u ", t.hour, t.minute, t.second);
  std::string line = stamp;
  line += kvcore::clip_utf8(text, kEventLineMax - line.size());

  // The number is taken with the ring slot, so the ring's order is the numbers' order.
  long number = 0;
  {
    EventRing& r = ring();
    std::lock_guard<std::mutex> hold(r.lock);
    number = static_cast<long>(sequence.fetch_add(1) + 1);
    if (r.count == kEventRingLines) {
      r.start = (r.start + 1) % kEventRingLines;
      --r.count;
    }
    r.lines[(r.start + r.count) % kEventRingLines] = std::move(line);
    ++r.count;
  }
  blog(LOG_INFO, "%s#%ld %s", kLogPrefix, number, text.c_str());
}

std::string vformat_text(const char* format, va_list args) {
  char small[kEventMessageMax + 2];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  std::string out;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, again);
    out.pop_back();
  }
  va_end(again);
  return out;
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat_text(format, args);
  va_end(args);
  return out;
}

void plugin_log(const char* format, ...) {
  // Formatted whole first, so that the cut never leaves half of a UTF-8 character.
  va_list args;
  va_start(args, format);
  const std::string message = vformat_text(format, args);
  va_end(args);
  event_log_write(message);
}

std::vector<std::string> event_ring_lines() {
  EventRing& r = ring();
  std::lock_guard<std::mutex> hold(r.lock);
  std::vector<std::string> out;
  out.reserve(r.count);
  for (std::size_t i = 0; i < r.count; ++i) out.push_back(r.lines[(r.start + i) % kEventRingLines]);
  return out;
}

void event_ring_append(std::string& out) {
  EventRing& r = ring();
  std::lock_guard<std::mutex> hold(r.lock);
  for (std::size_t i = 0; i < r.count; ++i) {
    out += r.lines[(r.start + i) % kEventRingLines];
    out += '\n';
  }
}

std::uint32_t event_log_last_number() { return sequence.load(); }

}  // namespace kvplugin
