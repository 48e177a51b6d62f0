#include "receiver/core/autostart.h"

#include <cstdio>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/program.h"
#include "platform/registry.h"
#include "platform/sign_in_start.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/log.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvcore {
namespace {

constexpr char16_t k_run_subkey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char16_t k_run_value_name[] = u"Korvanel Receiver";

constexpr std::string_view k_marker_file = "autostart.txt";
constexpr std::string_view k_lock_file = "runkey.lock";
constexpr std::string_view k_backup_file = "run-key-backup.txt";
constexpr std::uint32_t k_lock_wait_ms = 500;

// The switch is named as this system's own settings name it, so the user can find it there.
void log_problem(const char* text) { kvlog::err("%s: %s\n", kvos::sign_in_start_name(), text); }

bool is_not_found(kvos::ErrorCode e) { return e == kvos::err::file_not_found || e == kvos::err::path_not_found; }

// The store's key path for a subkey of the current user's hive.
std::string store_key(const RunKeyLocation& location) { return "HKCU\\" + utf8_from_wide_b(location.subkey); }

// The text as the store holds it: UTF-16 little endian with its terminating NUL.
std::string utf16le_with_nul(std::u16string_view text) {
  std::string bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

std::u16string text_of(const RunValue& v) {
  std::u16string text;
  for (std::uint32_t i = 0; i + 2 < v.size; i += 2)  // every unit but the terminator
    text.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
  return text;
}

bool ascii_equal_nocase(std::u16string_view a, std::u16string_view b) { return ascii_lower_wide(a) == ascii_lower_wide(b); }

// The start-up rule for a never-paired receiver: neither pairing file can be found.
bool never_paired(const std::string& data_folder) {
  for (const char* name : {"receiver-pair-v2.bin", "receiver-pair.bin"}) {
    kvos::FileInfo info;
    kvos::ErrorCode e = kvos::err::none;
    if (kvos::path_info(path_join(data_folder, name), true, &info, &e) || !is_not_found(e)) return false;
  }
  return true;
}

std::string backup_time_text() {
  const std::int64_t ms = kvos::system_clock().unix_ms();
  const CivilTime t = civil_from_unix(ms / 1000);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<unsigned>(t.year), t.month, t.day,
                t.hour, t.minute, t.second, static_cast<unsigned>(ms % 1000));
  return buf;
}

// The Windows drive form ("X:\...") from its fourth character, or this host's absolute form from
// its second, split into folders and the file name.
bool own_path_shape(const std::u16string& token, std::size_t rest_from, std::u16string_view file_name, bool* named_folder) {
  static constexpr char16_t forbidden[] = u"%:\"<>|?*\t\r\n";
  for (std::size_t i = rest_from == 3 ? 2 : 0; i < token.size(); ++i)
    if (std::u16string_view(forbidden).find(token[i]) != std::u16string_view::npos) return false;
  std::size_t start = rest_from;
  for (;;) {
    const std::size_t end = token.find(u'\\', start);
    if (end == std::u16string::npos) return ascii_equal_nocase(std::u16string_view(token).substr(start), file_name);
    const std::u16string_view folder = std::u16string_view(token).substr(start, end - start);
    if (folder.empty() || folder.back() == u'.' || folder.back() == u' ') return false;
    for (const char16_t* name : {u"Korvanel", u"korvanel-receiver", u"kv-builds", u"lan-capture-test"})
      if (ascii_equal_nocase(folder, name)) *named_folder = true;
    start = end + 1;
  }
}

bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Decides what operation 3 wants; false when the operation ends here with `result`.
bool startup_rule(int marker, const RunValue& value, const std::string& data_folder, bool* want_on,
                  const char** marker_text, int* result) {
  if (marker == k_marker_unreadable) {
    log_problem("choice marker unreadable");
    *result = k_autostart_failed;
    return false;
  }
  if (value.state == k_run_absent) {
    if (marker == k_marker_absent && never_paired(data_folder)) {
      *want_on = true;
      *marker_text = "on (first run)\r\n";
      return true;
    }
    *result = k_autostart_unchanged;  // a value removed elsewhere is not put back
    return false;
  }
  if (!is_own_run_command(text_of(value))) {
    log_problem("leaving an unrelated Run value in place");
    *result = k_autostart_unchanged;
    return false;
  }
  *want_on = marker != k_marker_off;
  return true;
}

}  // namespace

