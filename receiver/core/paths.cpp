#include "receiver/core/paths.h"

#include "receiver/core/text.h"

namespace kvcore {
namespace {

bool is_slash(char16_t c) { return c == u'\\' || c == u'/'; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Length of a Windows root name: a drive "C:", a server prefix "\\server", or the device prefixes
// "\\?" and "\\." (their slash is the root directory).
std::size_t root_name_length(std::u16string_view p) {
  if (p.size() >= 2 && p[1] == u':' && is_letter(p[0])) return 2;
  if (p.size() >= 2 && is_slash(p[0]) && is_slash(p[1])) {
    if (p.size() >= 4 && (p[2] == u'?' || p[2] == u'.') && is_slash(p[3])) return 3;
    if (p.size() >= 3 && !is_slash(p[2])) {
      std::size_t i = 3;
      while (i < p.size() && !is_slash(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

// Where the relative part begins: after the root name and the slashes that follow it.
std::size_t relative_start(std::u16string_view p) {
  std::size_t i = root_name_length(p);
  while (i < p.size() && is_slash(p[i])) ++i;
  return i;
}

bool plain_relative(std::u16string_view name) {
  if (name.empty()) return false;
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == u':') return false;
  return !is_slash(name[0]);
}

bool is_refused_char(unsigned char c, bool allow_slash) {
  switch (c) {
    case '/': return !allow_slash;
    case '\\': case ':': case '<': case '>': case '"': case '|': case '?': case '*': return true;
    default: return c < 0x20;
  }
}

// The rules that every kind of name shares, applied to one segment.
bool segment_ok(std::string_view s, bool allow_slash) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.back() == '.' || s.back() == ' ') return false;
  for (char c : s)
    if (is_refused_char(static_cast<unsigned char>(c), allow_slash)) return false;
  return !is_reserved_device_name(s);
}

bool ieq_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class View>
std::size_t parent_end(View p, std::size_t rel) {
  std::size_t last = View::npos;
  for (std::size_t i = p.size(); i > rel; --i) {
    if (p[i - 1] == '\\' || p[i - 1] == '/') {
      last = i - 1;
      break;
    }
  }
  if (last == View::npos) return rel;  // only the root is left
  std::size_t k = last;
  while (k > rel && (p[k - 1] == '\\' || p[k - 1] == '/')) --k;
  return k;
}

template <class View>
View last_component(View parent, std::size_t rel) {
  if (parent.size() <= rel) return View();
  std::size_t i = parent.size();
  while (i > rel && parent[i - 1] != '\\' && parent[i - 1] != '/') --i;
  return parent.substr(i);
}

}  // namespace

std::u16string path_join(std::u16string_view folder, std::u16string_view name) {
  if (plain_relative(name)) {
    std::u16string out(folder);
    const bool bare_drive = folder.size() == 2 && root_name_length(folder) == 2;
    if (!folder.empty() && !bare_drive && !is_slash(folder.back())) out.push_back(u'\\');
    out.append(name);
    return out;
  }
  const std::size_t name_root = root_name_length(name);
  const std::size_t folder_root = root_name_length(folder);
  const bool absolute = name_root > 0 && name.size() > name_root && is_slash(name[name_root]);
  if (absolute) return std::u16string(name);
  if (name_root > 0 && name.substr(0, name_root) != folder.substr(0, folder_root)) return std::u16string(name);
  if (name_root == 0 && !name.empty() && is_slash(name[0])) {
    std::u16string out(folder.substr(0, folder_root));
    out.append(name);
    return out;
  }
  std::u16string out(folder);
  const bool bare_root = folder.size() <= 2 && folder_root == folder.size();
  if (!bare_root && !is_slash(folder.back())) out.push_back(u'\\');
  out.append(name.substr(name_root));
  return out;
}

std::string path_join(std::string_view folder, std::string_view name) {
  if (folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
  std::string out(folder);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string parent_folder_name(std::u16string_view path) {
  const std::size_t rel = relative_start(path);
  const std::u16string_view parent = path.substr(0, parent_end(path, rel));
  return utf8_text_from_wide(last_component(parent, rel));
}

std::string parent_folder_name(std::string_view path) {
  std::size_t rel = 0;
  while (rel < path.size() && path[rel] == '/') ++rel;
  const std::string_view parent = path.substr(0, parent_end(path, rel));
  return std::string(last_component(parent, rel));
}

bool is_reserved_device_name(std::string_view name) {
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" || stem == "conout$")
    return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view tail = std::string_view(stem).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Superscript one, two and three also name the ports.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

bool is_safe_rel_path(std::string_view text) {
  if (text.empty() || text.size() > 400 || text.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_valid_utf8(seg) || !segment_ok(seg, false)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_safe_file_name(std::string_view text) { return is_valid_utf8(text) && segment_ok(text, false); }

bool is_safe_path(std::string_view segment) { return segment_ok(segment, true); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string file_url_decode_path(std::string_view text) { return percent_decode(text); }

std::string file_url_path(std::string_view text, bool* was_url) {
  const std::string trimmed = trim(text);
  if (was_url) *was_url = false;
  std::string path;
  if (ieq_prefix(trimmed, "file:///")) {
    path = file_url_decode_path(std::string_view(trimmed).substr(8));
    if (was_url) *was_url = true;
  } else if (ieq_prefix(trimmed, "file://")) {
    path = "//" + file_url_decode_path(std::string_view(trimmed).substr(7));
    if (was_url) *was_url = true;
  } else {
    path = trimmed;
  }
  if (path.size() >= 1025) return {};
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20) return {};
  if (!is_valid_utf8(path)) return {};
  const bool drive = path.size() >= 3 && is_letter(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  if (path.find(':', drive ? 2 : 0) != std::string::npos) return {};
  if (drive) return path;
  if (path.size() >= 5 && (path[0] == '\\' || path[0] == '/') && path[1] == path[0]) {
    const char third = path[2];
    if (third != '.' && third != '/' && third != '?' && third != '\\' && path.find_first_of("\\/", 3) != std::string::npos)
      return path;
  }
  return {};
}

std::u16string run_command_first_token(std::u16string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == u' ' || command[i] == u'\t')) ++i;
  if (i == command.size()) return {};
  if (command[i] != u'"') {
    std::size_t e = i;
    while (e < command.size() && command[e] != u' ' && command[e] != u'\t') ++e;
    return std::u16string(command.substr(i, e - i));
  }
  const std::size_t close = command.find(u'"', i + 1);
  if (close == std::u16string_view::npos) return {};
  if (close + 1 < command.size() && command[close + 1] != u' ' && command[close + 1] != u'\t') return {};
  return std::u16string(command.substr(i + 1, close - i - 1));
}

std::u16string two_digit_w(unsigned number) {
  std::u16string out;
  const std::string digits = std::to_string(number);
  if (number < 10) out.push_back(u'0');
  for (char c : digits) out.push_back(static_cast<char16_t>(c));
  return out;
}

}  // namespace kvcore
