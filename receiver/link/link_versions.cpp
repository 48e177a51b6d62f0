/*
 * Keeps the per-pairing record of which link version has been used, and makes the small decisions
 * that depend on versions while a connection is set up. The record is a marker file named after
 * the version and the kid; its path, reading and writing all go through link_marker_path. Version
 * 4 markers are checked by content and replaced through a temporary file, while for version 3 mere
 * existence counts. The remaining functions keep no state: they judge a peer's version 4 offer,
 * spot a downgrade, choose the text for a refusal and sort a first message.
 */
#include "receiver/link/link_versions.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/hex_base64.h"

namespace kvlink {

namespace {
constexpr std::string_view k_v4_body = "v4\r\n";
constexpr std::string_view k_v3_body = "v3\r\n";
// Keeps temporary names apart when one process makes two within the same clock tick.
std::atomic<std::uint64_t> g_marker_counter{0};

// Creates path and never overwrites: an existing file makes the open fail. A failed write, sync or
// close removes the new file, so no partial body stays behind.
bool write_new_file(const std::string& path, std::string_view body, bool flush) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_new;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  // Returns without removing anything, since whatever is at path was not created by this call.
  if (!f) return false;
  bool ok = f.write_all(body.data(), body.size()) && (!flush || f.sync());
  // close() stands first so that it runs even after a failed write.
  ok = f.close() && ok;
  if (!ok) kvos::remove_file(path);
  return ok;
}
}  // namespace

// On unless the value is a well-formed four-byte dword of zero; a missing value, another type or
// another size all leave version 4 enabled.
bool link_v4_enabled() {
  kvos::RegistryValue v;
  if (!kvos::Registry::get("HKCU\\Software\\Korvanel", "LinkV4", &v)) return true;
  if (v.type != kvos::reg::dword || v.data.size() != 4) return true;
  return v.data != std::string(4, '\0');
}

std::string link_marker_path(int version, std::string_view kid, bool sender_side) {
  // The kid becomes part of a file name, so one that fails the check gives an empty path, which
  // the marker functions below treat as no marker or a failed write.
  if (!kvcore::is_hex16(kid)) return {};
  std::string name = "link-v" + std::to_string(version) + (sender_side ? "-sender-" : "-rx-");
  name += kid;
  name += ".ok";
  return kvcore::data_path(name);
}

// Gives 1 for an intact marker, 0 for none (or a bad kid), and -1 when something is there or the
// state can't be determined.
int read_v4_marker(std::string_view kid) {
  const std::string path = link_marker_path(4, kid);
  if (path.empty()) return 0;
  kvos::FileInfo info;
  kvos::ErrorCode err = 0;
  // Only the two not-found errors prove absence; an access error, for instance, gives -1.
  if (!kvos::path_info(path, false, &info, &err))
    return (err == kvos::err::file_not_found || err == kvos::err::path_not_found) ? 0 : -1;
  if (info.type != kvos::FileType::regular) return -1;
  kvos::OpenOptions o;
  o.read = true;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return -1;
  // Larger than the four-byte body, so a longer file reads as more than 4 bytes and isn't accepted
  // for its matching start.
  char buf[8];
  const std::int64_t n = f.read_full(buf, sizeof buf);
  return (n == 4 && std::string_view(buf, 4) == k_v4_body) ? 1 : -1;
}

// A damaged marker (-1) counts as present, so damage can't make a pairing look as if it had never
// used version 4.
bool has_v4_marker(std::string_view kid) { return read_v4_marker(kid) != 0; }

