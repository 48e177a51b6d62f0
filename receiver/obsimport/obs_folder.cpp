/*
 * Turns INI text into a flat list of line records, answers lookups from it, writes it back, and
 * uses it to find what OBS has selected. Each record carries its own section, so a lookup is one
 * linear scan without a section table. The two folder probes check a path before asking for its
 * status, take an absent path as an ordinary answer and throw on other status errors. Whether OBS
 * is open is judged from .sentinel entries or, through a replaceable hook, from a process scan.
 */
#include "receiver/obsimport/obs_folder.h"

#include "platform/file.h"
#include "platform/process.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"

namespace kvobsimport {
namespace {

// The pointer leads into ini.entries, so it holds only while that list lives unchanged. Of
// duplicate keys the first wins.
const IniEntry* ini_find(const IniFile& ini, std::string_view section, std::string_view key) {
  for (const IniEntry& e : ini.entries)
    if (e.is_key && e.section == section && e.key == key) return &e;
  return nullptr;
}

}  // namespace

std::string ini_trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

IniFile ini_read(std::string_view text) {
  IniFile ini;
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) {
    ini.had_bom = true;
    text.remove_prefix(3);
  }
  // One CR LF anywhere sets the line end for the whole text: "a\nb\r\n" is written back as
  // "a\r\nb\r\n".
  if (text.size() >= 2 && text.find("\r\n") != std::string_view::npos) ini.newline = "\r\n";
  std::string section;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = kvcore::trim(line);
    IniEntry e;
    e.line = std::string(line);
    // The size test also keeps front() and back() off an empty string.
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      section = trimmed.substr(1, trimmed.size() - 2);
    } else if (!trimmed.empty() && trimmed.front() != ';' && trimmed.front() != '#') {
      // Splitting at the first '=' leaves later ones in the value: " a = b=c " gives key "a" and
      // value " b=c", its leading blank kept.
      const std::size_t eq = trimmed.find('=');
      if (eq != std::string::npos) {
        e.is_key = true;
        e.key = ini_trim(std::string_view(trimmed).substr(0, eq));
        e.value = trimmed.substr(eq + 1);
      }
    }
    e.section = section;
    ini.entries.push_back(std::move(e));
  }
  return ini;
}

std::string ini_value(const IniFile& ini, std::string_view section, std::string_view key) {
  const IniEntry* e = ini_find(ini, section, key);
  return e ? e->value : std::string();
}

bool ini_has_key(const IniFile& ini, std::string_view section, std::string_view key) {
  return ini_find(ini, section, key) != nullptr;
}

std::string ini_write(const IniFile& ini) {
  std::string out;
  if (ini.had_bom) out = "\xEF\xBB\xBF";
  for (const IniEntry& e : ini.entries) {
    if (e.is_key) {
      // Key lines are rebuilt from key and value, so an edit to line alone would not reach the
      // output.
      out += e.key;
      out += '=';
      out += e.value;
    } else {
      out += e.line;
    }
    out += ini.newline;
  }
  return out;
}

ObsSelection obs_paths(const std::string& obs_folder) {
  ObsSelection sel;
  // The order sets precedence, because fill leaves a field alone once it holds text.
  for (const char* name : {"user.ini", "global.ini"}) {
    const std::string path = kvcore::path_join(obs_folder, name);
    setup_path_check(path);
    kvos::FileInfo info;
    kvos::ErrorCode e = kvos::err::none;
    if (!kvos::path_info(path, true, &info, &e)) {
      if (setup_absent_error(e)) continue;
      throw_file_system_error("exists", path, e);
    }
    const IniFile ini = ini_read(setup_read_limited(path, 4194304));
    const auto fill = [&](std::string& field, const char* key, bool trim_start_blanks_only) {
      if (!field.empty()) return;
      const IniEntry* entry = ini_find(ini, "Basic", key);
      if (!entry) return;
      // A value that trims to nothing leaves the field empty, so the next file can still supply
      // it.
      field = trim_start_blanks_only ? kvcore::trim(entry->value) : ini_trim(entry->value);
    };
    fill(sel.collection, "SceneCollection", true);
    fill(sel.profile, "Profile", false);
    fill(sel.collection_file, "SceneCollectionFile", false);
    fill(sel.profile_dir, "ProfileDir", false);
  }
  return sel;
}

bool obs_sentinel_running(const std::string& obs_folder) {
  const std::string path = kvcore::path_join(obs_folder, ".sentinel");
  setup_path_check(path);
  kvos::FileInfo info;
  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::path_info(path, true, &info, &e)) {
    if (setup_absent_error(e)) return false;
    throw_file_system_error("exists", path, e);
  }
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(path, &entries, &e)) throw_file_system_error("directory_iterator::directory_iterator", path, e);
  for (const kvos::DirEntry& d : entries)
    if (d.name.size() >= 4 && d.name.starts_with("run_")) return true;
  return false;
}

bool obs_process_running() {
  // Any scan result but not_found counts as running.
  return kvos::find_process_named(kvos::obs_process_names()) != kvos::ProcessScan::not_found;
}

ObsRunningHook obs_running_hook = obs_process_running;

bool obs_is_running() {
  const ObsRunningHook hook = obs_running_hook;
  return hook ? hook() : true;
}

}  // namespace kvobsimport
