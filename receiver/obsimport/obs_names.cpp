/*
 * Lists the scene collections and profiles in an OBS folder and picks names for an import that
 * clash with none of them. The listings become name and file pairs, taken_names or taken_files
 * flattens those into one list, and the two free-name functions try numbered candidates against
 * that list. A file that cannot be read or parsed loses its display name but stays listed, since
 * its file name is occupied all the same. Clashes are judged by the ASCII comparison; the Unicode
 * one stands apart from that path.
 */
#include "receiver/obsimport/obs_names.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/unicode.h"
#include "receiver/core/json.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_folder.h"

namespace kvobsimport {
namespace {

namespace fs = std::filesystem;

// The entries of a folder with a regular-file or folder status (links followed). Opening or
// advancing the listing may fail: what was gathered stands.
template <class Take>
void list_entries(const std::string& folder, bool want_folders, Take take) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code status_error;
    const fs::file_status status = it->status(status_error);
    // An entry that vanished after it was listed, or a link to nothing, is passed over; any other
    // status failure ends the listing with an exception.
    if (status_error && status_error != std::errc::no_such_file_or_directory &&
        status_error != std::errc::not_a_directory)
      throw fs::filesystem_error("directory_entry::status", it->path(), status_error);
    if (status_error) continue;
    if (want_folders ? !fs::is_directory(status) : !fs::is_regular_file(status)) continue;
    take(it->path());
  }
}

bool blank_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<ObsListEntry> obs_collections_list(const std::string& obs_folder) {
  std::vector<ObsListEntry> list;
  list_entries(obs_folder + "/basic/scenes", false, [&](const fs::path& path) {
    if (kvcore::ascii_lower(path.extension().string()) != ".json") return;
    std::string name;
    // The try sits inside the callback, so one damaged file costs its own name and the listing
    // goes on.
    try {
      std::string text = setup_read_limited(path.string(), 16777216);
      if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
      JsonReader reader(text, false);
      const Json value = reader.value(0);
      std::size_t at = reader.position();
      while (at < text.size() && blank_end(text[at])) ++at;
      // Blanks may follow the JSON value but nothing else: {"name":"A"} followed by x is listed
      // without a name.
      if (at == text.size() && value.kind == Json::k_object && value.member("name").kind == Json::k_string)
        name = value.member("name").text;
    } catch (const std::exception&) {
      name.clear();
    }
    list.push_back({name, path.string()});
  });
  return list;
}

std::vector<ObsListEntry> obs_profiles_list(const std::string& obs_folder) {
  std::vector<ObsListEntry> list;
  list_entries(obs_folder + "/basic/profiles", true, [&](const fs::path& path) {
    std::string name;
    try {
      // A folder whose basic.ini is absent or too large throws here and is still listed, with an
      // empty name.
      const IniFile ini = ini_read(setup_read_limited((path / "basic.ini").string(), 4194304));
      for (const IniEntry& e : ini.entries) {
        if (e.is_key && e.section == "General" && e.key == "Name") {
          name = ini_trim(e.value);
          // The first Name in [General] decides, even if it trims to nothing.
          break;
        }
      }
    } catch (const std::exception&) {
      name.clear();
    }
    list.push_back({name, path.string()});
  });
  return list;
}

ObsInventory obs_names_in_use(const std::string& obs_folder) {
  ObsInventory inventory;
  // The collection's file name loses its extension, so "Show.json" is held as "Show". A profile
  // folder below keeps its whole name, dots included.
  for (const ObsListEntry& e : obs_collections_list(obs_folder))
    inventory.collections.push_back({e.name, fs::path(e.path).stem().string()});
  for (const ObsListEntry& e : obs_profiles_list(obs_folder))
    inventory.profiles.push_back({e.name, fs::path(e.path).filename().string()});
  return inventory;
}

std::vector<std::string> taken_names(const std::vector<NamePair>& pairs) {
  std::vector<std::string> taken;
  // File names join the display names so that a new display name cannot match an existing file
  // name either. Empty names are left out, as they stand for unknown ones.
  for (const NamePair& p : pairs)
    if (!p.name.empty()) taken.push_back(p.name);
  for (const NamePair& p : pairs) taken.push_back(p.file);
  return taken;
}

