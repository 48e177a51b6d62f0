/*
 * Turns the restore record into text and back: a header line, then one line per entry, its key and
 * values split by tabs. restore_flat keeps tabs and line ends out of the values, so restore_parse
 * can split without escapes. Parsing is all or nothing: any line it does not accept gives false
 * and leaves the caller's record freshly initialised.
 */
#include "plugin/livestudio/restore.h"

namespace kvls {
namespace {

// Keeps empty fields, so "peer", a tab and nothing more gives two, and even an empty line gives
// one; f[0] therefore always exists.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::string restore_flat(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string restore_text(const Restore& r) {
  std::string out = std::string(kRestoreHeader) + "\n";
  const auto line = [&out](std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) out += '\t';
      out += first ? std::string(f) : restore_flat(f);
      first = false;
    }
    out += '\n';
  };
  line({"profile", r.profile});
  line({"collection", r.collection});
  if (r.device_saved) {
    // Both device lines are written together, as restore_parse refuses one without the other.
    line({"device_before", r.before_id, r.before_name});
    line({"device_set", r.set_id, r.set_name});
    for (const std::string& peer : r.peers) line({"peer", peer});
  }
  if (r.vcam_by_us) line({"vcam_by_us", "1"});
  for (const SavedSource& s : r.sources) line({"src", s.uuid, std::to_string(s.monitoring)});
  return out;
}

bool restore_parse(std::string_view text, Restore* record) {
  *record = ls_record_init();
  if (text.empty()) return false;
  bool header = false, before_seen = false, set_seen = false;
  Restore r;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // After the last line, start goes one past the end to stop the loop; a closing line feed just
    // yields one empty line, which is skipped.
    start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!header) {
      if (line != kRestoreHeader) return false;
      header = true;
      continue;
    }
    const std::vector<std::string_view> f = split_tabs(line);
    const std::string_view key = f[0];
    if ((key == "profile" || key == "collection") && f.size() == 2) {
      (key == "profile" ? r.profile : r.collection) = std::string(f[1]);
    } else if (key == "device_before" && f.size() == 3) {
      r.before_id = f[1], r.before_name = f[2], before_seen = true;
    } else if (key == "device_set" && f.size() == 3) {
      r.set_id = f[1], r.set_name = f[2], set_seen = true;
    } else if (key == "peer" && f.size() == 2) {
      r.peers.emplace_back(f[1]);
    } else if (key == "vcam_by_us" && f.size() == 2) {
      r.vcam_by_us = f[1] == "1";
    } else if (key == "src" && f.size() == 3 && !f[1].empty() && f[1].size() <= 63 &&
               (f[2] == "0" || f[2] == "1" || f[2] == "2")) {
      // The condition admits only "0", "1" or "2", so subtracting '0' gives a valid monitoring
      // type.
      r.sources.push_back({std::string(f[1]), f[2][0] - '0'});
    } else {
      return false;
    }
  }
  if (!header || before_seen != set_seen) return false;
  // Not stored as a field of its own: the presence of the device lines says it.
  r.device_saved = before_seen;
  *record = std::move(r);
  return true;
}

}  // namespace kvls
