// The settings store as files: one folder per key below the user's settings folder
// (Korvanel/registry/HKCU/...), one file per value holding a tag, the type and the exact bytes.
// Names are lower-cased and escaped, so that "Run" and "run" meet and no name can climb out of the
// store. Values are replaced through a fresh temporary file that is flushed and moved over the old
// one, so a crash leaves the old value or the new one.
//
// The user's Run key is what the system reads at sign-in; the desktop session here reads XDG
// autostart entries instead. So every text value of that key is mirrored as
// $XDG_CONFIG_HOME/autostart/<name>.desktop whose Exec line runs the value's command, and removing
// the value removes the entry. The entry is written before the value (and taken back when the
// value cannot be written), so a value the store reports as set always has its entry.
#include "platform/registry.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/known_folders.h"

namespace kvos {
namespace {

constexpr char k_tag[4] = {'K', 'V', 'R', 'G'};
constexpr std::size_t k_header = 8;  // tag, then the type as 32-bit little endian

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string escape_name(std::string_view name) {
  if (name.empty()) return "@";  // the key's default value
  std::string out;
  for (char raw : name) {
    const char c = ascii_lower(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The key's folder, or empty with the error.
std::string key_folder(std::string_view key, ErrorCode* error) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = key.find('\\', start);
    parts.push_back(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.empty() || !(same_ascii_nocase(parts[0], "HKCU") || same_ascii_nocase(parts[0], "HKEY_CURRENT_USER"))) {
    *error = err::access_denied;  // no other hive is this user's to change
    return {};
  }
  const std::string config = known_folder(KnownFolder::user_config);
  if (config.empty()) {
    *error = err::path_not_found;
    return {};
  }
  std::string folder = config + "/Korvanel/registry/hkcu";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i].size() > 255) {
      *error = err::invalid_parameter;
      return {};
    }
    folder += "/" + escape_name(parts[i]);
  }
  return folder;
}

std::string value_file(const std::string& folder, std::string_view name) { return folder + "/" + escape_name(name) + ".v"; }

void set_error(ErrorCode* error, ErrorCode e) {
  if (error) *error = e;
}

// --- the sign-in mirror of the Run key ---

bool is_run_key(std::string_view key) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : key) {
    if (c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(ascii_lower(c));
    }
  }
  parts.push_back(part);
  if (parts.empty()) return false;
  parts[0] = parts[0] == "hkey_current_user" ? "hkcu" : parts[0];
  return parts == std::vector<std::string>{"hkcu", "software", "microsoft", "windows", "currentversion", "run"};
}

std::string autostart_entry_path(std::string_view name) {
  const std::string config = known_folder(KnownFolder::user_config);
  if (config.empty()) return {};
  std::string file;
  for (char raw : name) {
    const char c = ascii_lower(raw);
    file.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  }
  return config + "/autostart/" + (file.empty() ? std::string("run-default") : file) + ".desktop";
}

// UTF-16 LE text with its terminator to UTF-8; false for anything that is not such a text.
bool command_from_value(std::uint32_t type, std::string_view data, std::string* out) {
  if ((type != reg::sz && type != reg::expand_sz) || data.size() < 2 || data.size() % 2) return false;
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) | static_cast<unsigned char>(data[i + 1]) << 8));
  if (units.back() != 0) return false;
  units.pop_back();
  out->clear();
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF)
      return false;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | c >> 6));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | c >> 12));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | c >> 18));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// The arguments of a command line by the Windows rules the Run value is written with: the program
// is a quoted text or runs to the first blank; after it, quotes group, 2n backslashes before a quote
// give n and the quote works, 2n+1 give n and a literal quote.
std::vector<std::string> split_command(std::string_view cmd) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
  if (i == cmd.size()) return args;
  std::string program;
  if (cmd[i] == '"') {
    const std::size_t close = cmd.find('"', i + 1);
    program = std::string(cmd.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
    i = close == std::string_view::npos ? cmd.size() : close + 1;
  } else {
    while (i < cmd.size() && cmd[i] != ' ' && cmd[i] != '\t') program.push_back(cmd[i++]);
  }
  args.push_back(program);
  for (;;) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i >= cmd.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < cmd.size() && cmd[i] == '\\') ++slashes, ++i;
      if (i < cmd.size() && cmd[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) arg.push_back(cmd[i++]);
      }
    }
    args.push_back(arg);
  }
}

// One argument of an Exec key: quoted when it holds anything the key's rules reserve, with the
// characters that stay special inside quotes escaped, and '%' doubled (field codes).
std::string exec_argument(const std::string& arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string body;
  for (char c : arg) {
    if (c == '%') {
      body += "%%";
    } else {
      if (c == '"' || c == '`' || c == '$' || c == '\\') body.push_back('\\');
      body.push_back(c);
    }
  }
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  return quote ? "\"" + body + "\"" : body;
}

