/*
 * Changes which PC is paired and active, and carries that change through to the shared state, the
 * feed side and the live sockets. The front record of the list is the active PC. The panel
 * requests hand pairing_store().change two callbacks: the first edits a copy of the list and may
 * call the change off, the second brings the state into line once the new list is saved. A change
 * of active PC ends in brb_mapping_reset, which raises the generation that note_active_link
 * compares reports with.
 */
#include "receiver/link/paired_pcs.h"

#include <algorithm>

#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/pairing_store.h"

namespace kvlink {

PairingServices& pairing_services() {
  static PairingServices services;
  return services;
}

std::string clean_pc_name(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as below 0x20, and accented letters
    // would be dropped.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || c == '"' || c == '\\') continue;
    kept.push_back(c);
  }
  // Clipping after the filter means dropped bytes do not use up the limit: 70 bytes with 10
  // control characters among them keep the other 60.
  std::string out = kvcore::clip_utf8(kept, k_pc_name_max);
  return out.empty() ? std::string("PC") : out;
}

std::string pc_name() {
  const auto& hook = pairing_services().pc_name;
  std::string name = hook ? hook() : std::string();
  return name.empty() ? std::string("?") : name;
}

void brb_mapping_reset(kvrx::State& st) {
  ++st.pairing_generation;
  st.pc_switch_at = static_cast<double>(kvcore::mono_ns()) / 1e9;
  if (pairing_services().brb_reset) pairing_services().brb_reset(st);
  // A safe test cue asked for the old gaming PC can no longer be answered by it.
  if (st.cue_number != 0) st.cue_result = 2;
  // Zero means no cue is pending, so a second reset leaves cue_result as it is.
  st.cue_number = 0;
  st.cue_until_ns = 0;
  st.cue_time = 0;
  st.cue_sender = false;
}

void make_active_pc(kvrx::State& st, std::size_t index) {
  if (index >= st.paired_pcs.size()) return;
  // Moves one record and keeps the order of the others: index 2 of A B C D gives C A B D. Index 0
  // moves nothing, but the steps below still run.
  std::rotate(st.paired_pcs.begin(), st.paired_pcs.begin() + static_cast<std::ptrdiff_t>(index),
              st.paired_pcs.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  st.active_pairing_key = st.paired_pcs.front().key;
  st.active_name = st.paired_pcs.front().name;
  st.paired = true;
  brb_mapping_reset(st);
}

bool active_pc_busy(const kvrx::State& st) {
  if (st.paired_pcs.empty()) return false;
  if (st.feed_state == 1) return true;
  const auto& idle = pairing_services().obs_idle;
  return idle ? !idle() : false;
}

// Takes a report only for the front record's key id. A negative generation skips the generation
// check; otherwise a report from before the last change of active PC is dropped.
void note_active_link(kvrx::State& st, const std::string& kid, std::int32_t conn, std::int32_t link_state,
                      std::int64_t generation) {
  const std::uint64_t a = st.pairing_generation;
  if (st.paired_pcs.empty() || kid != st.paired_pcs.front().kid) return;
  if (generation >= 0 && static_cast<std::uint64_t>(generation) != a) return;
  const bool current = st.link_status_code > 0 && st.link_status_kid == kid && st.link_status_gen == a;
  // A negative state from another connection must not hide a working link: with 4 stored from
  // connection 7, a -2 from connection 8 is ignored, while a -2 from connection 7 replaces it.
  if (link_state >= 0 || !current || conn == st.link_status_conn) {
    st.link_status_code = link_state;
    st.link_status_kid = kid;
    st.link_status_conn = conn;
    st.link_status_gen = a;
  }
}

namespace {

// What every change of the active PC tells the feed side (state lock held).
void active_pc_changed(kvrx::State& st) {
  auto& s = pairing_services();
  if (s.media_input_interrupt) s.media_input_interrupt();
  st.app_names.clear();
  // Any value but 1 stops active_pc_busy from counting the old PC's feed as arriving.
  st.feed_state = 2;
  st.arrival_state = 0;
  if (s.capture_sender_changed) s.capture_sender_changed(true);
}

// The index is signed so that -1 can mean "no such name" and a hit can be added to an iterator.
std::ptrdiff_t find_name(const std::vector<kvrx::PairingRecord>& list, const std::string& name) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

PanelReply not_paired() { return {404, "{\"error\":\"not paired\"}"}; }

}  // namespace

PanelReply set_active_pc(kvrx::State& st, const std::string& name) {
  bool found = false;
  const auto r = pairing_store().change(
      st,
      [&](std::vector<kvrx::PairingRecord>& copy) {
        const auto at = find_name(copy, name);
        if (at < 0) return false;
        found = true;
        // Already the active PC: nothing is saved and the feed is left alone.
        if (at == 0 && st.paired) return false;
        std::rotate(copy.begin(), copy.begin() + at, copy.begin() + at + 1);
        return true;
      },
      [&](std::vector<kvrx::PairingRecord>&) {
        // The list already has its new order here, so index 0 only copies the key and name and
        // advances the generation.
        make_active_pc(st, 0);
        active_pc_changed(st);
        kvlog::out("active gaming PC: %s\n", kvlog::text(name).c_str());
      });
  if (r == PairingStore::Change::saved) return {200, "{\"ok\":1}"};
  if (!found) return not_paired();
  // Here the name was found but the edit called off, which happens when that PC is already active;
  // the panel gets a success.
  if (r == PairingStore::Change::refused) return {200, "{\"ok\":1}"};
  return {500, "{\"error\":\"Could not save the active gaming PC.\"}"};
}

PanelReply forget_pc(kvrx::State& st, const std::string& name) {
  bool found = false;
  std::string kid;
  const auto r = pairing_store().change(
      st,
      [&](std::vector<kvrx::PairingRecord>& copy) {
        const auto at = find_name(copy, name);
        if (at < 0) return false;
        found = true;
        // Kept outside the callback because the record is gone by the time the sockets, the Remote
        // record and the grant are dealt with.
        kid = copy[static_cast<std::size_t>(at)].kid;
        // Has to come before the erase, after which this index may hold the next PC's record.
        kvcore::wipe_bytes(copy[static_cast<std::size_t>(at)].key.data(), 32);
        copy.erase(copy.begin() + at);
        return true;
      },
      [&](std::vector<kvrx::PairingRecord>& old_list) {
        const int ended = peer_registry().close_older_links(kid, k_all_levels);
        if (ended > 0) kvlog::out("Forget: ended %d connection%s of that gaming PC\n", ended, ended == 1 ? "" : "s");
        // If the forgotten PC was not at the front of the old list, the active PC is unchanged,
        // and neither the generation nor the feed may be touched.
        if (old_list.empty() || old_list.front().kid != kid) return;
        if (st.paired_pcs.empty()) {
          st.paired = false;
          st.active_name.clear();
          kvcore::wipe_bytes(st.active_pairing_key.data(), 32);
          // Called directly because make_active_pc returns early on an empty list and would leave
          // the generation as it was.
          brb_mapping_reset(st);
        } else {
          make_active_pc(st, 0);
        }
        active_pc_changed(st);
      });
  if (r != PairingStore::Change::saved) {
    if (!found) return not_paired();
    return {500, "{\"error\":\"Could not save removal of the gaming PC.\"}"};
  }
  // Neither needs the state lock: the Remote table has its own, and the grant revocation takes
  // the edit relay's lock and writes the grants file.
  const auto& s = pairing_services();
  // The pairing is already removed and saved at this point, so a failure here is logged and the
  // reply stays 200.
  if (s.forget_remote_pairing && !s.forget_remote_pairing(kid))
    kvlog::out("Forget: the Remote pairing record could not be removed (it can no longer log in: not listed)\n");
  if (s.revoke_edit_grant) s.revoke_edit_grant(kid);
  return {200, "{\"ok\":1}"};
}

// ---------------------------------------------------------------------------------------------

PeerRegistry& peer_registry() {
  static PeerRegistry registry;
  return registry;
}

LinkHandle PeerRegistry::register_link(std::int32_t conn, const std::string& kid, std::int32_t level,
                                       kvos::SocketHandle socket) {
  // The entry and the handle share this flag, so the handle can still be asked after the entry is
  // unregistered.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> l(mutex_);
  entries_.push_back({conn, kid, level, socket, closed});
  return LinkHandle(closed);
}

void PeerRegistry::unregister_link(std::int32_t conn) {
  std::lock_guard<std::mutex> l(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.conn == conn; }),
                 entries_.end());
}

