/*
 * Holds one remote peer's media key and decides when it exists. path_session_step opens a session,
 * start_run, finish_run and confirm_run prove its path, and allow then derives the key that take
 * hands to the listener. The `feed` state joins the two sides: a run starts only while it is idle,
 * and a key that changes after being taken stays marked until release. Changes of the key text go
 * through note_change, which raises `revision`, so a taker can tell that its copy is out of date.
 */
#include "receiver/link/media_key.h"

#include <cstring>
#include <vector>

#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/link/link_labels.h"

namespace kvlink {

std::string media_key_derive(const std::uint8_t secret[32], const std::string& peer, std::uint32_t epoch,
                             const std::uint8_t nl[16], const std::uint8_t nonce[16]) {
  // The HKDF info is the label, the peer, the epoch as four bytes with the high byte first (258
  // gives 0, 0, 1, 2), then nl and nonce. Another order or width gives another key for the same
  // inputs. The reserve covers the full length, so no reallocation leaves a copy that the wipe
  // below misses.
  std::vector<std::uint8_t> info;
  info.reserve(labels::media_key.size() + peer.size() + 4 + 32);
  info.insert(info.end(), labels::media_key.begin(), labels::media_key.end());
  info.insert(info.end(), peer.begin(), peer.end());
  for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(epoch >> shift));
  info.insert(info.end(), nl, nl + 16);
  info.insert(info.end(), nonce, nonce + 16);
  std::uint8_t bytes[16] = {};
  const bool ok = kvcore::hkdf_sha256(labels::remote_salt.data(), labels::remote_salt.size(), secret, 32,
                                      info.data(), info.size(), bytes, sizeof bytes);
  std::string text = ok ? kvcore::hex_encode(bytes, sizeof bytes) : std::string();
  kvcore::wipe_bytes(bytes, sizeof bytes);
  kvcore::wipe_bytes(info.data(), info.size());
  return text;
}

MediaKey::~MediaKey() {
  kvcore::wipe_bytes(secret.data(), secret.size());
  kvcore::wipe_string(key);
}

std::string MediaKey::current() const { return mode == 2 && has_key ? key : std::string(); }

void MediaKey::note_change(const std::string& old_text) {
  // Compares texts, so a reset without a key leaves the revision alone. Callers must therefore
  // save current() before they touch mode, has_key or key.
  if (current() == old_text) return;
  revision += 1;
  if (feed == taken) feed = changed;
}

void MediaKey::init(std::int32_t new_mode, const std::string& new_peer, const std::uint8_t* new_secret) {
  std::string old = current();
  mode = new_mode;
  peer = new_peer;
  if (new_secret) {
    std::memcpy(secret.data(), new_secret, secret.size());
  } else {
    kvcore::wipe_bytes(secret.data(), secret.size());
  }
  has_key = false;
  kvcore::wipe_string(key);
  key.clear();
  // The epoch, the session and run counters and the revision are kept on purpose of order: later
  // numbers go on rising, so an old session or revision cannot match a new one. `feed` stays too,
  // since the listener may still hold the previous key.
  session = 0;
  session_live = false;
  confirmed_run = 0;
  expiry_start = -1;
  note_change(old);
  kvcore::wipe_string(old);
}

void MediaKey::reset() {
  std::string old = current();
  has_key = false;
  kvcore::wipe_string(key);
  key.clear();
  expiry_start = -1;
  note_change(old);
  kvcore::wipe_string(old);
}

void MediaKey::apply_expiry(std::uint64_t now) {
  // An expiry_start of -1 means that no count is running. Started at 1000, the key lasts through
  // 60999 and goes at 61000.
  if (mode == 2 && has_key && expiry_start >= 0 &&
      now >= static_cast<std::uint64_t>(expiry_start) + k_media_key_expiry_ms) {
    reset();
  }
}

bool MediaKey::take(std::string& out, std::uint64_t& out_revision) {
  out = current();
  out_revision = revision;
  if (out.empty()) return false;
  if (feed == idle) {
    feed = taken;
    taken_revision = revision;
    return true;
  }
  // Taking again is fine while the revision is the one taken. In the states run_going and changed
  // the copy is wiped and refused.
  if (feed == taken && taken_revision == revision) return true;
  kvcore::wipe_string(out);
  out.clear();
  return false;
}