// The desktop entry's own escaping of a string value.
std::string entry_string(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

bool write_whole(const std::string& target, std::string_view bytes, ErrorCode* error);

// Writes or removes the entry for a Run value; false with the error when the entry could not follow.
bool mirror_run_value(std::string_view name, const std::string* command, ErrorCode* error) {
  const std::string path = autostart_entry_path(name);
  if (path.empty()) return *error = err::path_not_found, false;
  if (!command) {
    ErrorCode e = err::none;
    if (remove_file(path, &e) || e == err::file_not_found || e == err::path_not_found) return true;
    return *error = e, false;
  }
  std::string exec;
  for (const std::string& arg : split_command(*command)) exec += (exec.empty() ? "" : " ") + exec_argument(arg);
  if (exec.empty()) return mirror_run_value(name, nullptr, error);
  std::string display;
  for (char c : name) display.push_back(c == '\n' || c == '\r' ? ' ' : c);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_string(display) +
                            "\nExec=" + entry_string(exec) + "\nTerminal=false\nNoDisplay=true\n";
  const std::size_t slash = path.rfind('/');
  if (!make_dirs(path.substr(0, slash), error)) return false;
  return write_whole(path, entry, error);
}

bool key_exists(const std::string& folder) {
  FileInfo info;
  return path_info(folder, false, &info) && info.type == FileType::directory;
}

bool write_whole(const std::string& target, std::string_view bytes, ErrorCode* error) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      target + "." + std::to_string(current_process_id()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
  OpenOptions o;
  o.write = true;
  o.create = Create::create_new;
  o.share = Share::none;
  ErrorCode e = err::none;
  File f = File::open(tmp, o, &e);
  if (!f) return *error = e, false;
  if (!f.write_all(bytes.data(), bytes.size(), &e) || !f.sync(&e) || !f.close(&e) || !move_replace(tmp, target, true, &e)) {
    f.reset();
    remove_file(tmp);
    return *error = e ? e : err::gen_failure, false;
  }
  return true;
}

}  // namespace

bool Registry::get(std::string_view key, std::string_view name, RegistryValue* out, ErrorCode* error) {
  ErrorCode e = err::none;
  const std::string folder = key_folder(key, &e);
  if (folder.empty()) return set_error(error, e), false;
  if (!key_exists(folder)) return set_error(error, err::file_not_found), false;
  OpenOptions o;
  o.read = true;
  o.no_follow = true;
  File f = File::open(value_file(folder, name), o, &e);
  if (!f) return set_error(error, e == err::path_not_found ? err::file_not_found : e), false;
  std::string bytes(k_header + reg::max_value_bytes + 1, '\0');
  const std::int64_t n = f.read_full(bytes.data(), bytes.size(), &e);
  if (n < 0) return set_error(error, e), false;
  if (n < static_cast<std::int64_t>(k_header) || n > static_cast<std::int64_t>(k_header + reg::max_value_bytes) ||
      bytes.compare(0, 4, k_tag, 4) != 0)
    return set_error(error, err::gen_failure), false;  // not a value this store wrote
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data()) + 4;
  out->type = static_cast<std::uint32_t>(h[0]) | static_cast<std::uint32_t>(h[1]) << 8 |
              static_cast<std::uint32_t>(h[2]) << 16 | static_cast<std::uint32_t>(h[3]) << 24;
  out->data = bytes.substr(k_header, static_cast<std::size_t>(n) - k_header);
  set_error(error, err::none);
  return true;
}

bool Registry::set(std::string_view key, std::string_view name, std::uint32_t type, std::string_view data,
                   ErrorCode* error) {
  if (data.size() > reg::max_value_bytes) return set_error(error, err::invalid_parameter), false;
  ErrorCode e = err::none;
  const std::string folder = key_folder(key, &e);
  if (folder.empty()) return set_error(error, e), false;
  if (!make_dirs(folder, &e) || !key_exists(folder)) return set_error(error, e ? e : err::access_denied), false;
  std::string bytes(k_tag, 4);
  for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<char>(type >> s));
  bytes.append(data);

  const std::string target = value_file(folder, name);
  if (is_run_key(key)) {
    std::string command;
    const bool text = command_from_value(type, data, &command);
    if (!mirror_run_value(name, text ? &command : nullptr, &e)) return set_error(error, e), false;
  }
  if (!write_whole(target, bytes, &e)) {
    if (is_run_key(key)) {  // the entry goes back to what the value still says
      RegistryValue old;
      std::string command;
      ErrorCode ignored = err::none;
      const bool text = get(key, name, &old) && command_from_value(old.type, old.data, &command);
      mirror_run_value(name, text ? &command : nullptr, &ignored);
    }
    return set_error(error, e), false;
  }
  set_error(error, err::none);
  return true;
}

bool Registry::remove(std::string_view key, std::string_view name, ErrorCode* error) {
  ErrorCode e = err::none;
  const std::string folder = key_folder(key, &e);
  if (folder.empty()) return set_error(error, e), false;
  if (!key_exists(folder)) return set_error(error, err::file_not_found), false;
  if (!remove_file(value_file(folder, name), &e))
    return set_error(error, e == err::path_not_found ? err::file_not_found : e), false;
  if (is_run_key(key) && !mirror_run_value(name, nullptr, &e)) return set_error(error, e), false;
  set_error(error, err::none);
  return true;
}

}  // namespace kvos
