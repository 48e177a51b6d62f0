// The Remote pairings table and its file, remote-bind-live.bin.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/protect.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/remote_live.h"

namespace kvrw {

void RemoteRecord::wipe() {
  for (auto& v : values) kvcore::wipe_bytes(v.data(), v.size());
}

// The wipe comes before the fresh record is assigned, which then clears what wipe() leaves, such
// as kid and sequence. The saved records and the window flag stay as they are.
void RemoteTable::end_invite() {
  invite_pending = false;
  invite_deadline = 0;
  kvcore::wipe_bytes(invite_key.data(), invite_key.size());
  invite_record.wipe();
  invite_record = RemoteRecord();
}

RemoteTable::~RemoteTable() {
  for (auto& [kid, r] : records) r.wipe();
  end_invite();
}

namespace {

bool is_kid(std::string_view text) { return kvcore::is_hex16_lower(text); }

// Reads an unsigned decimal of at most 20 digits that fits 64 bits.
bool read_u64(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. At the last digit of 18446744073709551615, v is
    // 1844674407370955161 and so is the limit, which passes; a last digit of 6 lowers the limit by
    // one and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits at each single space and keeps empty pieces, so a doubled or trailing space changes the
// field count that the parser checks. The views point into the caller's text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= line.size() && out.size() < 16) {
    const std::size_t sp = line.find(' ', i);
    out.push_back(line.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i));
    if (sp == std::string_view::npos) break;
    i = sp + 1;
  }
  return out;
}

// Resets only the part that goes to the file; path, invite and window stay. Records are wiped
// before clear(), after which they could not be reached.
void clear_saved(RemoteTable& t) {
  for (auto& [kid, r] : t.records) r.wipe();
  t.records.clear();
  t.current.clear();
  t.revision = t.committed_mark = t.newest_sequence = 0;
}

}  // namespace

void take_saved_part(RemoteTable& to, const RemoteTable& from) {
  to.records = from.records;
  to.current = from.current;
  to.revision = from.revision;
  to.committed_mark = from.committed_mark;
  to.newest_sequence = from.newest_sequence;
}

// The working copy for a change: callers edit it and pass it to save_remote_bind, so t keeps its
// records when the write fails. It carries none of t's path, invite or window.
RemoteTable saved_copy(const RemoteTable& t) {
  RemoteTable c;
  take_saved_part(c, t);
  return c;
}

// An empty table gives "KVRS5 - 0 0 0". A record line has ten fields: rec, state, kid, five values
// of 64 hex digits, stamp and sequence; expiry is not written. The text holds the values in plain
// hex, so the caller wipes it.
std::string remote_bind_state_text(const RemoteTable& t) {
  std::string out = "KVRS5 " + (t.current.empty() ? std::string("-") : t.current) + " " +
                    std::to_string(t.revision) + " " + std::to_string(t.committed_mark) + " " +
                    std::to_string(t.newest_sequence) + "\n";
  for (const auto& [kid, r] : t.records) {
    if (r.state != 1 && r.state != 2) continue;  // an invite's record not yet acknowledged stays out
    out += "rec " + std::to_string(r.state) + " " + kid;
    for (const auto& v : r.values) out += " " + kvcore::hex_encode(v.data(), 32);
    out += " " + std::to_string(r.stamp) + " " + std::to_string(r.sequence) + "\n";
  }
  return out;
}

