/*
 * Decides whether a path names a plain local file that may be read, and if so takes its digest.
 * file_url_local turns a setting's text into a path. media_readiness tests such a path, resolves
 * it with native_resolve, tests the result again, walks it with linked_path_state and passes the
 * attributes seen there to media_hash. A refusal at one step ends the chain with a state text.
 * k_windows_paths picks the platform's rules at compile time, and calls share no changing state.
 */
#include "receiver/obsimport/import_paths.h"

#include <filesystem>
#include <vector>

#include "platform/disk_space.h"
#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/text.h"

namespace kvobsimport {

namespace {

constexpr std::size_t k_hash_block = 65536;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ASCII only, so the bytes of UTF-8 characters pass unchanged and no locale takes part.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts both signs on each platform, since path_class has to recognise a private place in either
// spelling; the walk uses native_separator instead.
bool separator(char c) { return c == '/' || c == '\\'; }

// Windows' path rules, where a drive path names this PC's own disk and '\\' separates as '/' does;
// elsewhere only '/' separates and ':' and '\\' are ordinary characters.
constexpr bool k_windows_paths = kvos::path_separator == '\\';

bool native_separator(char c) { return c == '/' || (k_windows_paths && c == '\\'); }

// Length of the path's root, which the walk does not examine: a drive and its separator ("C:\\"),
// else the leading separators.
std::size_t root_length(const std::string& path) {
  if (k_windows_paths && path.size() >= 3 && is_drive_letter_path(path) && separator(path[2])) return 3;
  std::size_t n = 0;
  while (n < path.size() && native_separator(path[n])) ++n;
  return n;
}

// Outcome of the walk from the root.
struct Walk {
  std::string state;
  kvos::FileType last = kvos::FileType::missing;
  // Stays true until one component below the root was examined, which tells "/" apart from a real
  // entry.
  bool root_only = true;
};

// Examines growing prefixes: for "/srv/a.png" first "/srv", then the whole path. `out` is
// overwritten at each step, so it ends with the last component examined, even when that is a link.
Walk walk_from_root(const std::string& path, PathAttributes* out) {
  Walk w;
  if (!kvos::is_absolute_path(path)) {
    w.state = k_state_unsupported;
    return w;
  }
  bool remote = false;
  // Asked before the first component, so that nothing on a network file system is examined.
  if (!kvos::volume_is_remote(path, &remote)) {
    w.state = k_state_unreadable;
    return w;
  }
  if (remote) {
    w.state = k_state_unsupported;
    return w;
  }
  std::size_t pos = root_length(path);
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !native_separator(path[end])) ++end;
    kvos::FileInfo info;
    kvos::ErrorCode e = kvos::err::none;
    if (!kvos::path_info(path.substr(0, end), false, &info, &e)) {
      w.state = e == kvos::err::file_not_found || e == kvos::err::path_not_found ? k_state_missing : k_state_unreadable;
      return w;
    }
    w.root_only = false;
    w.last = info.type;
    if (out) {
      out->size = info.size;
      out->write_time_ns = info.write_time_ns;
      out->device = info.device;
      out->inode = info.inode;
    }
    if (info.type == kvos::FileType::symlink) {
      w.state = k_state_linked;
      return w;
    }
    pos = end;
    while (pos < path.size() && native_separator(path[pos])) ++pos;
  }
  w.state = k_state_ready;
  return w;
}

}  // namespace

bool path_class(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool in_separator = false;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      // A run of separators closes one segment, and the extra round at i == path.size() closes the
      // last.
      if (!in_separator || i == path.size()) {
        while (!current.empty() && (current.back() == ' ' || current.back() == '.')) current.pop_back();
        segments.push_back(current);
        current.clear();
      }
      in_separator = true;
      continue;
    }
    in_separator = false;
    current.push_back(lower(path[i]));
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == ".farm-secrets") return true;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two segments.
    if (i + 2 < segments.size() && segments[i] == "obs-studio" && segments[i + 1] == "basic" &&
        segments[i + 2] == "profiles")
      return true;
  }
  return false;
}

std::string linked_path_state(const std::string& path, PathAttributes* out) {
  // Starts from the caller's values, so they survive when the walk examines nothing.
  PathAttributes seen = out ? *out : PathAttributes{};
  const Walk w = walk_from_root(path, &seen);
  if (out) *out = seen;
  if (w.state != k_state_ready) return w.state;
  if (w.root_only || w.last != kvos::FileType::regular) return k_state_not_a_file;
  return k_state_ready;
}

std::string linked_folder_state(const std::string& path) {
  const Walk w = walk_from_root(path, nullptr);
  if (w.state != k_state_ready) return w.state;
  // For "/" no component was examined and `last` is still missing, so root_only has to count as a
  // folder.
  return w.root_only || w.last == kvos::FileType::directory ? k_state_ready : k_state_not_a_file;
}

bool has_url_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-')) return false;
  }
  return false;
}

bool is_drive_letter_path(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

LocalPath file_url_local(std::string_view text) {
  // "C:/x" also looks like a scheme, so the drive test comes first. Text returned here is not
  // decoded: "a%20b.png" keeps its percent sign.
  if (is_drive_letter_path(text) || !has_url_scheme(text)) return {std::string(text), true};
  if (text.size() < 5 || lower(text[0]) != 'f' || lower(text[1]) != 'i' || lower(text[2]) != 'l' ||
      lower(text[3]) != 'e' || text[4] != ':')
    return {};
  std::string_view rest = text.substr(5);
  // Cut before decoding, so an encoded question mark stays part of the name: "/a%3Fb" gives
  // "/a?b".
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string_view after = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string lowered;
    for (char c : host) lowered.push_back(lower(c));
    if (!host.empty() && lowered != "localhost")
      return {"//" + std::string(host) + kvcore::percent_decode(after), true};
    rest = after;
  }
  std::string path = kvcore::percent_decode(rest);
  // After an empty host a drive arrives as "/C:/v.png"; the slash before it goes.
  if (path.size() >= 3 && path[0] == '/' && is_drive_letter_path(std::string_view(path).substr(1))) path.erase(0, 1);
  return {path, true};
}

