/*
 * Keeps the edit grants in memory and in a small JSON file, and takes a grant back when its
 * pairing goes. The operations that read or change the store lock its mutex, load the file on
 * first use, edit a copy of the list, save it, and adopt the copy once the save has worked. A
 * failed save that was meant to take a grant away ends in quarantine, which turns the whole store
 * off rather than leave an old "on" in force. Revocation goes further: it removes the entry,
 * zeroes two words in the edit block, wakes the host and stops a session on a detached thread.
 */
#include "receiver/link/edit_grants.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_process.h"

namespace kvlink {

namespace {

using kvobsimport::Json;

// Counts stop threads from just before their start until their stop call has returned, so zero
// means none is still running.
std::atomic<int> g_stop_threads{0};

bool exists(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info);
}

// A non-negative decimal integer without fraction or exponent, at most `max`.
bool int_member(const Json& v, std::uint64_t max, std::uint64_t* out) {
  // The text is checked as well as the value: 1.0 and 1e3 are whole numbers but are refused for
  // their spelling.
  if (v.kind != Json::k_number) return false;
  if (v.text.find_first_of(".eE") != std::string::npos) return false;
  std::uint64_t n = 0;
  if (!v.as_int(n) || n > max) return false;
  *out = n;
  return true;
}

bool write_text(const std::string& path, kvos::Create how, kvos::Share share, std::string_view text) {
  kvos::OpenOptions o;
  o.write = true;
  o.create = how;
  o.share = share;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f.valid()) return false;
  // Without the truncation a shorter text would leave the tail of the old one behind it, and the
  // file would no longer parse.
  if (how == kvos::Create::open_existing && !f.truncate(0)) return false;
  return f.write_all(text.data(), text.size()) && f.sync();
}

// One UTF-8 character at text[i]: its length, or 0 when the bytes there are no valid character or
// one the editor host refuses in a name (controls, U+2028, U+2029).
std::size_t name_char(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = kvcore::utf8_char_at(text, i, &cp);
  return n != 0 && !kvcore::is_control_char(cp) ? n : 0;
}

}  // namespace

bool edit_kid_ok(std::string_view kid) {
  if (kid.size() != 16) return false;
  for (char c : kid)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

EditGrants& edit_grants_store() {
  // Allocated with new and not deleted, so no destructor runs at exit while another thread may
  // still use the store.
  static EditGrants* store = [] {
    auto* s = new EditGrants;
    if (!kvrx::no_save.load()) s->path = kvcore::data_path("edit-grants.json");
    s->loaded = false;
    return s;
  }();
  return *store;
}

bool EditGrants::parse(std::string_view text, std::uint32_t* next_out, std::vector<Entry>* out) {
  Json j;
  try {
    j = kvobsimport::json_parse(text);
  } catch (const std::exception&) {
    return false;
  }
  if (j.kind != Json::k_object) return false;
  for (const auto& k : j.keys)
    if (k != "v" && k != "next" && k != "grants") return false;
  std::uint64_t v = 0, next = 0;
  if (!int_member(j.member("v"), 1, &v) || v != 1) return false;
  // The bound is the largest 32-bit value, which makes the narrowing casts of next and of the
  // generations below lossless.
  if (!int_member(j.member("next"), k_grants_next_max, &next)) return false;
  const Json& list = j.member("grants");
  if (list.kind != Json::k_array || list.values.size() > k_grants_max_entries) return false;
  // Filled locally, so the caller's outputs stay untouched when a later entry is refused.
  std::vector<Entry> entries;
  for (const Json& g : list.values) {
    if (g.kind != Json::k_object) return false;
    bool has_scope = false;
    for (const auto& k : g.keys) {
      if (k == "scope") {
        has_scope = true;
      } else if (k != "kid" && k != "generation" && k != "on" && k != "since") {
        return false;
      }
    }
    // The loop above lets just the known names through; the count catches a missing one. An entry
    // with kid, on and since has three keys and is refused.
    if (g.keys.size() != (has_scope ? 5u : 4u)) return false;
    std::uint64_t scope = 0, generation = 0, since = 0;
    if (has_scope && (!int_member(g.member("scope"), 3, &scope) || scope < 2)) return false;
    const Json& kid = g.member("kid");
    if (kid.kind != Json::k_string || !edit_kid_ok(kid.text)) return false;
    // No stored generation may exceed next, since a new one is made by raising next. With next 3,
    // a stored generation 4 would be handed out a second time. Zero is kept for "no grant".
    if (!int_member(g.member("generation"), next, &generation) || generation < 1) return false;
    const Json& on = g.member("on");
    if (on.kind != Json::k_bool) return false;
    if (!int_member(g.member("since"), 9223372036854775807ull, &since)) return false;
    for (const Entry& e : entries)
      if (e.kid == kid.text) return false;
    // Grants of older files (no scope, or scope 2) did not cover the scenes this editor changes.
    entries.push_back({kid.text, static_cast<std::uint32_t>(generation), on.as_bool() && scope == 3,
                       static_cast<std::int64_t>(since)});
  }
  *next_out = static_cast<std::uint32_t>(next);
  *out = std::move(entries);
  return true;
}

// The key id goes in unescaped because parse and set admit nothing but sixteen hex digits. Scope
// is written as 3 even for an entry that came from an older file; parse has already turned that
// one off, so rewriting it grants nothing.
std::string EditGrants::to_json(std::uint32_t next, const std::vector<Entry>& list) {
  std::string out = "{\"v\":1,\"next\":" + std::to_string(next) + ",\"grants\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Entry& e = list[i];
    if (i) out += ',';
    out += "{\"kid\":\"" + e.kid + "\",\"generation\":" + std::to_string(e.generation) +
           ",\"on\":" + (e.on ? "true" : "false") + ",\"since\":" + std::to_string(e.since) + ",\"scope\":3}";
  }
  return out + "]}\n";
}

