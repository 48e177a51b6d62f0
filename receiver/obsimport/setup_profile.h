#pragma once
// The bundle's OBS profile turned into a new profile for this PC: only an allow-list of settings is
// kept (output mode, encoders, video size and rate, sample rate, bitrates, tracks, keyframe
// interval, the name; six rate-control settings of the encoder files), the profile gets a free name
// and folder, and encoders this PC's OBS lacks fall back to x264. Nothing is written to disk here.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_checks.h"

namespace kvobsimport {

struct ImportedProfile {
  std::vector<ProfileFile> files;  // "basic.ini", "streamEncoder.json", "recordEncoder.json" in list order
  std::size_t left_out = 0;
  std::string name;
  std::vector<SetupCheck> messages;
};

// Throws "Unsupported OBS profile encoding." for a basic.ini that is not UTF-8 or holds a NUL.
ImportedProfile profile_import(const std::vector<ProfileFile>& files);
// Names the profile, checks its encoders against the inventory and fills preview.profile_files.
void check_setup_profile(SetupPreview& preview, const ImportedProfile& imported, const ObsInventory& inventory);

bool profile_setting_carried(std::string_view section, std::string_view key, std::string_view value);
// Replaces the first key line's value, else adds the key at the end of its section (before the
// blank lines that end it), else a new section at the end.
void ini_set(IniFile& ini, std::string_view section, std::string_view key, std::string_view value);
std::string profile_settings_text(const IniFile& ini);
bool is_gpu_encoder(std::string_view id);
// 1 to 10 bytes, all decimal digits.
bool is_short_digits(std::string_view text);

}  // namespace kvobsimport
