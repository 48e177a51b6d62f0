/*
 * Rebuilds a foreign OBS profile in two passes. profile_import copies what the allow-list accepts
 * from basic.ini and the two encoder JSON files into fresh objects and counts the rest.
 * check_setup_profile then reparses that basic.ini text, gives it a free name, swaps encoders
 * missing from the inventory and fills the preview. The second pass filters no settings itself, so
 * it relies on the first having run.
 */
#include "receiver/obsimport/setup_profile.h"

#include <array>
#include <stdexcept>

#include "receiver/core/json.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_names.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_secrets.h"

namespace kvobsimport {
namespace {

struct EncoderRow {
  std::string_view name;
  std::array<std::string_view, 4> ids;
};
// Maps a simple-output name to the encoder ids that satisfy it. One listed id is enough: "nvenc"
// counts as available when OBS offers only "jim_nvenc". Unused slots of a row are empty views,
// which readers must skip.
constexpr std::array<EncoderRow, 10> k_encoder_ids = {{
    {"x264", {"obs_x264"}},
    {"nvenc", {"jim_nvenc", "obs_nvenc_h264_tex", "ffmpeg_nvenc", "obs_nvenc_h264_soft"}},
    {"nvenc_hevc", {"jim_hevc_nvenc", "obs_nvenc_hevc_tex", "ffmpeg_hevc_nvenc"}},
    {"nvenc_av1", {"jim_av1_nvenc", "obs_nvenc_av1_tex"}},
    {"amd", {"h264_texture_amf", "amd_amf_h264"}},
    {"amd_hevc", {"h265_texture_amf"}},
    {"amd_av1", {"av1_texture_amf"}},
    {"qsv", {"obs_qsv11", "obs_qsv11_v2", "obs_qsv11_soft"}},
    {"qsv_hevc", {"obs_qsv11_hevc"}},
    {"qsv_av1", {"obs_qsv11_av1"}},
}};
constexpr std::array<std::string_view, 25> k_carried_encoders = {
    "none",          "x264",          "nvenc",          "nvenc_hevc",        "nvenc_av1",
    "amd",           "amd_hevc",      "amd_av1",        "qsv",               "qsv_hevc",
    "qsv_av1",       "obs_x264",      "jim_nvenc",      "jim_hevc_nvenc",    "jim_av1_nvenc",
    "obs_nvenc_h264_tex", "obs_nvenc_hevc_tex", "obs_nvenc_av1_tex", "h264_texture_amf", "h265_texture_amf",
    "av1_texture_amf", "obs_qsv11",   "obs_qsv11_v2",   "obs_qsv11_hevc",    "obs_qsv11_av1"};
// Section and key joined by "/", compared with exact case. The values must be plain digits;
// FPSCommon is handled apart because it also takes rates such as 29.97.
constexpr std::array<std::string_view, 14> k_numeric_settings = {
    "Video/BaseCX",  "Video/BaseCY",  "Video/OutputCX",        "Video/OutputCY",        "Video/FPSType",
    "Video/FPSInt",  "Video/FPSNum",  "Video/FPSDen",          "Audio/SampleRate",      "SimpleOutput/VBitrate",
    "SimpleOutput/ABitrate", "AdvOut/TrackIndex", "AdvOut/RecTracks", "AdvOut/KeyframeIntervalSec"};

// Empty entries are skipped, so an empty value never matches, even if an array is declared longer
// than its initialiser list.
template <class List>
bool one_of(std::string_view s, const List& set) {
  for (std::string_view x : set)
    if (!x.empty() && x == s) return true;
  return false;
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  for (const std::string& x : list)
    if (x == id) return true;
  return false;
}

// Filters one encoder file down to its rate-control members. An empty name in the result tells
// profile_import to keep nothing. {"bitrate":6000,"preset":"p5"} comes back as {"bitrate":6000}
// with left_out raised by one.
ProfileFile encoder_file(const ProfileFile& file, const std::string& lower, ImportedProfile& out) {
  Json value;
  bool readable = false;
  // A runtime_error while parsing and valid JSON that is not an object, such as a list, both leave
  // readable false and share the message below.
  try {
    value = setup_json_parse(file.content);
    readable = value.kind == Json::k_object;
  } catch (const std::runtime_error&) {
  }
  ProfileFile kept{lower == "streamencoder.json" ? "streamEncoder.json" : "recordEncoder.json", {}};
  if (!readable) {
    out.messages.push_back({"check", "encoder_settings_unreadable",
                            file.name + " could not be read and stays behind. Check the encoder settings on the "
                                        "streaming PC."});
    return {};
  }
  Json carried = json_make_object();
  for (std::size_t i = 0; i < value.keys.size(); ++i) {
    const std::string& key = value.keys[i];
    const Json& v = value.values[i];
    // The number is judged by its text, so 2.5 or -1 is left out and counted, not rounded.
    const bool number = (key == "bitrate" || key == "max_bitrate" || key == "keyint_sec" || key == "cqp" ||
                         key == "crf") &&
                        v.kind == Json::k_number && is_short_digits(v.text);
    const bool control = key == "rate_control" && v.kind == Json::k_string &&
                         (v.text == "CBR" || v.text == "VBR" || v.text == "CQP" || v.text == "CRF");
    if (number || control)
      carried.set(key, v);
    else
      ++out.left_out;
  }
  kept.content = carried.to_string();
  return kept;
}

// Sets *replaced to true on a swap and otherwise leaves it alone, so the caller must initialise it
// to false.
void encoder_check(IniFile& ini, const ObsInventory& inventory, SetupPreview& preview, std::string_view section,
                   std::string_view key, bool simple, std::string_view fallback, bool* replaced) {
  const std::string value = ini_value(ini, section, key);
  if (value.empty() || value == "none") return;
  // An empty list means the encoders are unknown, not that there are none: the value stays, and
  // only a GPU encoder earns a warning.
  if (inventory.encoders.empty()) {
    if (is_gpu_encoder(value))
      preview.checks.add("check", "encoder_unknown",
                         "The profile uses the " + value + " encoder. Check it is available on this PC (Settings > "
                                                           "Output).");
    return;
  }
  bool available = listed(inventory.encoders, value);
  // SimpleOutput stores short names that the inventory may list only under full ids, so the table
  // is tried as well. AdvOut values must match an inventory id directly.
  if (simple)
    for (const EncoderRow& row : k_encoder_ids)
      if (row.name == value)
        for (std::string_view id : row.ids)
          if (!id.empty() && listed(inventory.encoders, id)) available = true;
  if (available) return;
  ini_set(ini, section, key, fallback);
  if (replaced) *replaced = true;
  preview.checks.add("check", "encoder_replaced",
                     "This PC has no " + value + " encoder, so OBS will use x264 (CPU). Pick your GPU encoder in "
                                                 "Settings > Output.");
}

}  // namespace

bool is_short_digits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_gpu_encoder(std::string_view id) {
  const std::string lower = kvcore::ascii_lower(id);
  return lower.find("nvenc") != std::string::npos || lower.find("amf") != std::string::npos ||
         lower.starts_with("amd") || lower.find("qsv") != std::string::npos;
}

bool profile_setting_carried(std::string_view section, std::string_view key, std::string_view value) {
  if (section == "General" && key == "Name") {
    // Lengths are in bytes. The "://" test also refuses ordinary web addresses, which
    // is_secret_value lets through when they carry no credentials.
    if (value.size() > 180 || is_secret_value(value) || value.find("://") != std::string_view::npos) return false;
    // The cast matters: where char is signed, bytes of non-ASCII UTF-8 letters are negative and
    // would be taken for control characters.
    for (char c : value)
      if (static_cast<unsigned char>(c) < 32) return false;
    return true;
  }
  if (section == "Output" && key == "Mode") return value == "Simple" || value == "Advanced";
  if ((section == "SimpleOutput" && (key == "StreamEncoder" || key == "RecEncoder")) ||
      (section == "AdvOut" && (key == "Encoder" || key == "RecEncoder")))
    return one_of(value, k_carried_encoders);
  if (section == "Video" && key == "FPSCommon")
    return value == "29.97" || value == "59.94" || value == "23.976" || is_short_digits(value);
  const std::string path = std::string(section) + "/" + std::string(key);
  if (one_of(path, k_numeric_settings)) return is_short_digits(value);
  return false;
}

void ini_set(IniFile& ini, std::string_view section, std::string_view key, std::string_view value) {
  for (IniEntry& e : ini.entries) {
    if (e.is_key && e.section == section && e.key == key) {
      e.value = std::string(value);
      return;
    }
  }
  IniEntry line;
  line.section = std::string(section);
  line.key = std::string(key);
  line.value = std::string(value);
  line.is_key = true;
  // Stays -1 when the section is absent; otherwise it ends on the section's last entry of any
  // sort, header and blank lines included.
  std::ptrdiff_t last = -1;
  for (std::size_t i = 0; i < ini.entries.size(); ++i)
    if (ini.entries[i].section == section) last = static_cast<std::ptrdiff_t>(i);
  if (last < 0) {
    IniEntry header;
    header.line = "[" + std::string(section) + "]";
    header.section = std::string(section);
    ini.entries.push_back(std::move(header));
    ini.entries.push_back(std::move(line));
    return;
  }
  // Steps back over trailing blank lines. For "[A]", "x=1", "", "" the last index is 3, so at
  // starts at 4 and stops at 2, right after "x=1". A header is not blank, so the key never lands
  // above it.
  std::size_t at = static_cast<std::size_t>(last) + 1;
  while (at > 0 && !ini.entries[at - 1].is_key && ini.entries[at - 1].section == section &&
         ini_trim(ini.entries[at - 1].line).empty())
    --at;
  ini.entries.insert(ini.entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

std::string profile_settings_text(const IniFile& ini) {
  std::string text = ini.had_bom ? "\xEF\xBB\xBF" : "";
  for (const IniEntry& e : ini.entries) {
    text += e.is_key ? e.key + "=" + e.value : e.line;
    text += ini.newline;
  }
  return text;
}

ImportedProfile profile_import(const std::vector<ProfileFile>& files) {
  ImportedProfile out;
  for (const ProfileFile& file : files) {
    const std::string lower = kvcore::ascii_lower(file.name);
    if (lower == "streamencoder.json" || lower == "recordencoder.json") {
      ProfileFile kept = encoder_file(file, lower, out);
      if (!kept.name.empty()) out.files.push_back(std::move(kept));
    } else if (lower == "basic.ini") {
      // NUL is valid UTF-8, so it needs its own test. The throw abandons the whole import, not
      // just this file.
      if (!kvcore::is_valid_utf8(file.content) || file.content.find('\0') != std::string::npos)
        throw std::runtime_error("Unsupported OBS profile encoding.");
      const IniFile source = ini_read(file.content);
      // Starting empty means comments, blank lines and sections without a kept key vanish
      // uncounted; only refused key lines add to left_out. A key repeated in the source ends with
      // its last accepted value.
      IniFile made;
      made.had_bom = source.had_bom;
      made.newline = source.newline;
      for (const IniEntry& e : source.entries) {
        if (!e.is_key) continue;
        const std::string value = kvcore::trim(e.value);
        if (profile_setting_carried(e.section, e.key, value))
          ini_set(made, e.section, e.key, value);
        else
          ++out.left_out;
      }
      // Covers a missing name as well as a refused one. Name is the only General key carried, so
      // here [General] is appended after the other sections.
      if (!ini_has_key(made, "General", "Name")) ini_set(made, "General", "Name", "Imported");
      out.name = kvcore::trim(ini_value(made, "General", "Name"));
      out.files.push_back({"basic.ini", profile_settings_text(made)});
    }
  }
  if (out.left_out != 0)
    out.messages.push_back({"info", "private_settings_removed",
                            std::to_string(out.left_out) + " private setting(s) were left out of the profile."});
  return out;
}

void check_setup_profile(SetupPreview& preview, const ImportedProfile& imported, const ObsInventory& inventory) {
  IniFile ini;
  // Without a basic.ini, ini stays empty, yet the preview still gets one holding at least the new
  // name.
  for (const ProfileFile& f : imported.files)
    if (name_equal_ci(f.name, "basic.ini")) {
      ini = ini_read(f.content);
      break;
    }
  const std::string base = imported.name.empty() ? kvcore::trim(ini_value(ini, "General", "Name")) : imported.name;
  // The folder is derived from the free name, so the name must be settled first. The same name
  // then goes into the file, keeping both in step.
  preview.profile_name = free_name(base, taken_names(inventory.profiles));
  preview.profile_folder = free_import_name(preview.profile_name, taken_files(inventory.profiles));
  ini_set(ini, "General", "Name", preview.profile_name);
  preview.checks.add("info", "recording_folder", "Check the recording folder in OBS Settings > Output.");
  bool stream_replaced = false, record_replaced = false;
  encoder_check(ini, inventory, preview, "SimpleOutput", "StreamEncoder", true, "x264", nullptr);
  encoder_check(ini, inventory, preview, "SimpleOutput", "RecEncoder", true, "x264", nullptr);
  // Only the AdvOut checks report a swap, because those flags decide below whether the encoder
  // JSON files are kept.
  encoder_check(ini, inventory, preview, "AdvOut", "Encoder", false, "obs_x264", &stream_replaced);
  encoder_check(ini, inventory, preview, "AdvOut", "RecEncoder", false, "obs_x264", &record_replaced);
  preview.profile_files.clear();
  preview.profile_files.push_back({"basic.ini", profile_settings_text(ini)});
  for (const ProfileFile& f : imported.files) {
    const std::string lower = kvcore::ascii_lower(f.name);
    if (lower == "basic.ini") continue;
    // The file's rate-control values were set for the encoder just replaced, so they are not
    // handed to x264.
    if (lower == "streamencoder.json" && stream_replaced) continue;
    if (lower == "recordencoder.json" && record_replaced) continue;
    preview.profile_files.push_back(f);
  }
}

}  // namespace kvobsimport