int PeerRegistry::close_older_links(const std::string& kid, std::int32_t level_limit) {
  std::lock_guard<std::mutex> l(mutex_);
  int n = 0;
  for (auto& e : entries_) {
    // The exchange comes last so that entries which do not match keep their flag clear. It also
    // sets the flag before the shutdown, so a thread woken by it already sees closed() as true.
    if (e.kid != kid || e.level >= level_limit || e.closed->exchange(true)) continue;
    kvos::shutdown_socket(e.socket);
    ++n;
  }
  return n;
}

std::size_t PeerRegistry::size() {
  std::lock_guard<std::mutex> l(mutex_);
  return entries_.size();
}

std::mutex& PeerRegistry::named_lock(const std::string& name) {
  std::lock_guard<std::mutex> l(names_mutex_);
  for (auto& [n, m] : names_)
    if (n == name) return *m;
  // The mutex sits behind a pointer, so the reference given out stays valid when the vector grows.
  // names_mutex_ guards only the lookup; the caller locks the result itself.
  names_.emplace_back(name, std::make_unique<std::mutex>());
  return *names_.back().second;
}

bool place_new_pairing(std::vector<kvrx::PairingRecord>& copy, const std::string& kid, const std::uint8_t key[32],
                       const std::string& name, bool stays_inactive, std::string* stored_name, bool* replaced) {
  // Removing the old record first lets a PC that pairs again take back its own name instead of
  // becoming "Studio (2)". The replaced flag is only ever set to true, so the caller must start it
  // at false.
  const auto same = std::find_if(copy.begin(), copy.end(), [&](const auto& r) { return r.kid == kid; });
  if (same != copy.end()) {
    kvcore::wipe_bytes(same->key.data(), 32);
    copy.erase(same);
    *replaced = true;
  }
  auto taken = [&](const std::string& n) {
    return std::any_of(copy.begin(), copy.end(), [&](const auto& r) { return r.name == n; });
  };
  // Past "(99)" the pairing is refused rather than stored under a name another PC already has.
  *stored_name = name;
  for (int n = 2; taken(*stored_name); ++n) {
    if (n > 99) return false;
    *stored_name = name + " (" + std::to_string(n) + ")";
  }
  kvrx::PairingRecord r;
  r.name = *stored_name;
  r.kid = kid;
  std::copy(key, key + 32, r.key.begin());
  if (stays_inactive) copy.push_back(std::move(r));
  else copy.insert(copy.begin(), std::move(r));
  return true;
}

}  // namespace kvlink