bool write_v4_marker(std::string_view kid) {
  const std::string path = link_marker_path(4, kid);
  if (path.empty()) return false;
  const int before = read_v4_marker(kid);
  if (before == 1) return true;
  const std::string stamp = std::to_string(kvos::current_process_id()) + "-" + std::to_string(kvos::tick_ms()) + "-" +
                            std::to_string(++g_marker_counter);
  const std::string fresh = path + "." + stamp + ".tmp";
  // The full body is flushed under a temporary name first, so path never shows a half-written
  // marker.
  if (!write_new_file(fresh, k_v4_body, true)) return false;
  if (before == -1) {
    const std::string bad = path + ".bad-" + stamp;
    kvos::FileInfo info;
    // Only a regular file is copied aside, up to 4096 bytes; the replacement goes ahead even if
    // that copy fails.
    if (kvos::path_info(path, false, &info) && info.type == kvos::FileType::regular) {
      std::string old;
      kvos::OpenOptions o;
      o.read = true;
      o.no_follow = true;
      if (kvos::File f = kvos::File::open(path, o)) {
        old.resize(4096);
        const std::int64_t n = f.read_full(old.data(), old.size());
        old.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      if (write_new_file(bad, old, true))
        kvlog::out("Link: the link setting %s was unreadable; kept as %s and written again\n", kvlog::text(path).c_str(),
                   kvlog::text(bad).c_str());
    }
    if (!kvos::move_replace(fresh, path, true)) {
      kvos::FileInfo now;
      const bool odd = kvos::path_info(path, false, &now) &&
                       (now.type == kvos::FileType::directory || now.type == kvos::FileType::symlink);
      // A directory or symlink that blocked the replace is renamed to the bad name, which is still
      // free because the copy above was skipped for it.
      if (!(odd && kvos::move_no_replace(path, bad, true) && kvos::move_replace(fresh, path, true)))
        kvos::remove_file(fresh);
    }
  } else {
    kvos::ErrorCode err = 0;
    // No replace here: a marker that another writer put in place since the first read stays, and
    // only the temporary file goes.
    if (!kvos::move_no_replace(fresh, path, true, &err)) kvos::remove_file(fresh);
  }
  // Reading back decides the result, so losing that race to an intact marker still counts as
  // success.
  return read_v4_marker(kid) == 1;
}

bool has_v3_marker(std::string_view kid) {
  const std::string path = link_marker_path(3, kid);
  kvos::FileInfo info;
  return !path.empty() && kvos::path_info(path, false, &info);
}

bool write_v3_marker(std::string_view kid) {
  const std::string path = link_marker_path(3, kid);
  if (path.empty()) return false;
  if (has_v3_marker(kid)) return true;
  // The result is ignored on purpose of the next line: if another writer created the file first,
  // the marker exists all the same.
  write_new_file(path, k_v3_body, false);
  return has_v3_marker(kid);
}

V4Claim read_v4_claim(const kvcore::FlatTable& line) {
  V4Claim c;
  if (!line.ok) {
    // A line that didn't parse counts as a present but invalid claim, not as a peer without
    // version 4.
    c.present = true;
    return c;
  }
  const kvcore::FlatMember* v4 = kvcore::flat_json_table_find(line, "v4");
  const kvcore::FlatMember* es = kvcore::flat_json_table_find(line, "es");
  c.present = v4 || es;
  // v4 must be the number 1, not the text "1", and es 128 hex digits for 64 bytes. Use c.es only
  // when valid is true.
  c.valid = v4 && !v4->is_string && v4->number == 1 && es && es->is_string && es->text.size() == 128 &&
            kvcore::hex_decode_into(es->text, c.es, 64);
  return c;
}

bool is_downgrade(bool link_is_v4, bool offered_v4, std::int64_t poll_v4c) {
  return !link_is_v4 && offered_v4 && poll_v4c == 1;
}

std::string link_refusal_text(std::int32_t code, bool v4_enabled) {
  switch (code) {
    case 3:
    case 2:
      // These two codes are notices, not refusals; with version 4 turned off here the text is
      // empty.
      return v4_enabled ? "Update Korvanel on your other PC. The link still works, with the older encryption" : "";
    case -1:
      return "Your other PC offered an older link than the one this pairing uses, so this PC refused it. Update "
             "Korvanel on your other PC, or pair again";
    case -4:
      return "Korvanel could not save a security setting in its data folder on this PC (%LOCALAPPDATA%\\Korvanel), "
             "so it did not connect. Make sure that folder isn't read-only or full, restart Korvanel on this PC, "
             "then try again";
    case -5:
      return "Something on your network changed the link between your PCs, so Korvanel stopped it. It now uses only "
             "the newer link. Try again, and check your network if it keeps happening";
    case -7:
      return "The newer link is turned off on this PC, but this pairing uses it, so this PC didn't connect. Turn it "
             "back on (LinkV4), or pair again";
    default:
      return {};
  }
}

int first_message_class(std::string_view line, bool remote_allowed) {
  // Checked before parsing, which bounds the work spent on a first message.
  if (line.size() > 1024) return 3;
  const kvcore::FlatObject o = kvcore::flat_json_read(line);
  if (!o.ok) return 3;
  std::string kind;
  for (const auto& m : o.members)
    if (m.key == "t" && m.is_string) kind = m.text;
  // Class 0 needs no remote permission; without it, the two remote kinds below end in 3 like an
  // unknown kind.
  if (kind == "auth2" || kind == "p2.start") return 0;
  if (remote_allowed && kind == "inv.hello") return 1;
  if (remote_allowed && kind == "rlogin") return 2;
  return 3;
}

}  // namespace kvlink
