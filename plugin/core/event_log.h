#pragma once
// The plug-in's numbered event log: every event line goes to OBS's log as "[korvanel] #N message"
// and the latest 720 of them stay in memory with their local time of day, so that a report can
// carry them without the user digging for files.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

inline constexpr std::size_t kEventRingLines = 720;
inline constexpr std::size_t kEventMessageMax = 511;  // longer messages are cut
inline constexpr std::size_t kEventLineMax = 559;     // "hh:mm:ss " and the message

// printf-style; called from any thread. Writes at OBS's info level.
void plugin_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style formatting into a text of any length (empty when the format fails).
std::string vformat_text(const char* format, va_list args);
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a message already formatted (cut at kEventMessageMax bytes).
void event_log_write(std::string_view message);

// The ring's lines, oldest first (each "hh:mm:ss message").
std::vector<std::string> event_ring_lines();
// Appends every ring line, oldest first, each followed by a line feed (under the ring's lock).
void event_ring_append(std::string& out);
// The number the latest line took (0 before the first).
std::uint32_t event_log_last_number();

}  // namespace kvplugin