bool MediaKey::is_current(std::uint64_t taken_rev, std::uint64_t now) {
  apply_expiry(now);
  return !current().empty() && revision == taken_rev;
}

void MediaKey::release(std::uint64_t generation) {
  // Only the round that took the key may free the feed; an older generation is ignored.
  if ((feed == taken || feed == changed) && taken_revision == generation) feed = idle;
}

void MediaKey::set_remote(const std::string& new_peer, const std::uint8_t new_secret[32]) {
  if (mode == 2 && peer == new_peer) return;
  init(2, new_peer, new_secret);
}

std::uint64_t MediaKey::path_session_step(const std::string& who, std::uint32_t address, bool keep,
                                          std::uint64_t now) {
  if (mode == 2) apply_expiry(now);
  if (mode != 2 || who != peer) return 0;
  session_counter += 1;
  session = session_counter;
  session_live = true;
  session_address = address;
  confirmed_run = 0;
  // A kept key carries its confirmed run into the new session and stops the expiry count. Any
  // other case drops the key, so this session has to prove its path with a new run.
  if (keep && has_key && address == key_address) {
    confirmed_run = key_run;
    expiry_start = -1;
  } else {
    reset();
  }
  return session;
}

void MediaKey::note_session_end(std::uint64_t ended, std::uint64_t now) {
  apply_expiry(now);
  if (ended == 0 || ended != session) return;
  session_live = false;
  if (expiry_start == -1) expiry_start = static_cast<std::int64_t>(now);
}

bool MediaKey::is_established(std::uint64_t s) const {
  return mode == 2 && s != 0 && s == session && session_live && has_key;
}

std::uint64_t MediaKey::start_run(std::uint64_t s, std::uint32_t address, std::uint64_t now) {
  apply_expiry(now);
  if (mode != 2 || s == 0 || s != session || !session_live || address != session_address || has_key ||
      feed != idle) {
    return 0;
  }
  run_counter += 1;
  run = run_counter;
  run_session = s;
  run_address = address;
  run_done = false;
  feed = run_going;
  return run;
}

bool MediaKey::confirm_run(std::uint64_t s, std::uint64_t r) {
  // The run must belong to this live session and have started from the session's address. It may
  // still be going: allow checks run_done separately, so confirm and finish can come in either
  // order.
  if (s == 0 || s != session || !session_live || r != run || s != run_session || session_address != run_address) {
    return false;
  }
  confirmed_run = r;
  return true;
}

bool MediaKey::finish_run(std::uint64_t r) {
  if (feed != run_going || r != run) return false;
  feed = idle;
  run_done = true;
  return true;
}

MediaGrant MediaKey::allow(std::uint64_t s, const std::string& who, const std::uint8_t nonce[16], std::uint64_t now,
                           bool (*random)(void*, std::size_t)) {
  MediaGrant g;
  apply_expiry(now);
  if (mode != 2 || who != peer || s == 0 || s != session || !session_live || confirmed_run == 0 ||
      confirmed_run != run || !run_done || feed != idle || has_key) {
    return g;
  }
  // The epoch advances before the random draw, so a failed draw uses up its number and the next
  // grant carries a higher one.
  epoch += 1;
  std::array<std::uint8_t, 16> nl = {};
  if (!(random ? random : kvcore::random_bytes)(nl.data(), nl.size())) return g;
  std::string old = current();
  key = media_key_derive(secret.data(), peer, epoch, nl.data(), nonce);
  has_key = !key.empty();
  key_address = session_address;
  key_run = confirmed_run;
  expiry_start = -1;
  note_change(old);
  g.granted = has_key;
  g.epoch = epoch;
  if (g.granted) g.nl = nl;
  return g;
}

void MediaKey::feed_changed(bool receiving, std::uint64_t now) {
  apply_expiry(now);
  if (receiving) {
    // Without a live session, receiving media does not stop a running count.
    if (has_key && session_live) expiry_start = -1;
  } else if (has_key && expiry_start == -1) {
    expiry_start = static_cast<std::int64_t>(now);
  }
}

void MediaKey::forget(const std::string& who) {
  if (who.empty() || who != peer) return;
  reset();
  session_live = false;
}

}  // namespace kvlink