void EditGrants::load() {
  if (loaded) return;
  // Set before the reading starts, so a failed load is not tried again; its result stands until an
  // update succeeds.
  loaded = true;
  revoked = false;
  next = 0;
  entries.clear();
  if (path.empty()) return;
  // Looked at before the file, because the marker is written when the file could be neither moved
  // nor emptied and may still list grants that are on.
  if (exists(marker_path())) {
    revoked = true;
    return;
  }
  kvos::OpenOptions o;
  o.read = true;
  // Write access is requested though load just reads, so a file this user may not write takes the
  // failed-open branch below.
  o.write = true;
  o.share = kvos::Share::read;
  o.create = kvos::Create::open_existing;
  o.no_follow = true;  // a link in place of the file is no grants file of ours
  kvos::ErrorCode err = 0;
  kvos::File f = kvos::File::open(path, o, &err);
  if (!f.valid()) {
    // No file yet is the normal first start: no grants, a counter at 0, and no revocation.
    if (err == kvos::err::file_not_found || err == kvos::err::path_not_found) return;
    revoked = true;
    kvlog::out("Edit grants: %s could not be opened; every edit grant is off\n", kvlog::text(path).c_str());
    return;
  }
  std::string text;
  bool ok = true;
  char buf[4096];
  for (;;) {
    const std::int64_t n = f.read(buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so exactly 65,536 bytes pass and 65,537 fail, while memory use
    // stays within one buffer of the limit.
    if (text.size() > k_grants_file_limit) {
      ok = false;
      break;
    }
  }
  // Closed before the move below, since Windows does not rename a file that is held open without
  // delete sharing.
  f.reset();
  std::uint32_t parsed_next = 0;
  std::vector<Entry> parsed;
  if (ok && parse(text, &parsed_next, &parsed)) {
    next = parsed_next;
    entries = std::move(parsed);
    return;
  }
  revoked = true;
  kvos::move_replace(path, path + ".bad", true);
  kvlog::out("Edit grants: %s was unreadable; kept as %s.bad, and every edit grant is off\n",
             kvlog::text(path).c_str(), kvlog::text(path).c_str());
}

bool EditGrants::save(std::uint32_t n, const std::vector<Entry>& list) const {
  // With no path the change lives in memory, and callers must see success in order to adopt it.
  if (path.empty()) return true;
  const std::string tmp = path + ".tmp";
  if (!write_text(tmp, kvos::Create::create_always, kvos::Share::none, to_json(n, list))) {
    kvos::remove_file(tmp);
    return false;
  }
  // Until this move succeeds the old file keeps its earlier grants. That is why callers that were
  // taking a grant away follow a failed save with quarantine.
  if (!kvos::move_replace(tmp, path, true)) {
    kvos::remove_file(tmp);
    return false;
  }
  return true;
}

bool EditGrants::write_empty() const {
  // Opening the existing file needs no new name in the folder, so this can work where save and the
  // move to ".bad" cannot.
  return write_text(path, kvos::Create::open_existing, kvos::Share::all, to_json(0, {}));
}

void EditGrants::quarantine() {
  // Memory is cleared first, so the grants are off in this run whatever the disk steps below
  // achieve.
  entries.clear();
  next = 0;
  revoked = true;
  if (path.empty()) return;
  // A file that is already gone needs no further step, as the next load then finds no grants.
  if (kvos::move_replace(path, path + ".bad", true) || !exists(path)) return;
  if (write_empty()) return;
  write_text(marker_path(), kvos::Create::create_new, kvos::Share::none, "revoked");
}

bool EditGrants::clear_revoked() const {
  if (path.empty() || !exists(marker_path())) return true;
  return kvos::remove_file(marker_path());
}

std::ptrdiff_t EditGrants::find(const std::vector<Entry>& list, const std::string& kid) const {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].kid == kid) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