std::vector<std::string> taken_files(const std::vector<NamePair>& pairs) {
  std::vector<std::string> taken;
  for (const NamePair& p : pairs) taken.push_back(p.file);
  return taken;
}

// Works on bytes, so letters outside ASCII match only in the same case: "É" and "é" differ here.
bool name_equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ordinal_equal(std::string_view a, std::string_view b) {
  // If either text is not valid UTF-8, neither is converted and the raw bytes decide.
  if (!kvcore::is_valid_utf8(a) || !kvcore::is_valid_utf8(b)) return a == b;
  const std::u16string x = kvcore::wide_from_utf8(a), y = kvcore::wide_from_utf8(b);
  if (x.size() != y.size()) return false;
  const auto fold = [](char16_t u) -> char32_t {
    // Characters beyond U+FFFF are compared as two untouched halves, so their upper and lower case
    // forms stay different.
    if (u >= 0xD800 && u <= 0xDFFF) return u;  // a surrogate half maps to itself
    const char32_t lower = kvos::unicode_lower(u);
    // A lower case form that needs more than one UTF-16 unit is dropped in favour of the original
    // unit, which keeps the comparison one unit to one.
    return lower < 0x10000 ? lower : u;
  };
  for (std::size_t i = 0; i < x.size(); ++i)
    if (fold(x[i]) != fold(y[i])) return false;
  return true;
}

namespace {
bool is_taken(const std::string& candidate, const std::vector<std::string>& taken) {
  for (const std::string& t : taken)
    if (name_equal_ci(candidate, t)) return true;
  return false;
}
}  // namespace

// The suffix is added even when wanted itself is free. With "my scenes (korvanel)" taken, "My
// Scenes" becomes "My Scenes (Korvanel 2)".
std::string free_name(std::string_view wanted, const std::vector<std::string>& taken) {
  std::string copy(wanted);
  // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this cannot split one.
  for (char& c : copy)
    if (static_cast<unsigned char>(c) < 0x20) c = '_';
  if (!kvcore::is_valid_utf8(copy)) copy.clear();
  // The limit of 180 applies to the base before the suffix goes on, so the suffix and its number
  // are never clipped.
  std::string base = kvcore::trim_clip_utf8(copy, 180);
  if (base.empty()) base = "Imported";
  std::string candidate = base + " (Korvanel)";
  for (int n = 2; is_taken(candidate, taken); ++n) {
    if (n > 1000) throw std::runtime_error("No free name");
    candidate = base + " (Korvanel " + std::to_string(n) + ")";
  }
  return candidate;
}

std::string free_import_name(std::string_view name, const std::vector<std::string>& taken) {
  std::string result(name);
  for (char& ch : result) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // ASCII letters, digits, space, parentheses, '-', '.', '_' and bytes from 0x80 up remain:
    // "A/B: C?" becomes "A_B_ C_".
    const bool bad = c < 0x20 || (c >= 0x21 && c <= 0x27) || (c >= 0x2A && c <= 0x2C) || (c >= 0x3A && c <= 0x40) ||
                     (c >= 0x5B && c <= 0x5E) || (c >= 0x7B && c <= 0x7F) || c == 0x2F || c == 0x60;
    if (bad) ch = '_';
  }
  while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
  // Tested after trailing dots and spaces are gone, so "..." counts as empty and "CON." is checked
  // as "CON". A reserved name gets a prefix, giving "Korvanel import CON".
  if (result.empty())
    result = "Korvanel import";
  else if (kvcore::is_reserved_device_name(result))
    result = "Korvanel import " + result;
  // Unlike free_name, the plain name is tried first. With "Show" and "show 2" taken the result is
  // "Show 3"; the number is added to result, not to the last candidate, so numbers do not pile up.
  std::string candidate = result;
  for (int n = 2; is_taken(candidate, taken); ++n) {
    // Number 1000 is still tried; the exception comes once that one is taken too.
    if (n > 1000) throw std::runtime_error("No free file name");
    candidate = result + " " + std::to_string(n);
  }
  return candidate;
}

}  // namespace kvobsimport
