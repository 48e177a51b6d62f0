#pragma once
// The text side of the dongle's commands and settings file, apart from the engine: reply shapes,
// the lax field lookup of a request line, what a dongle.set line asks for, and the reading of
// "dongle.txt" lines.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvdongle {

// Reply shapes. `dongle_json_escape` puts a backslash before `"` and `\`, drops bytes below 0x20
// and keeps every other byte.
std::string dongle_json_escape(std::string_view text);
std::string dongle_ok_reply(std::string_view extra);
std::string dongle_error_reply(std::string_view message);
inline constexpr char kDongleUnknownReply[] = "{\"t\":\"error\",\"why\":\"unknown dongle command\"}";
inline constexpr char kDongleNotHereReply[] = "{\"t\":\"error\",\"why\":\"no dongle source here\"}";

// The text of a string field (its value begins with a double quote; up to the next quote or the
// end, no escapes, cut to `max` bytes); false when the field is missing or not a string.
bool kvd_json_text(std::string_view line, std::string_view name, std::size_t max, std::string* out);
// The line's kind ("t", at most 31 bytes; empty when missing).
std::string kvd_command_kind(std::string_view line);

// What a dongle.set line asks for: the first field present decides.
struct KvdSetRequest {
  enum Field { flags, sel, range, buffer, offset, check } field = flags;
  std::string text;    // sel, range
  double value = 0;    // buffer, offset, check
  bool has_done = false;
  bool done = false;
  bool add_to_scene = false;
};
KvdSetRequest kvd_parse_set(std::string_view line);

// One device's settings as "dongle.txt" holds them (range: 0 auto, 1 full, 2 limited, by hand).
struct KvdSavedSettings {
  double offset_ms = 0;
  int buffer = 1;
  bool done = false;
  bool in_scene = false;
  int range = 0;
};
// Reads every line of the text for this id, whole however long; a later line wins where it has a
// value. Values out of bounds are ignored.
void kvd_settings_parse(std::string_view text, std::string_view id, KvdSavedSettings& out);
// The lines a save keeps of the old text: every line longer than 2 bytes (its line end counted)
// that is not this id's, in order, each ending in a line feed.
std::string kvd_settings_kept(std::string_view old_text, std::string_view id);

}  // namespace kvdongle