// On a refusal the saved part of t is left empty, never half read. Because the text must end in a
// newline, the search for each line's end always succeeds.
bool parse_remote_bind_text(std::string_view text, RemoteTable& t) {
  clear_saved(t);
  if (text.empty() || text.back() != '\n') return false;
  bool first = true;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    const std::vector<std::string_view> f = fields(line);
    if (first) {
      first = false;
      if (f.size() != 5 || f[0] != "KVRS5") return clear_saved(t), false;
      if (f[1] != "-" && !is_kid(f[1])) return clear_saved(t), false;
      t.current = f[1] == "-" ? std::string() : std::string(f[1]);
      if (!read_u64(f[2], &t.revision) || !read_u64(f[3], &t.committed_mark) || !read_u64(f[4], &t.newest_sequence))
        return clear_saved(t), false;
      continue;
    }
    RemoteRecord r;
    bool ok = f.size() == 10 && f[0] == "rec" && (f[1] == "0" || f[1] == "1" || f[1] == "2") && is_kid(f[2]);
    for (int i = 0; ok && i < 5; ++i)
      ok = f[3 + i].size() == 64 && kvcore::is_hex_lower(f[3 + i], 64) &&
           kvcore::hex_decode_into(f[3 + i], r.values[i].data(), 32);
    ok = ok && read_u64(f[8], &r.stamp) && read_u64(f[9], &r.sequence);
    if (!ok) {
      r.wipe();
      return clear_saved(t), false;
    }
    r.state = f[1][0] - '0';
    r.kid = std::string(f[2]);
    // A repeated kid lands in the same slot and the later line wins; the earlier values are wiped
    // before being overwritten.
    auto& slot = t.records[r.kid];
    slot.wipe();
    slot = r;
    r.wipe();
  }
  return !first;
}

// Writes n to the file first and only then makes it t's saved part, so false means t is unchanged.
// With an empty path only the memory changes. n must not be t itself, since clear_saved(t) would
// empty it before the copy.
bool save_remote_bind(RemoteTable& t, const RemoteTable& n) {
  if (!t.path.empty()) {
    std::string text = remote_bind_state_text(n);
    std::string blob;
    const bool sealed = kvos::protect(k_bind_description, text, &blob);
    kvcore::wipe_string(text);
    if (!sealed || !kvcore::write_file_atomic_flush(t.path, blob)) return false;
  }
  clear_saved(t);
  take_saved_part(t, n);
  return true;
}

// A missing file gives true and an empty table; a file that cannot be read, unprotected or parsed
// gives false. The path is kept either way for later saves.
bool load_remote_bind(RemoteTable& t, const std::string& path) {
  clear_saved(t);
  t.path = path;
  std::string blob;
  kvos::FileInfo info;
  if (!kvos::path_info(path, false, &info)) return true;  // no file: no Remote pairings
  if (!kvcore::read_small_file(path, k_bind_file_limit, &blob) || blob.empty() || blob.size() >= k_bind_file_limit)
    return false;
  std::string plain, description;
  if (!kvos::unprotect(blob, &plain, &description) || description != k_bind_description) {
    kvcore::wipe_string(plain);
    return false;
  }
  const bool ok = parse_remote_bind_text(plain, t);
  kvcore::wipe_string(plain);
  return ok;
}

// The pointer leads into t.records, which a successful save_remote_bind replaces, so it must not
// be used after a save.
const RemoteRecord* remote_find(const RemoteTable& t, const std::string& kid) {
  const auto it = t.records.find(kid);
  return it == t.records.end() ? nullptr : &it->second;
}