bool is_installed_live_copy(std::u16string_view program_path) {
  if (program_path.empty()) return false;
  const std::string installed = kvos::installed_receiver_path();
  return !installed.empty() && ascii_equal_nocase(program_path, wide_from_utf8(installed));
}

RunKeyLocation run_key_location(std::u16string_view program_path) {
  RunKeyLocation location;
  if (!program_path.empty() && is_installed_live_copy(program_path)) {
    location.subkey = k_run_subkey;
    location.value_name = k_run_value_name;
  }
  return location;
}

RunValue run_value_read(const RunKeyLocation& location) {
  RunValue v;
  if (!location.subkey) return v;
  kvos::RegistryValue stored;
  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::Registry::get(store_key(location), utf8_from_wide_b(location.value_name), &stored, &e)) {
    if (is_not_found(e)) v.state = k_run_absent;
    return v;
  }
  v.probe_size = static_cast<std::uint32_t>(std::min<std::size_t>(stored.data.size(), 0xFFFFFFFFu));
  if (stored.data.size() > k_run_value_max || stored.data.size() % 2 != 0) return v;
  v.type = stored.type;
  v.size = static_cast<std::uint32_t>(stored.data.size());
  std::copy(stored.data.begin(), stored.data.end(), v.data);
  if (v.type != kvos::reg::sz && v.type != kvos::reg::expand_sz) return v;
  if (v.size < 2) return v;
  for (std::uint32_t i = 0; i + 2 < v.size; i += 2)
    if (v.data[i] == 0 && v.data[i + 1] == 0) return v;  // a NUL before the end
  if (v.data[v.size - 2] != 0 || v.data[v.size - 1] != 0) return v;
  v.state = k_run_present;
  return v;
}

bool autostart_enabled(const RunKeyLocation& location) { return run_value_read(location).state == k_run_present; }

int autostart_marker_read(const std::string& marker_path) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  kvos::ErrorCode e = kvos::err::none;
  kvos::File f = kvos::File::open(marker_path, o, &e);
  if (!f) return is_not_found(e) ? k_marker_absent : k_marker_unreadable;
  char buf[32];
  const std::int64_t n = f.read(buf, sizeof buf);
  if (n < 0) return k_marker_unreadable;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  if (text == "on\r\n" || text == "on" || text == "on (first run)\r\n" || text == "on (first run)") return k_marker_on;
  if (text == "off\r\n" || text == "off") return k_marker_off;
  return k_marker_unreadable;
}

bool autostart_marker_write(const std::string& marker_path, std::string_view text) {
  const std::string stem = marker_path + "." + std::to_string(kvos::current_process_id()) + "." +
                           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "." +
                           std::to_string(kvos::tick_ms()) + ".";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.share = kvos::Share::none;
  for (int n = 0; n <= 3; ++n) {
    const std::string tmp = stem + std::to_string(n) + ".tmp";
    kvos::ErrorCode e = kvos::err::none;
    kvos::File f = kvos::File::open(tmp, o, &e);
    if (!f) {
      if (e == kvos::err::file_exists || e == kvos::err::already_exists) continue;
      return false;
    }
    if (!f.write_all(text.data(), text.size()) || !f.sync() || !f.close() || !kvos::move_replace(tmp, marker_path, true)) {
      f.reset();
      kvos::remove_file(tmp);
      return false;
    }
    return true;
  }
  return false;
}

bool is_own_run_command(std::u16string_view command) {
  std::u16string token = run_command_first_token(command);
  const bool native = kvos::path_separator == '/' && !token.empty() && token[0] == u'/';
  slash_to_backslash(token);
  bool named_folder = false;
  if (native) {
    if (token.size() < 2 || !own_path_shape(token, 1, u"kv_receiver", &named_folder)) return false;
  } else {
    if (token.size() < 4 || !is_ascii_letter(token[0]) || token[1] != u':' || token[2] != u'\\') return false;
    if (!own_path_shape(token, 3, u"kv_receiver.exe", &named_folder)) return false;
  }
  if (named_folder) return true;
  std::u16string installed = wide_from_utf8(kvos::installed_receiver_path());
  slash_to_backslash(installed);
  return !installed.empty() && ascii_equal_nocase(token, installed);
}

