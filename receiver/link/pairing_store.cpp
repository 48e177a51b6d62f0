/*
 * Keeps the list of paired PCs in a sealed file and in kvrx::State, with the file written first.
 * load unprotects and parses the file into the list; a later change copies the list, lets the edit
 * alter the copy, has save_file write it and then swaps it in. outcome_, snapshot_ and unreadable_
 * remember what the file held when last read or written, and save_file refuses to write when the
 * file no longer fits them. load therefore has to run before the first save: a new store expects
 * no file and would refuse one that exists.
 */
#include "receiver/link/pairing_store.h"

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/protect.h"
#include "receiver/core/autostart.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/rx_process.h"

namespace kvlink {

namespace {

constexpr std::uint32_t k_retry_ms = 200;

// The characters are wiped before clear, which would otherwise free the memory with the key line
// still in it.
void wipe_lines(std::vector<std::string>& lines) {
  for (auto& l : lines) kvcore::wipe_string(l);
  lines.clear();
}

void wipe_records(std::vector<kvrx::PairingRecord>& records) {
  for (auto& r : records) kvcore::wipe_bytes(r.key.data(), r.key.size());
  records.clear();
}

// One try: 0 read, 1 absent, 2 failed.
int read_once(const std::string& path, std::uint64_t limit, std::string* bytes) {
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  o.no_follow = true;  // a link planted at the name is refused, as is a FIFO (File::open)
  kvos::ErrorCode error = 0;
  kvos::File f = kvos::File::open(path, o, &error);
  // Only these two codes mean that there is no file. Any other error, such as a denied access,
  // counts as failed, so a file that exists is not taken for a missing one.
  if (!f.valid()) return error == kvos::err::file_not_found || error == kvos::err::path_not_found ? 1 : 2;
  kvos::FileInfo info;
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (!f.info(&info) || info.type != kvos::FileType::regular || info.size > limit) return 2;
  std::string data(static_cast<std::size_t>(info.size), '\0');
  // A short read fails as a whole: the partial data is wiped and *bytes stays untouched. A file of
  // size 0 passes with an empty text.
  if (f.read_full(data.data(), data.size()) != static_cast<std::int64_t>(data.size())) {
    kvcore::wipe_string(data);
    return 2;
  }
  *bytes = std::move(data);
  return 0;
}

// The bytes hold a list that this program can open and parse.
bool readable_list(std::string_view blob) {
  if (blob.empty()) return false;
  std::string plain;
  bool ok = kvos::unprotect(blob, &plain);
  std::vector<kvrx::PairingRecord> records;
  ok = ok && parse_pairing_text(plain, &records);
  // The records were parsed just for the yes or no, so their keys are wiped at once.
  wipe_records(records);
  kvcore::wipe_string(plain);
  return ok;
}

}  // namespace

ReadOutcome read_with_retry(const std::string& path, std::uint64_t limit, std::string* bytes) {
  bytes->clear();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) kvos::sleep_ms(k_retry_ms);
    const int r = read_once(path, limit, bytes);
    if (r == 0) return ReadOutcome::found;
    if (r == 1) return ReadOutcome::absent;
  }
  return ReadOutcome::unreadable;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  // A final LF opens no extra line: "a\nb\n" and "a\nb" both give two lines, while "a\n\nb" gives
  // three with an empty one in the middle. The nine-line count of parse_pairing_text relies on
  // this.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool parse_pairing_text(std::string_view text, std::vector<kvrx::PairingRecord>* out) {
  out->clear();
  std::vector<std::string> lines = split_lines(text);
  // An empty text has 0 lines and passes, giving an empty list; that is what saving an empty list
  // writes.
  bool ok = lines.size() % 9 == 0;
  std::vector<kvrx::PairingRecord> records;
  for (std::size_t b = 0; ok && b < lines.size(); b += 9) {
    kvrx::PairingRecord r;
    // Line offsets within a block: 0 format, 1 kind, 2 name, 3 extra, 6 key in hex, 7 key id. The
    // two ports and the stamp (4, 5 and 8) are not looked at.
    ok = lines[b] == "kv-pair 2" && lines[b + 1] == "R" && hex_decode_exact(lines[b + 6], r.key.data(), 32);
    if (ok) {
      // The id is derived again from the key and must match the stored line exactly, so a key line
      // altered on its own is noticed.
      r.kid = key_id_text(r.key.data());
      ok = !r.kid.empty() && lines[b + 7] == r.kid;
    }
    if (!ok) {
      // This record is not in records yet, so wipe_records below would miss its key.
      kvcore::wipe_bytes(r.key.data(), r.key.size());
      break;
    }
    r.name = lines[b + 2];
    r.extra = lines[b + 3];
    records.push_back(std::move(r));
  }
  wipe_lines(lines);
  if (!ok) {
    wipe_records(records);
    return false;
  }
  *out = std::move(records);
  return true;
}