bool EditGrants::set(std::uint32_t& n, std::vector<Entry>& copy, const std::string& kid, bool on,
                     std::int64_t now) const {
  // At the largest counter value another increment would wrap to 0, the value that means no grant,
  // so changes stop there.
  if (!edit_kid_ok(kid) || n == k_grants_next_max) return false;
  const std::ptrdiff_t at = find(copy, kid);
  if (at >= 0) {
    Entry& e = copy[static_cast<std::size_t>(at)];
    // Repeating the current state spends no generation, so requests that carry the present one
    // stay valid.
    if (e.on == on) return true;
    e.on = on;
    e.generation = ++n;
    e.since = now;
    return true;
  }
  if (copy.size() >= k_grants_max_entries) return false;
  copy.push_back({kid, ++n, on, now});
  return true;
}

bool EditGrants::prune(std::vector<Entry>& copy, const std::vector<std::string>& paired) const {
  bool dropped = false;
  // Runs from the back so that an erase does not shift the entries still to be visited.
  for (std::size_t i = copy.size(); i-- > 0;) {
    bool keep = false;
    for (const auto& k : paired) keep = keep || k == copy[i].kid;
    if (!keep) {
      copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
      dropped = true;
    }
  }
  return dropped;
}

EditGrants::Entry EditGrants::get(const std::string& kid) {
  std::lock_guard<std::mutex> l(mutex);
  load();
  // Generation 0 marks the absence of a grant; parse and set give stored entries at least 1.
  const Entry none{kid, 0, false, 0};
  if (revoked) return none;
  const std::ptrdiff_t at = find(entries, kid);
  return at < 0 ? none : entries[static_cast<std::size_t>(at)];
}

bool EditGrants::update(const std::string& kid, bool on, std::int64_t now) {
  std::lock_guard<std::mutex> l(mutex);
  load();
  std::uint32_t n = next;
  std::vector<Entry> copy = entries;
  if (revoked) {
    // Start again from the clock, so that new generations pass every one given out before.
    copy.clear();
    n = now > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(now, k_grants_clock_cap)) : 0;
  }
  if (!set(n, copy, kid, on, now)) return false;
  if (!save(n, copy)) {
    // The file still says "on" and would restore the grant at the next start. A failed "on" needs
    // no such step, as the earlier state is the stricter one.
    if (!on) quarantine();
    return false;
  }
  // The marker goes after the new file is in place. If it cannot be deleted, the next load would
  // turn everything off, so memory stays revoked to match.
  if (!clear_revoked()) return false;
  next = n;
  entries = std::move(copy);
  revoked = false;
  return true;
}

bool EditGrants::remove(const std::string& kid) {
  std::lock_guard<std::mutex> l(mutex);
  load();
  std::vector<Entry> copy = entries;
  const std::ptrdiff_t at = find(copy, kid);
  if (at < 0) return true;
  copy.erase(copy.begin() + at);
  // The counter is saved unchanged, so a key id that is paired again gets a higher generation than
  // the one it lost.
  if (!save(next, copy)) {
    quarantine();
    return false;
  }
  entries = std::move(copy);
  return true;
}

