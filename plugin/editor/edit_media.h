#pragma once
// The edit media folder: pictures the gaming PC uploads for image sources, stored under the
// SHA-256 of their bytes (the receiver's relay carries no uploads yet, so nothing of ours fills
// it today). The plug-in only reads the folder and tidies
// it: pictures that no scene collection, checkpoint or live source names any more go after a
// while, and upload temp files that were left behind go after an hour. It never creates it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/edit_media_name.h"

namespace kvedit {

inline constexpr std::int64_t kMediaTempAgeS = 3600;
inline constexpr std::int64_t kMediaPictureAgeS = 2'592'000;  // 30 days
inline constexpr std::int64_t kMediaCrowdedAgeS = 86'400;     // one day, while over the size
inline constexpr std::size_t kMediaPicturesMax = 150;
inline constexpr std::uint64_t kMediaBytesMax = 402'653'184;
inline constexpr std::uint64_t kMediaTidyGapMs = 600'000;
inline constexpr std::uint64_t kMediaTextFileMax = 268'435'456;
inline constexpr std::size_t kMediaDataFolderMax = 228;

// The data folder + "/edit-media"; empty when the user's folder cannot be named or is too long.
std::string edit_media_folder();
// The data folder as the system names it (local application data + "/Korvanel").
std::string edit_media_folder_in(std::string_view local_app_data);

kvcore::PictureKind edit_media_name_kind(std::string_view name);
// A picture name, ".part-", and digits with one inner "-" (3 to 48 characters).
bool edit_media_temp_name(std::string_view name);

struct MediaFile {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t written = 0;  // Unix seconds; 0 at or before 1970
  bool in_use = false;
};

// The names to remove: temp files first in listing order, then pictures oldest first.
std::vector<std::string> edit_media_tidy_pick(const std::vector<MediaFile>& files, bool complete, std::int64_t now);

// Appends the lower-cased text of every file in the folder; false when a file cannot be read
// whole or is too large, or the folder cannot be listed (a missing folder is fine only when it
// need not exist).
bool read_folder_texts(const std::string& folder, std::vector<std::string>& texts, bool must_exist);

// Where the tidy looks and what it tells.
struct MediaTidyPlaces {
  std::string media_folder;
  std::string scenes_folder;      // OBS's collection files; empty: none known
  std::string checkpoint_folder;  // the editor's checkpoints; empty: none known
  // Adds the lower-cased settings text of every live source.
  std::function<void(std::vector<std::string>&)> live_settings;
  std::function<void(const std::string&)> log;
  // Tests only: runs between a file's check and its removal.
  void (*before_remove)(void*) = nullptr;
  void* before_remove_param = nullptr;
};

// One tidy; the number of files removed, -1 when there is no usable folder.
int edit_media_tidy(const MediaTidyPlaces& places, std::int64_t now);

}  // namespace kvedit