// The name and the extra text go in unescaped: an LF in either would push the later lines out of
// the places where parse_pairing_text looks for them.
std::string pairing_block(const kvrx::PairingRecord& record, std::uint16_t media_port, std::int64_t unix_ms) {
  char stamp[32];
  kvcore::iso_time_utc(unix_ms, stamp, sizeof stamp);
  std::string key_hex = kvcore::hex_encode(record.key.data(), 32);
  std::string out = "kv-pair 2\nR\n" + record.name + "\n" + record.extra + "\n" +
                    std::to_string(k_stored_control_port) + "\n" + std::to_string(media_port) + "\n" + key_hex +
                    "\n" + record.kid + "\n" + stamp + "\n";
  kvcore::wipe_string(key_hex);
  return out;
}

bool write_pairing_file(const std::string& path, std::string_view text, std::string* blob) {
  // blob is set only after the file has been replaced, so the caller can keep it as the bytes now
  // on disk.
  std::string sealed;
  if (path.empty() || !kvos::protect(k_pairing_description, text, &sealed)) return false;
  // The same unique-temporary-name replace (four names, no sharing, flushed, write-through move)
  // that the autostart marker uses.
  if (!kvcore::autostart_marker_write(path, sealed)) return false;
  *blob = std::move(sealed);
  return true;
}

bool parse_key_id_list(std::string_view text, std::vector<std::string>* ids) {
  ids->clear();
  // An id with its LF takes 17 bytes, so 544 bytes hold at most 32 ids, few enough for the linear
  // duplicate search below.
  if (text.empty() || text.size() > 544) return false;
  for (const std::string& line : split_lines(text)) {
    if (line.empty()) continue;
    if (!kvcore::is_hex16(line)) {
      ids->clear();
      return false;
    }
    bool seen = false;
    for (const auto& id : *ids) seen = seen || id == line;
    if (!seen) ids->push_back(line);
  }
  return !ids->empty();
}

// ---------------------------------------------------------------------------------------------

PairingStore& pairing_store() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static PairingStore store;
  return store;
}

void PairingStore::set_folder_for_test(std::string folder) {
  std::lock_guard<std::mutex> l(mutex_);
  folder_ = std::move(folder);
  // What was remembered belongs to the old folder's file. Left in place, it would make the next
  // save compare the new folder's file with the wrong snapshot.
  outcome_ = ReadOutcome::absent;
  kvcore::wipe_string(snapshot_);
  unreadable_ = false;
}

// Takes no lock itself: the callers already hold mutex_, which cannot be locked twice by one
// thread.
std::string PairingStore::folder() { return folder_.empty() ? kvcore::data_dir() : folder_; }

ReadOutcome PairingStore::snapshot_outcome() {
  std::lock_guard<std::mutex> l(mutex_);
  return outcome_;
}

bool PairingStore::unreadable_mark() {
  std::lock_guard<std::mutex> l(mutex_);
  return unreadable_;
}

void PairingStore::load(kvrx::State& st) {
  // With no_save set the file is not even read, and the list stays as it is.
  if (kvrx::no_save.load()) return;
  std::lock_guard<std::mutex> l(mutex_);
  const std::string dir = folder();
  const std::string path = dir.empty() ? std::string() : dir + "/" + std::string(k_pairing_file);
  std::string bytes;
  outcome_ = path.empty() ? ReadOutcome::unreadable : read_with_retry(path, k_pairing_file_limit, &bytes);
  kvcore::wipe_string(snapshot_);
  // Kept even when the bytes turn out not to parse: save_file sets an unreadable file aside only
  // if it still holds these same bytes.
  snapshot_ = bytes;
  unreadable_ = outcome_ == ReadOutcome::unreadable;
  if (unreadable_) {
    kvlog::out("Pairing: receiver-pair-v2.bin is there but could not be opened (pair again to replace it)\n");
  } else if (outcome_ == ReadOutcome::found) {
    std::string plain;
    std::vector<kvrx::PairingRecord> records;
    if (bytes.empty() || !kvos::unprotect(bytes, &plain) || !parse_pairing_text(plain, &records)) {
      unreadable_ = true;
      kvlog::out("Pairing: receiver-pair-v2.bin is there but could not be read (it is kept; the next pairing "
                 "sets it aside)\n");
    } else {
      std::lock_guard<std::mutex> sl(st.mutex);
      // Appends to the list, so a second load into the same state would double the records.
      for (auto& r : records) st.paired_pcs.push_back(r);
      ++revision_;
    }
    wipe_records(records);
    kvcore::wipe_string(plain);
  }
  kvcore::wipe_string(bytes);
}