void EditGrants::prune_to(const std::vector<std::string>& paired) {
  std::lock_guard<std::mutex> l(mutex);
  load();
  std::vector<Entry> copy = entries;
  if (!prune(copy, paired)) return;
  if (save(next, copy))
    entries = std::move(copy);
  else
    quarantine();
}

void load_edit_grants(const std::vector<std::string>& paired_kids) { edit_grants_store().prune_to(paired_kids); }

std::string edit_clean_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = name_char(name, i);
    if (n == 0) {
      // Moves on by one byte: for a refused three-byte character the lead byte goes first, then
      // its two continuation bytes, which are invalid alone.
      ++i;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  if (out.size() > 64) {
    // Steps back while the first byte cut off is a continuation byte. With 63 ASCII bytes and a
    // two-byte character, out[64] is its second byte, so end drops to 63 and the whole character
    // goes.
    std::size_t end = 64;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
  }
  return out;
}

std::string edit_grant_state_json(const std::string& kid, std::uint64_t pairing_generation, bool grant_on,
                                  std::uint32_t grant_generation, std::string_view name, bool local,
                                  std::uint64_t sound_conn) {
  std::string out = "{\"kid\":" + kvobsimport::json_quote(kid) + ",\"gen\":" + std::to_string(pairing_generation) +
                    ",\"grant\":" + (grant_on ? "1" : "0") + ",\"ggen\":" + std::to_string(grant_generation) +
                    ",\"name\":" + kvobsimport::json_quote(edit_clean_name(name)) + ",\"local\":" + (local ? "1" : "0");
  if (sound_conn >= 1) out += ",\"sound_conn\":" + std::to_string(sound_conn);
  return out + "}";
}

bool remove_edit_grant(EditGrants& store, const std::string& kid) { return store.remove(kid); }

// Takes no lock itself; the caller must hold the store's mutex, as this reads next and entries.
bool write_grants_in_place(EditGrants& store) {
  if (store.path.empty() || !exists(store.path)) return false;
  return write_text(store.path, kvos::Create::open_existing, kvos::Share::all,
                    EditGrants::to_json(store.next, store.entries));
}

bool clear_revoked_marker(EditGrants& store) { return store.clear_revoked(); }

EditRelayServices& edit_relay_services() {
  static EditRelayServices services;
  return services;
}

std::mutex& edit_block_lock() {
  static std::mutex m;
  return m;
}

int edit_stop_threads_running() { return g_stop_threads.load(); }
void edit_stop_thread_begin() { ++g_stop_threads; }
void edit_stop_thread_end() { --g_stop_threads; }

void revoke_edit_grant(const std::string& kid) {
  auto& relay = edit_relay_services();
  EditGrants& store = edit_grants_store();
  // Read before the removal, which erases the answer, and outside the relay lock; get has released
  // the mutex again by the time that lock is taken.
  const bool was_on = store.get(kid).on;
  {
    std::lock_guard<std::mutex> l(relay.relay_lock ? *relay.relay_lock : edit_block_lock());
    // The result can be ignored: when the save fails, remove has already quarantined the store, so
    // the grant is off either way.
    remove_edit_grant(store, kid);
    EditBlockView view;
    if (relay.open_edit_block && relay.open_edit_block(view)) {
      if (view.base && view.size >= k_edit_block_min_size) {
        // Zero equals no stored generation, so the host finds no match. Both offsets are multiples
        // of 8, as atomic_ref needs for 64-bit words, provided base is aligned too.
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(view.base + k_edit_block_word_a))
            .exchange(0);
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(view.base + k_edit_block_word_b))
            .exchange(0);
        if (relay.wake_edit_host) relay.wake_edit_host();
      }
      if (view.close) view.close();
    }
  }
  if (was_on || (relay.session_busy && relay.session_busy())) {
    // Raised before the thread exists; if the thread did it, a waiter could read zero in between
    // and leave too early.
    edit_stop_thread_begin();
    // The callback is copied into the thread, so it stays callable when the services are replaced.
    // Detaching keeps the caller from waiting for the session to end.
    std::thread([stop = relay.stop_session] {
      if (stop) stop();
      edit_stop_thread_end();
    }).detach();
  }
}

}  // namespace kvlink