bool run_key_backup(const std::string& data_folder, const RunKeyLocation& location, const RunValue& current) {
  if (!location.subkey) return false;
  const std::string subkey = utf8_from_wide_b(location.subkey);
  const std::string name = utf8_from_wide_b(location.value_name);
  if (subkey.empty() || name.empty() || data_folder.empty()) return false;
  std::string line = "kvrk1\t" + backup_time_text() + "\t" + subkey + "\t" + name + "\t";
  if (current.state == k_run_absent)
    line += "absent\t";
  else
    line += std::to_string(current.type) + "\t" + hex_encode_to(current.data, current.size);
  line += "\r\n";
  kvos::OpenOptions o;
  o.write = true;
  o.append = true;
  o.create = kvos::Create::open_always;
  o.share = kvos::Share::read;
  kvos::File f = kvos::File::open(path_join(data_folder, k_backup_file), o);
  return f && f.write_all(line.data(), line.size()) && f.sync() && f.close();
}

int autostart_apply(const RunKeyLocation& location, const std::string& data_folder, std::u16string_view command,
                    int operation) {
  if (!location.subkey || command.empty()) return k_autostart_failed;
  if (operation != k_autostart_off && operation != k_autostart_on && operation != k_autostart_startup)
    return k_autostart_failed;
  const LockFile lock = lock_file_open(data_folder, k_lock_file, k_lock_wait_ms);
  if (!lock.held()) {
    const kvos::ErrorCode e = lock.error;
    log_problem(e == kvos::err::sharing_violation || e == kvos::err::lock_violation ? "busy"
                : e == kvos::err::access_denied                                     ? "denied"
                                                                                    : "path");
    return k_autostart_failed;
  }
  const std::string marker_path = path_join(data_folder, k_marker_file);
  const int marker = autostart_marker_read(marker_path);
  const RunValue value = run_value_read(location);
  if (value.state == k_run_unreadable) {
    log_problem("Run value unreadable");
    return k_autostart_failed;
  }

  bool want_on = operation == k_autostart_on;
  const char* marker_text = want_on ? "on\r\n" : "off\r\n";
  if (operation == k_autostart_startup) {
    marker_text = nullptr;
    int result = k_autostart_failed;
    if (!startup_rule(marker, value, data_folder, &want_on, &marker_text, &result)) return result;
  }

  const std::string wanted_bytes = utf16le_with_nul(command);
  if (want_on && wanted_bytes.size() > k_run_value_max) {
    log_problem("command too long");
    return k_autostart_failed;
  }
  if (marker_text && !autostart_marker_write(marker_path, marker_text)) {
    log_problem("could not save choice marker");
    return k_autostart_failed;
  }
  if (want_on && value.state == k_run_present && value.type == kvos::reg::sz &&
      std::string_view(reinterpret_cast<const char*>(value.data), value.size) == wanted_bytes)
    return k_autostart_unchanged;
  if (!want_on && value.state == k_run_absent) return k_autostart_unchanged;
  if (!run_key_backup(data_folder, location, value)) {
    log_problem("could not append Run backup");
    return k_autostart_failed;
  }
  kvos::ErrorCode e = kvos::err::none;
  const std::string key = store_key(location), name = utf8_from_wide_b(location.value_name);
  const bool done = want_on ? kvos::Registry::set(key, name, kvos::reg::sz, wanted_bytes, &e)
                            : kvos::Registry::remove(key, name, &e) || is_not_found(e);
  if (!done) {
    log_problem("registry update failed");
    return k_autostart_failed;
  }
  return k_autostart_changed;
}

int autostart_get_set(const RunKeyLocation& run_key, bool no_save, std::u16string_view run_command, int operation) {
  if (!run_key.subkey || no_save || run_command.empty()) return k_autostart_failed;
  return autostart_apply(run_key, data_dir(), run_command, operation);
}

}  // namespace kvcore