// A deadline equal to now_ms counts as passed. Only records in state 1 are dropped, by expiry or
// because a later pairing was committed: with committed_mark 6, one of sequence 5 goes.
void expire_remote_windows(RemoteTable& t, std::uint64_t now_ms) {
  if (t.invite_pending && now_ms >= t.invite_deadline) t.end_invite();
  if (t.window_open && now_ms >= t.window_deadline) t.window_open = false;
  bool dropped = false;
  RemoteTable copy = saved_copy(t);
  for (auto it = copy.records.begin(); it != copy.records.end();) {
    const RemoteRecord& r = it->second;
    if (r.state == 1 && (r.expiry <= now_ms || r.sequence < copy.committed_mark)) {
      it->second.wipe();
      it = copy.records.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (!dropped) return;
  // The stale records go even when the file cannot be written now: a later save writes it.
  if (!save_remote_bind(t, copy)) {
    const std::string path = t.path;
    // With an empty path save_remote_bind skips the file and just replaces the records in memory.
    t.path.clear();
    save_remote_bind(t, copy);
    t.path = path;
  }
}

// Returns 3 for a committed record, 2 for a saved one not yet committed, 1 for the open invite and
// 0 for no match. If a saved record has this kid, the invite is not tried.
int check_bind_key(RemoteTable& t, const std::string& kid, const std::uint8_t value[32], std::uint64_t now_ms) {
  expire_remote_windows(t, now_ms);
  if (const RemoteRecord* r = remote_find(t, kid)) {
    if (!kvlink::ct_equal_bytes(r->values[1].data(), value, 32)) return 0;
    return r->state == 2 ? 3 : 2;
  }
  if (t.invite_pending && t.invite_record.kid == kid &&
      kvlink::ct_equal_bytes(t.invite_record.values[1].data(), value, 32))
    return 1;
  return 0;
}

// Turns the open invite into a saved record in state 1 and hands out its values[3]. A repeat with
// the same value then finds that record and gets the same answer without another save.
bool check_commit_key(RemoteTable& t, const std::string& kid, const std::uint8_t value[32], const ClockPair& now,
                      std::uint8_t out[32]) {
  expire_remote_windows(t, now.tick_ms);
  if (const RemoteRecord* r = remote_find(t, kid)) {
    if (!kvlink::ct_equal_bytes(r->values[2].data(), value, 32)) return false;
    std::memcpy(out, r->values[3].data(), 32);
    return true;
  }
  if (!t.invite_pending || t.invite_record.kid != kid ||
      !kvlink::ct_equal_bytes(t.invite_record.values[2].data(), value, 32))
    return false;
  RemoteTable copy = saved_copy(t);
  RemoteRecord r = t.invite_record;
  r.state = 1;
  r.stamp = now.unix_s;
  r.expiry = now.tick_ms + k_pending_ms;
  if (copy.newest_sequence < r.sequence) copy.newest_sequence = r.sequence;
  copy.records[kid] = r;
  // If the save fails, out is not filled and the invite stays open, so the call can be repeated
  // until the invite's deadline.
  const bool saved = save_remote_bind(t, copy);
  if (saved) {
    std::memcpy(out, r.values[3].data(), 32);
    t.end_invite();
  }
  r.wipe();
  return saved;
}

// With A current, B, C and D pending at sequences 5, 6 and 7, and a mark of 4, committing C drops
// A and B, keeps D, makes C current and raises the mark to 6.
void merge_committed(RemoteTable& copy, const RemoteRecord& r) {
  for (auto it = copy.records.begin(); it != copy.records.end();) {
    const bool other = it->first != r.kid;
    const bool drop = other && (it->first == copy.current || (it->second.state == 1 && it->second.sequence < r.sequence));
    if (drop) {
      it->second.wipe();
      it = copy.records.erase(it);
    } else {
      ++it;
    }
  }
  copy.current = r.kid;
  copy.revision += 1;
  if (copy.committed_mark < r.sequence) copy.committed_mark = r.sequence;
}

// A sequence equal to committed_mark is still accepted. The counter rises only after the save, so
// it counts commits that took effect.
bool commit_remote(RemoteTable& t, const std::string& kid) {
  const RemoteRecord* found = remote_find(t, kid);
  if (!found || found->state != 1 || found->sequence < t.committed_mark) return false;
  RemoteTable copy = saved_copy(t);
  RemoteRecord& r = copy.records[kid];
  r.state = 2;
  r.expiry = 0;
  RemoteRecord committed = r;
  merge_committed(copy, committed);
  committed.wipe();
  if (!save_remote_bind(t, copy)) return false;
  t.commit_counter += 1;
  return true;
}

}  // namespace kvrw
