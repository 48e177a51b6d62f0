#pragma once
// The record of what the LIVE Studio sound feature changed in OBS, and its text form: the file
// "livestudio-restore.txt" that lets a later start of OBS put the user's settings back after OBS
// ended while the feature was on.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvls {

inline constexpr char kRestoreHeader[] = "kv-livestudio 1";
inline constexpr char kRestoreFileName[] = "livestudio-restore.txt";

struct SavedSource {
  std::string uuid;
  std::int32_t monitoring = 0;
  bool operator==(const SavedSource&) const = default;
};

struct Restore {
  std::string profile;
  std::string collection;
  bool device_saved = false;
  std::string before_id, before_name;
  std::string set_id, set_name;
  bool vcam_by_us = false;
  std::vector<SavedSource> sources;
  std::vector<std::string> peers;
  bool operator==(const Restore&) const = default;
};

inline Restore ls_record_init() { return Restore{}; }

// A value as the file holds it: tab, line feed and carriage return turned into spaces.
std::string restore_flat(std::string_view value);

std::string restore_text(const Restore& record);
// Resets `record`, then fills it; false when `text` is not a valid restore file.
bool restore_parse(std::string_view text, Restore* record);

}  // namespace kvls