bool windows_media_path_ok(std::string_view path) {
  std::string copy(path);
  for (char& c : copy)
    if (c == '/') c = '\\';
  if (copy.starts_with("\\\\") || path.starts_with("\\")) return false;
  if (is_drive_letter_path(copy) && (copy.size() < 3 || copy[2] != '\\')) return false;
  // Starts at 2 to pass over the drive's own colon at index 1.
  return copy.find(':', 2) == std::string::npos;
}

// Works on the text alone and follows no link, so links remain in the result for the walk to find.
// "/srv/obs" and "../m/./a.png" give "/srv/m/a.png".
std::string native_resolve(std::string_view folder, std::string_view path) {
  std::string normal;
  if constexpr (k_windows_paths) {
    // Windows' join (a drive path replaces the folder, "\\x" keeps its drive), in UTF-16 so that
    // no code page stands between the text and the file system.
    const std::filesystem::path joined(kvcore::path_join(kvcore::wide_from_utf8(folder), kvcore::wide_from_utf8(path)));
    const std::u8string text = joined.lexically_normal().generic_u8string();
    normal.assign(text.begin(), text.end());
    // "C:/" keeps its separator, since "C:" alone would mean the current folder of that drive.
    while (normal.size() > 1 && normal.back() == '/' && !(normal.size() == 3 && is_drive_letter_path(normal)))
      normal.pop_back();
  } else {
    normal = std::filesystem::path(kvcore::path_join(folder, path)).lexically_normal().generic_string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  }
  return normal;
}

MediaReadiness media_readiness(const std::string& base_folder, std::string_view path) {
  MediaReadiness r;
  // r.path stays empty, so the result does not repeat a private location.
  if (path_class(path)) {
    r.state = k_state_private;
    return r;
  }
  if constexpr (k_windows_paths) {
    // A network path, a path from the current drive's root and a drive-relative path are refused
    // before resolving; a drive path is this PC's own disk.
    std::string copy(path);
    for (char& c : copy)
      if (c == '/') c = '\\';
    if (copy.starts_with("\\") ||
        (is_drive_letter_path(copy) && (copy.size() < 3 || copy[2] != '\\'))) {
      r.state = k_state_unsupported;
      r.path = std::string(path);
      return r;
    }
  } else if (is_drive_letter_path(path) || path.substr(0, 2) == "//" || path.substr(0, 2) == "\\\\" ||
             path.substr(0, 2) == "/\\" || path.substr(0, 2) == "\\/") {
    // A Windows drive or network path names a disk of another PC; here ':' is an ordinary character.
    r.state = k_state_unsupported;
    r.path = std::string(path);
    return r;
  }
  // System calls end a name at NUL, so "a.png", NUL, "x" would open a different file than the text
  // says.
  if (path.find('\0') != std::string_view::npos) {
    r.state = k_state_unreadable;
    r.path = std::string(path);
    return r;
  }
  const std::string resolved = native_resolve(base_folder, path);
  // The second test is needed because a relative path may show its place once joined: folder
  // "/h/obs-studio/basic" with "profiles/x" has the three segments in a row only here.
  if (path_class(resolved)) {
    r.state = k_state_private;
    return r;
  }
  // A ':' past the drive's names an alternate data stream of a file, not the file.
  if (k_windows_paths && resolved.find(':', 2) != std::string::npos) {
    r.state = k_state_unsupported;
    r.path = resolved;
    return r;
  }
  PathAttributes before;
  const std::string state = linked_path_state(resolved, &before);
  if (state != k_state_ready) {
    r.state = state;
    r.path = resolved;
    return r;
  }
  return media_hash(resolved, before);
}

MediaReadiness media_hash(const std::string& resolved, const PathAttributes& before) {
  MediaReadiness r;
  r.path = resolved;
  kvos::File f = kvcore::open_read_nofollow(resolved);
  kvos::FileInfo opened;
  // The file may have been replaced since the walk, so its type is taken again from the open
  // handle.
  if (!f || !f.info(&opened) || opened.type != kvos::FileType::regular) {
    r.state = k_state_unreadable;
    return r;
  }
  kvcore::CngHash hash = kvcore::sha256_open();
  std::vector<unsigned char> block(k_hash_block);
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t n = f.read(block.data(), block.size());
    if (n < 0) {
      r.state = k_state_unreadable;
      return r;
    }
    if (n == 0) break;
    kvcore::sha256_update(hash, block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  const std::string digest = kvcore::sha256_finish_hex_cng(hash);
  kvos::FileInfo after;
  // Device and inode tie the open file to the one walked. If it grows from 7 to 9 bytes while
  // being read, total no longer equals before.size; a rewrite of equal length shows in the write
  // time.
  const bool same = f.info(&after) && opened.device == before.device && opened.inode == before.inode &&
                    total == before.size && total == after.size && after.write_time_ns == before.write_time_ns;
  // A changed file returns neither digest nor size, since the bytes hashed may mix two contents.
  if (!same) {
    r.state = k_state_changed;
    return r;
  }
  r.state = k_state_ready;
  r.sha256 = digest;
  r.size = total;
  return r;
}

}  // namespace kvobsimport