// Expects mutex_ held and the state lock free, since it reads, may sleep for a retry and writes.
bool PairingStore::save_file(const std::vector<kvrx::PairingRecord>& list, std::uint16_t media_port) {
  const std::string dir = folder();
  // Held until the function returns, so the comparison and the replacement below are one step for
  // other receivers that take this lock.
  kvcore::LockFile lock = kvcore::lock_file_open(dir, k_pairing_lock, 0);
  if (!lock.held()) {
    const char* why = lock.error == kvos::err::sharing_violation || lock.error == kvos::err::lock_violation ? "busy"
                      : lock.error == kvos::err::access_denied                                            ? "denied"
                                                                                                           : "path";
    kvlog::out("WARNING: the pairing list is busy (%s): nothing saved, try again\n", why);
    return false;
  }
  const std::string path = dir + "/" + std::string(k_pairing_file);

  std::string now_bytes;
  const ReadOutcome now = read_with_retry(path, k_pairing_file_limit, &now_bytes);
  bool unchanged = false;
  // After an unreadable start there is no snapshot to compare, so the save goes on only if the
  // file is gone or can be read but holds no valid list; a valid list there would be lost.
  // Otherwise the outcome must be the same as before and, for a found file, the bytes too: absent
  // at load and found now is a change.
  if (outcome_ == ReadOutcome::unreadable)
    unchanged = now == ReadOutcome::absent || (now == ReadOutcome::found && !readable_list(now_bytes));
  else if (now == outcome_)
    unchanged = now == ReadOutcome::absent || now_bytes == snapshot_;
  kvcore::wipe_string(now_bytes);
  if (!unchanged) {
    kvlog::out("WARNING: the pairing list was changed by another Receiver: nothing saved (restart the Receiver)\n");
    return false;
  }

  if (now == ReadOutcome::found && unreadable_) {
    std::string kept;
    if (!kvcore::set_aside_file(path, "unreadable", &kept)) {
      kvlog::out("WARNING: the unreadable pairing list could not be set aside: nothing saved\n");
      return false;
    }
    kvlog::out("Pairing: the unreadable pairing list was kept as %s\n", kept.c_str());
    // The old file has been moved away. If the write below fails, the next save must expect no
    // file here, or it would report a change by another receiver.
    outcome_ = ReadOutcome::absent;
    kvcore::wipe_string(snapshot_);
  }

  std::string text;
  // One stamp for the whole save: all blocks are rewritten, so older pairings get the new time as
  // well.
  const std::int64_t stamp = kvcore::unix_millis();
  for (const auto& r : list) text += pairing_block(r, media_port, stamp);
  std::string blob;
  const bool written = write_pairing_file(path, text, &blob);
  kvcore::wipe_string(text);
  if (!written) {
    kvlog::out("WARNING: could not save the pairing to %s\n", dir.c_str());
    return false;
  }
  // Reached only after a successful write. The snapshot is now our own bytes, so our next save
  // does not take them for a foreign change.
  outcome_ = ReadOutcome::found;
  snapshot_ = std::move(blob);
  unreadable_ = false;
  return true;
}

PairingStore::Change PairingStore::change(kvrx::State& st, const Edit& edit, const Apply& apply) {
  std::lock_guard<std::mutex> l(mutex_);
  // Every change of the list goes through this mutex, so the list can move under us only by a
  // load; then the edit runs again on the new list (the file was written from the old one, and
  // the next round writes the new one).
  for (int round = 0; round < 3; ++round) {
    std::vector<kvrx::PairingRecord> copy;
    std::uint64_t revision = 0;
    std::uint16_t media_port = 0;
    {
      std::lock_guard<std::mutex> sl(st.mutex);
      copy = st.paired_pcs;
      revision = revision_;
      media_port = st.media_port;
      // The edit runs with both locks held, so it must not lock the state or call back into the
      // store; either would deadlock.
      if (!edit(copy)) {
        wipe_records(copy);
        return Change::refused;
      }
    }
    // With no_save set the file is skipped, but the change still reaches the list in memory and
    // counts as saved.
    if (!kvrx::no_save.load() && !save_file(copy, media_port)) {
      wipe_records(copy);
      return Change::failed;
    }
    std::lock_guard<std::mutex> sl(st.mutex);
    if (revision != revision_) {
      wipe_records(copy);
      continue;
    }
    // After the swap copy holds the old list, which apply may still inspect before its keys are
    // wiped.
    st.paired_pcs.swap(copy);
    ++revision_;
    if (apply) apply(copy);
    wipe_records(copy);
    return Change::saved;
  }
  return Change::failed;
}

bool PairingStore::save_pairing_list(kvrx::State& st, std::vector<kvrx::PairingRecord> list) {
  const bool ok = change(st, [&](std::vector<kvrx::PairingRecord>& copy) {
    // Copied and not moved, because change may run the edit again in a later round and would then
    // find list empty.
    copy = list;
    return true;
  }) == Change::saved;
  wipe_records(list);
  return ok;
}

}  // namespace kvlink
