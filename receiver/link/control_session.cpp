/*
 * Runs one admitted connection from the hello to its end. The hello carries a fresh nonce and,
 * when the newer link is offered, a one-time public key; the first message then leads to pairing,
 * a Remote lane or an ordinary login. A login reads the claim, finds the key, checks the proof,
 * starts the link's encryption, takes the pairing's link slot and answers, in that order. Then the
 * message loop opens each frame, dispatches it and seals the reply. One SessionRecord carries the
 * keys, link and counters through all of this, and its destructor cleans up.
 */
#include "receiver/link/control_session.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/destinations.h"
#include "receiver/link/link_versions.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/remote_live.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/status_reply.h"

namespace kvlink {

namespace {

// A peer that connects and says nothing gives up its pending place after this time.
constexpr std::uint32_t k_first_message_ms = 5000;

// Logins, and sessions that ended because the gaming PC went quiet, since the last take.
std::atomic<std::int64_t> g_logins{0};
std::atomic<std::int64_t> g_quiet{0};
// Longest wait for the next message after the login. A wait that ends without a message counts as
// "quiet" only when it lasted at least this long; a shorter one is a dropped connection.
constexpr std::uint32_t k_message_ms = 30000;
// This goes into a JSON string as it stands, so it must not contain a double quote or a backslash.
constexpr const char* k_not_active =
    "This PC isn't the active gaming PC on your streaming PC. Switch to it there first.";

// Holds references only. control_session makes it before the SessionRecord, whose destructor still
// uses the state and services through it.
struct Env {
  kvrx::State& st;
  const kvos::Clock& clock;
  const std::atomic<bool>& stop;
  const SessionServices& svc;
  double now_s() const { return static_cast<double>(clock.mono_ns()) / 1e9; }
};

// The mac is made with the pairing's key, so the gaming PC can tell that the request to update
// comes from its own receiver. Without a proof only the plain failure is sent.
std::string upgrade_min4(const std::uint8_t* proof) {
  if (!proof) return "{\"t\":\"auth2.fail\"}";
  return "{\"t\":\"upgrade\",\"min\":4,\"why\":\"Update Korvanel on this PC\",\"mac\":\"" + kvcore::hex_encode(proof, 32) +
         "\"}";
}

// The session's own record; the destructor is the clean-up every end runs.
struct SessionRecord {
  SessionRecord(Env& e, Session& s) : env(e), session(s), crypto(receiver_side_tag(), sender_side_tag()) {}
  // Runs for refused logins as well, so each step must cope with a session that never got a link.
  // The link status is cleared only when this connection was the last to set it and the code is
  // positive, meaning a live link. Negative codes are refusals and stay after the connection has
  // gone.
  ~SessionRecord() {
    if (env.svc.on_session_end) env.svc.on_session_end(conn_no);
    link = LinkHandle();
    if (registered) peer_registry().unregister_link(conn_no);
    {
      std::lock_guard<std::mutex> l(env.st.mutex);
      if (env.st.link_status_conn == conn_no && env.st.link_status_code > 0) env.st.link_status_code = 0;
    }
    kvrw::live().note_path_session_end(path_session);
    crypto.reset();
    eph.release();
    kvcore::wipe_bytes(&values, sizeof values);
  }
  Env& env;
  Session& session;
  // Taken from the state's connection counter, and used to tell whether a link status entry or
  // registration belongs to this session.
  std::int32_t conn_no = 0;
  LinkCrypto crypto;
  // The one-time key pair behind the hello's public key; released once the link keys are made, or
  // by the destructor if the login never got that far.
  kvcore::EcdhKeyPair eph;
  // The nonces and one-time public keys of both sides. The proofs and link keys are computed over
  // them, so they must hold exactly what was sent and received.
  LoginValues values;
  bool v4_offered = false;
  bool registered = false;
  LinkHandle link;
  std::string kid;
  std::string name;
  // No generation has been noted yet, so the first poll as the active gaming PC always records the
  // link.
  std::int64_t last_gen = -1;
  std::int64_t dest_counter = 0;  // destinations lists are taken in rising counter order
  bool remote = false;             // logged in through a Remote lane
  std::uint64_t path_session = 0;  // this connection's path session for the media key; 0 none
  std::int64_t want_test = 0;      // the last "want_test" of the gaming PC's polls
  std::string test_why;            // why that test could not run
};

// What the first login message claims, read before any key is touched.
struct LoginClaim {
  std::string kid;
  bool claim3 = false;
  int version = 2;
  std::int32_t pending = 0;  // -1 / -7: a refusal that is due once the proof holds
  // Set for a version 2 login that must not go on; like pending, it is acted on only after the
  // proof has been checked.
  bool v3_required = false;
  std::uint8_t mac[32] = {};
};

// How taking the pairing's link slot went.
struct LinkSlot {
  // The newer link's marker could not be saved. No link is registered then, and link_slot_holds
  // ends the login.
  bool marker_failed = false;
  int closed_older = 0;
};

// Counts the failure against the peer and tells the gaming PC; always false.
bool login_failed(Session& s) {
  s.server.record_login_failure(s.peer);
  s.conn.send_all("{\"t\":\"auth2.fail\"}");
  return false;
}

// Reads the claim: version, a refusal due later, the nonce and the proof; false once refused.
bool read_login_claim(SessionRecord& r, const std::string& line, LoginClaim& c) {
  Env& env = r.env;
  c.kid = kvcore::json_scan_string(line, "kid");
  c.claim3 = kvcore::json_scan_int(line, "v3") == 1;
  const kvcore::FlatTable table = kvcore::flat_json_read_table(line);
  // A version 4 claim must have been offered in this hello, come with the v3 claim and be well
  // formed. Otherwise it counts as a failed login; it is not read as a version 3 claim instead.
  const V4Claim claim = read_v4_claim(table);
  c.version = c.claim3 ? 3 : 2;
  if (claim.present) {
    if (!(r.v4_offered && c.claim3 && claim.valid)) {
      kvlog::out("control: a login with a broken or unoffered v4 claim was refused\n");
      return login_failed(r.session);
    }
    c.version = 4;
    std::memcpy(r.values.es, claim.es, 64);
  } else if (has_v4_marker(c.kid)) {
    // The pairing has used the newer link before but does not claim it now: -1 when this receiver
    // offered it, -7 when it is turned off here. The refusal waits for the proof, so a peer
    // without the key gets only the plain failure and can't change the shown link status.
    c.pending = r.v4_offered ? -1 : -7;
  }
  if (!c.claim3) {
    const std::int32_t bound_kind = env.svc.bound ? env.svc.bound().kind : kvnet::kind_none;
    // Any one of three grounds rules out version 2: listening on a home network, a clock past the
    // cut-off, or a pairing that has logged in with version 3 before.
    c.v3_required =
        bound_kind == kvnet::kind_lan || env.clock.unix_ms() / 1000 > k_v2_cutoff_unix || has_v3_marker(c.kid);
  }
  // The kid must have 16 characters, the nonce must decode to 16 bytes and the proof to 32.
  // Anything else counts as a failed login, before a pairing is looked up.
  if (c.kid.size() != 16 || !hex_decode_exact(kvcore::json_scan_string(line, "ns"), r.values.ns, 16) ||
      !hex_decode_exact(kvcore::json_scan_string(line, "mac"), c.mac, 32))
    return login_failed(r.session);
  return true;
}

// Copies the pairing's key and name; false (refused) when the kid is not paired.
bool find_pairing_key(SessionRecord& r, const std::string& kid, Key32& key_copy) {
  // The record is only good while the lock is held, since the list may change afterwards. Name and
  // key are therefore copied out, and login() wipes the key copy.
  std::lock_guard<std::mutex> l(r.env.st.mutex);
  const kvrx::PairingRecord* found = nullptr;
  for (const auto& p : r.env.st.paired_pcs)
    if (p.kid == kid) {
      found = &p;
      break;
    }
  if (!found) return login_failed(r.session);
  r.name = found->name;
  key_copy = found->key;
  return true;
}

// Checks the gaming PC's proof against the pairing's keys; false once refused.
bool check_login_proof(SessionRecord& r, const LoginClaim& c, const Key32& key_copy, PairKeys& keys) {
  // The claimed version picks the proof's formula. A failure to compute ends the connection
  // without a word and is not counted against the peer; only a proof that doesn't match is.
  if (!pair_key_set(key_copy.data(), keys)) return false;
  std::uint8_t expect[32];
  const bool made = c.version == 4 ? proof_v4(keys.auth, sender_side_tag(), r.values, expect)
                    : c.claim3     ? proof_v3(keys.auth, sender_side_tag(), r.values, expect)
                                   : proof_v2(keys.auth, sender_side_tag(), r.values, expect);
  if (!made) return false;
  if (!ct_equal_bytes(expect, c.mac, 32)) return login_failed(r.session);
  return true;
}

// Notes and logs a refused link, and asks the gaming PC to update; always false.
bool refuse_login(SessionRecord& r, const std::string& kid, const std::uint8_t* up, std::int32_t code,
                  const char* reason) {
  {
    // The state lock is held for the note alone, so a peer that is slow to read the answer can't
    // hold up the rest of the receiver.
    std::lock_guard<std::mutex> l(r.env.st.mutex);
    note_active_link(r.env.st, kid, r.conn_no, code, -1);
  }
  kvlog::out("Gaming PC %s refused: %s. Update Korvanel on it, or pair again.\n", kvlog::text(r.name).c_str(), reason);
  r.session.conn.send_all(upgrade_min4(up));
  return false;
}

// Starts the link's encryption and makes the receiver's own proof; the keys are wiped either way.
bool start_link_keys(SessionRecord& r, const LoginClaim& c, PairKeys& keys, std::uint8_t proof[32]) {
  bool ok = false;
  // Version 4 mixes the secret agreed from both one-time keys with the pairing's status key. The
  // chain stops at the first step that fails, and the agreed secret is wiped in either case.
  if (c.version == 4) {
    std::uint8_t z[32];
    ok = kvcore::ecdh_p256_agree(r.eph, r.values.es, z) &&
         r.crypto.start_v4(keys.status, z, r.values, receiver_side_tag(), sender_side_tag()) &&
         proof_v4(keys.auth, receiver_side_tag(), r.values, proof);
    kvcore::wipe_bytes(z, sizeof z);
  } else {
    // Versions 2 and 3 share one session key derivation from the pairing's status key and the
    // exchanged values; only their proofs differ.
    ok = session_key_v23(keys.status, r.values, r.crypto.session_key) &&
         (c.claim3 ? proof_v3 : proof_v2)(keys.auth, receiver_side_tag(), r.values, proof);
  }
  keys.wipe();
  // With the one-time private key gone, the agreed secret of a version 4 link can't be computed
  // again from the pairing key alone, which is what makes the link forward secret.
  r.eph.release();
  if (!ok) r.crypto.reset();
  return ok;
}

// Registers the link under the pairing's lock; a newer link pins the pairing to it. False once
// refused (an older link after another login took the newer one).
bool take_link_slot(SessionRecord& r, const LoginClaim& c, const std::uint8_t* up, LinkSlot& slot) {
  Session& s = r.session;
  // The lock is held across the marker and the registration, so two logins of one pairing can't
  // interleave. If the newer link comes first, the older login finds the marker and is refused; if
  // the older comes first, it is registered and the newer one closes it.
  std::lock_guard<std::mutex> l(peer_registry().named_lock(c.kid));
  if (c.version == 4) {
    // The marker is saved before anything is registered or closed. If that fails the older links
    // stay up, and this function still returns true because link_slot_holds gives the answer.
    if (!write_v4_marker(c.kid)) {
      slot.marker_failed = true;
    } else {
      r.link = peer_registry().register_link(r.conn_no, c.kid, 4, s.conn.socket().handle());
      r.registered = true;
      slot.closed_older = peer_registry().close_older_links(c.kid, 4);
    }
  } else if (has_v4_marker(c.kid)) {
    // read_login_claim looked for the marker earlier, but another login may have written it since.
    // The keys made in between are dropped before the refusal.
    r.crypto.reset();
    return refuse_login(r, c.kid, up, -1, "another login of this pairing used the newer link meanwhile");
  } else {
    r.link = peer_registry().register_link(r.conn_no, c.kid, c.version, s.conn.socket().handle());
    r.registered = true;
  }
  return true;
}

// Reports how taking the slot went; false when the login ends here (the pin could not be saved,
// or the pairing was removed or made again meanwhile, which ends it without a word).
bool link_slot_holds(SessionRecord& r, const std::string& kid, const Key32& key_copy, const LinkSlot& slot) {
  Env& env = r.env;
  bool quiet = false;
  if (r.registered) {
    // The pairing was last looked up before the key work, and it may have been removed or replaced
    // since. The key is compared as well as the kid, so a pairing made again under the same kid
    // doesn't let the old key in.
    std::lock_guard<std::mutex> l(env.st.mutex);
    bool same = false;
    for (const auto& p : env.st.paired_pcs)
      if (p.kid == kid && ct_equal_bytes(p.key.data(), key_copy.data(), 32)) same = true;
    quiet = !same;
  }
  if (slot.marker_failed) {
    {
      std::lock_guard<std::mutex> l(env.st.mutex);
      note_active_link(env.st, kid, r.conn_no, -4, -1);
    }
    kvlog::out("Gaming PC %s: could not save the link setting in the data folder, so it was not let in\n",
               kvlog::text(r.name).c_str());
    // The proof was good and the fault is on this side, so the failure carries its own reason and
    // is not counted towards the lockout.
    r.session.conn.send_all("{\"t\":\"auth2.fail\",\"why\":\"pin\"}");
  }
  if (slot.closed_older > 0)
    kvlog::out("Gaming PC %s: %d older-link connection%s of this pairing ended (it uses the newer link now)\n",
               kvlog::text(r.name).c_str(), slot.closed_older, slot.closed_older == 1 ? "" : "s");
  if (slot.marker_failed || quiet) {
    // Dropping the keys is enough here: when this function returns false the session ends, and the
    // record's destructor takes the link out of the registry.
    r.crypto.reset();
    return false;
  }
  return true;
}

// Answers the login, settles the link's version and counts the login; false when the answer
// could not be sent.
bool accept_login(SessionRecord& r, const LoginClaim& c, const std::uint8_t proof[32]) {
  Env& env = r.env;
  Session& s = r.session;
  std::string ok_text = "{\"t\":\"auth2.ok\",\"mac\":\"" + kvcore::hex_encode(proof, 32) + "\"";
  // A version 4 answer confirms both flags, while version 3 confirms only its own and version 2
  // none.
  if (c.version == 4) ok_text += ",\"v3\":1,\"v4\":1";
  if (c.version == 3) ok_text += ",\"v3\":1";
  ok_text += '}';
  // The answer goes out unsealed, and the version flags are set only after it was sent. From here
  // on frames are sealed and opened by those flags.
  if (!s.conn.send_all(ok_text)) return false;
  if (c.claim3) r.crypto.v3 = 1;
  if (c.version == 4) r.crypto.v4 = 1;
  r.kid = c.kid;
  s.context.outcome = 1;
  // The connection stays live but no longer counts as pending, which makes room for another peer
  // that has yet to log in.
  if (s.context.pending_entry) s.server.release_pending(*s.context.pending_entry);
  // Unlike the version 4 marker, a version 3 marker that can't be saved doesn't end the login; the
  // next login tries again.
  if (c.claim3 && !write_v3_marker(c.kid))
    kvlog::err("Gaming PC %s: could not save the link setting (v3) in the data folder; trying again at the next "
               "login\n",
               kvlog::text(r.name).c_str());
  s.server.remember_login_success(s.peer, env.now_s());
  g_logins.fetch_add(1);
  if (should_log_login(c.kid, c.version, env.now_s()))
    kvlog::out("Gaming PC logged in (link %s)\n", c.version == 4   ? "v4, encrypted, forward secret"
                                                  : c.version == 3 ? "v3, encrypted"
                                                                   : "v2");
  kvrx::startup_mark_once(kvrx::startup_step_first_login, "first Gaming PC logged in");
  return true;
}

// Logs in; true when the message loop may follow.
bool login(SessionRecord& r, const std::string& line) {
  LoginClaim c;
  if (!read_login_claim(r, line, c)) return false;
  Key32 key_copy{};
  // Wipes the key copy on every way out of this function, early refusals included.
  struct Wipe {
    Key32& k;
    ~Wipe() { kvcore::wipe_bytes(k.data(), k.size()); }
  } wipe_copy{key_copy};
  if (!find_pairing_key(r, c.kid, key_copy)) return false;
  PairKeys keys;
  if (!check_login_proof(r, c, key_copy, keys)) return false;
  // The proof has held by now, so this is a paired gaming PC that needs an update, and no failure
  // is counted.
  if (c.v3_required) {
    r.session.conn.send_all("{\"t\":\"upgrade\",\"min\":3,\"why\":\"Update Korvanel on this PC\"}");
    return false;
  }
  std::uint8_t up_proof[32];
  // The upgrade proof is made now because start_link_keys wipes the pairing's keys, while
  // take_link_slot may still have to refuse an older link after that. A version 4 login needs
  // none.
  const std::uint8_t* up = c.version != 4 && proof_upgrade(keys.auth, r.values, up_proof) ? up_proof : nullptr;
  if (c.pending == -1) return refuse_login(r, c.kid, up, -1, "it uses an older link than this pairing did before");
  if (c.pending == -7)
    return refuse_login(r, c.kid, up, -7, "this PC's newer link is turned off (LinkV4), and this pairing uses it");
  std::uint8_t proof[32];
  if (!start_link_keys(r, c, keys, proof)) return false;
  LinkSlot slot;
  if (!take_link_slot(r, c, up, slot)) return false;
  if (!link_slot_holds(r, c.kid, key_copy, slot)) return false;
  return accept_login(r, c, proof);
}

// A Remote gaming PC's lanes on this connection; true once it logged in with a Remote login (the
// message loop follows).
bool remote_lane(SessionRecord& r, const std::string& first) {
  Session& s = r.session;
  // The lane works on the session's own crypto, so the keys it settles are the ones the message
  // loop uses afterwards.
  kvr2::V4Conn v(false, &r.crypto);
  // Hands over the key pair and nonce that went out in the hello, since the gaming PC's messages
  // are built on those.
  if (v.state == 0 && !v.key_pair_present) v.take_key_pair(r.eph, r.values.nr);
  std::string kid;
  kvrw::PreEnd pre = kvrw::PreEnd::none;
  const bool in = kvrw::live().lane(s.conn, v, first, s.peer, kvrw::remote_hooks(), &kid, &pre);
  s.context.outcome = static_cast<std::int32_t>(pre);
  if (!in) return false;
  {
    // Remote links are registered as version 4 under the same per-pairing lock as other logins, so
    // both kinds take turns on one pairing.
    std::lock_guard<std::mutex> l(peer_registry().named_lock(kid));
    r.link = peer_registry().register_link(r.conn_no, kid, 4, s.conn.socket().handle());
    r.registered = true;
  }
  {
    std::lock_guard<std::mutex> l(r.env.st.mutex);
    for (const auto& p : r.env.st.paired_pcs)
      if (p.kid == kid) r.name = p.name;
  }
  r.kid = kid;
  // Opens the path and ping messages in dispatch; from other gaming PCs those kinds end the
  // session.
  r.remote = true;
  if (s.context.pending_entry) s.server.release_pending(*s.context.pending_entry);
  s.server.remember_login_success(s.peer, r.env.now_s());
  g_logins.fetch_add(1);
  kvlog::out("Gaming PC logged in (Remote, link v4, encrypted, forward secret)\n");
  kvrx::startup_mark_once(kvrx::startup_step_first_login, "first Gaming PC logged in");
  return true;
}

// Splits at "|" and keeps empty names, so "a||b" gives "a", "" and "b". Empty text gives no names
// at all, and whatever follows the sixth name is dropped.
std::vector<std::string> split_apps(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (out.size() < 6) {
    const std::size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Inserts a member text (",\"k\":v") before the closing brace.
void insert_member(std::string& reply, std::string_view member) {
  // Turns {"ok":1} with the member ,"v4c":1 into {"ok":1,"v4c":1}. The object must already have a
  // member, because the text brings its own comma; a reply that doesn't end in a brace is left as
  // it is.
  if (!reply.empty() && reply.back() == '}') reply.insert(reply.size() - 1, member);
}

// A poll that shows the link offer was changed on the network: pins the pairing to the newer
// link and ends its older connections.
void end_downgraded_link(SessionRecord& r) {
  Env& env = r.env;
  bool written = false;
  int closed = 0;
  {
    std::lock_guard<std::mutex> l(peer_registry().named_lock(r.kid));
    written = write_v4_marker(r.kid);
    // Older links are closed only once the marker is saved, and the code noted below tells the two
    // apart: -5 when the pairing is now pinned, -4 when the marker could not be written.
    if (written) closed = peer_registry().close_older_links(r.kid, 4);
  }
  if (closed > 1)
    kvlog::out("Gaming PC %s: %d older-link connections of this pairing ended\n", kvlog::text(r.name).c_str(), closed);
  {
    std::lock_guard<std::mutex> l(env.st.mutex);
    note_active_link(env.st, r.kid, r.conn_no, written ? -5 : -4, -1);
  }
  kvlog::out("Gaming PC %s: the link offer was changed on the network (both PCs do the newer link); closed%s\n",
             kvlog::text(r.name).c_str(), written ? ", and this pairing now needs the newer link" : "");
}

// The poll's BRB part; empty when not asked for or when it failed (the status is still answered).
std::string brb_poll_part(SessionRecord& r, const std::string& msg, const MessageContext& ctx) {
  Env& env = r.env;
  std::string brb;
  if (ctx.active && ctx.encrypted && msg.find("\"brb_v\"") != std::string::npos && env.svc.brb_status) {
    try {
      brb = env.svc.brb_status(msg, ctx);
    } catch (const std::exception& e) {
      // Polls keep coming, so a lasting fault is logged only the first time in the life of the
      // process.
      static std::once_flag once;
      std::call_once(once, [&] {
        kvlog::out("BRB: the status poll's BRB part failed (%s); status still answered\n", e.what());
      });
      brb.clear();
    }
  }
  return brb;
}

// Takes what the active gaming PC reports in its poll into the state. Called under the state lock.
void take_active_poll(kvrx::State& st, const kvrx::SenderRef& me, const std::string& msg, const MessageContext& ctx,
                      const std::vector<std::string>& apps, double now) {
  // Being first in the pairing list is not enough for every field: the card, self-stimulation and
  // cue fields also need this kid and generation to be the state's active sender.
  const bool sender = st.is_active_sender(me);
  if (sender) {
    st.card_mode = kvcore::json_scan_int(msg, "card") == 1;
    // Three values: -1 when the poll doesn't mention it, otherwise 0 or 1.
    st.selfstim =
        msg.find("\"selfstim\":") == std::string::npos ? -1 : (kvcore::json_scan_int(msg, "selfstim") == 1);
    st.selfstim_at = now;
  }
  const std::int64_t cast = kvcore::json_scan_int(msg, "cast");
  // Only a positive id that differs from the last one raises the flag, so repeating the same id in
  // later polls has no further effect.
  if (cast > 0 && cast != st.cast_id) {
    st.cast_id = cast;
    st.cast_changed = true;
  }
  const std::string sinst = kvcore::json_scan_string(msg, "sinst");
  if (!sinst.empty() && sinst.size() <= 32) {
    st.sending_instance = sinst;
    st.sending_instance_at = now;
    // A feed that is already running without a known instance takes the one named here; an
    // instance already set is not replaced.
    if (st.feed_instance.empty() && st.feed_state == 1) st.feed_instance = sinst;
    // A poll with sstop 1 marks its instance as stopped. A later poll of the same instance without
    // it takes the mark back, while a poll of another instance leaves it alone.
    if (kvcore::json_scan_int(msg, "sstop") == 1)
      st.stopped_instance = sinst;
    else if (st.stopped_instance == sinst)
      st.stopped_instance.clear();
  }
  if (kvcore::json_scan_int(msg, "ko") == 1) st.ko_at = now;
  if (ctx.encrypted && sender) {
    st.cue_sender = kvcore::json_scan_int(msg, "cue_tag") == 1;
    st.cue_sender_gen = ctx.generation;
    st.cue_poll_at = now;
  }
  // The stream's own app names win; a poll that disagrees is noted once per change.
  std::string stream_names, poll_names;
  // Both lists are joined the same way, so "a" and "b" become "a|b|" on each side and compare as
  // plain text.
  for (const auto& n : st.app_names) stream_names += n + "|";
  for (const auto& n : apps) poll_names += n + "|";
  static std::string last_noted;  // guarded by the state lock
  if (!st.app_names.empty() && stream_names != poll_names && poll_names != last_noted) {
    last_noted = poll_names;
    kvlog::out("note: app names in the status poll differ from the stream's; using the stream's\n");
  }
}

// The status answer with the BRB and telemetry parts; an inactive gaming PC sees the feed as inactive.
std::string status_answer(SessionRecord& r, const std::string& msg, const MessageContext& ctx, const std::string& brb) {
  Env& env = r.env;
  StatusInputs in{&env.st, &env.clock};
  std::string reply = env.svc.status_reply ? env.svc.status_reply(in) : status_reply(in);
  if (!brb.empty()) insert_member(reply, ",\"brb\":" + brb);
  if (ctx.active && ctx.encrypted) {
    if (env.svc.telemetry_status) insert_member(reply, env.svc.telemetry_status(msg, r.kid));
  } else if (!ctx.active) {
    // The searched text is 8 characters long, so at + 8 is the first character of the value. A
    // value such as "live" is replaced up to its closing quote, and the rest of the reply stays.
    const std::size_t at = reply.find("\"feed\":\"");
    if (at != std::string::npos) {
      const std::size_t v = at + 8, e = reply.find('"', v);
      if (e != std::string::npos) reply.replace(v, e - v, "inactive");
    }
  }
  if ((ctx.active && ctx.encrypted) || !ctx.active)
    if (ctx.encrypted && !ctx.v4 && r.v4_offered) insert_member(reply, ",\"v4c\":1");
  return reply;
}

// The status poll; nullopt ends the session (a detected downgrade).
std::optional<std::string> status_poll(SessionRecord& r, const std::string& msg, const MessageContext& ctx) {
  Env& env = r.env;
  // This runs before anything in the poll is used, so a link found to be downgraded changes no
  // other state and gets no answer.
  if (is_downgrade(ctx.v4, r.v4_offered, kvcore::json_scan_int(msg, "v4c"))) {
    end_downgraded_link(r);
    return std::nullopt;
  }
  const std::string brb = brb_poll_part(r, msg, ctx);
  const std::vector<std::string> apps = split_apps(kvcore::json_scan_string(msg, "apps"));
  const double now = env.now_s();
  {
    std::lock_guard<std::mutex> l(env.st.mutex);
    // Polls repeat, so the link is noted only when the pairing generation has changed since this
    // connection last noted it. The code is simply the link version: 4, 3 or 2.
    if (ctx.active && static_cast<std::int64_t>(ctx.generation) != r.last_gen) {
      r.last_gen = static_cast<std::int64_t>(ctx.generation);
      note_active_link(env.st, r.kid, r.conn_no, ctx.v4 ? 4 : (ctx.encrypted ? 3 : 2),
                       static_cast<std::int64_t>(ctx.generation));
    }
    const kvrx::SenderRef me{r.kid, ctx.generation};
    if (ctx.active) take_active_poll(env.st, me, msg, ctx, apps, now);
  }
  // The cue part is fetched after the state lock is released, and want_test and test_why are kept
  // in the session from one poll to the next.
  const std::string cues = ctx.active && env.svc.cue_status ? env.svc.cue_status(msg, ctx, r.want_test, r.test_why) : "";
  std::string reply = status_answer(r, msg, ctx, brb);
  if (!cues.empty()) insert_member(reply, cues);
  return reply;
}

// "telemetry.id" / "telemetry.forget": only on the home network, for the active gaming PC on an
// encrypted link. Without a running telemetry sender there is no id to give or forget.
std::string telemetry_id_answer(SessionRecord& r, std::string_view kind, const MessageContext& ctx) {
  Env& env = r.env;
  const bool forget = kind == "telemetry.forget";
  const kvnet::BindChoice bound = env.svc.bound ? env.svc.bound() : kvnet::BindChoice{};
  const std::uint32_t peer = r.session.peer;
  // Four things make it the home network: the server listens on a LAN choice, the peer is not on
  // 127.x, the connection arrived at exactly the chosen address, and the peer belongs to that
  // network.
  const bool home = bound.kind == kvnet::kind_lan && (peer >> 24) != 127 &&
                    r.session.conn.socket().local_address() == kvnet::parse_ipv4_strict(bound.address) &&
                    kvnet::peer_allowed(peer, bound);
  bool ok = false;
  std::string id, why = "lan_only";
  if (home) {
    // The lock stays held while the id is read or forgotten, so the active gaming PC can't change
    // between the check and the action.
    std::lock_guard<std::mutex> l(env.st.mutex);
    const bool allowed = ctx.active && ctx.encrypted && env.st.is_active_sender({r.kid, ctx.generation});
    why = allowed ? "" : "inactive";
    ok = allowed;
    if (allowed && !forget && env.svc.telemetry_id) id = env.svc.telemetry_id();
    if (allowed && forget && env.svc.telemetry_forget) {
      const std::pair<bool, std::string> got = env.svc.telemetry_forget();
      ok = got.first;
      id = got.second;
      if (!ok) why = "storage";
    }
  }
  // Only 32 lower-case hex digits are passed on; anything else becomes an empty id without
  // changing ok. An allowed request with no telemetry service therefore answers ok 1 with an empty
  // id.
  if (id.size() != 32 || !kvcore::is_hex_lower(id, 32)) id.clear();
  std::string out = std::string("{\"t\":\"") + (forget ? "telemetry.forgot" : "telemetry.id") + "\",\"ok\":" +
                    (ok ? "1" : "0") + ",\"" + (forget ? "old_id" : "id") + "\":\"" + id + "\"";
  if (!ok) out += ",\"why\":\"" + why + "\"";
  return out + "}";
}

// Code 3 means the check isn't available on this link or receiver; any other code gets the text
// about a changed gaming PC, and dispatch uses 9 for that.
std::string check_result(int code) {
  return std::string("{\"t\":\"check.result\",\"id\":0,\"code\":") + std::to_string(code) +
         ",\"deadline_ns\":0,\"context\":0,\"feed\":0,\"why\":\"" +
         (code == 3 ? "Check unavailable. Update Korvanel on both PCs." : "The active Gaming PC changed. Start again.") +
         "\"}";
}

}  // namespace

std::string brbpic_op(std::string_view kind) {
  // "brbpic." is 7 characters long, so "brbpic.set" gives "set", and at most 12 letters are kept.
  // Anything but a to z gives an empty name, because the result is put into JSON without escaping.
  if (kind.size() < 7) return {};
  std::string op(kind.substr(7, 12));
  for (char c : op)
    if (c < 'a' || c > 'z') return {};
  return op;
}

std::optional<std::string> unbuilt_feature_answer(std::string_view kind, const std::string& message,
                                                  const MessageContext&) {
  // Each known kind gets a refusal in its own reply form, so the gaming PC can show it and the
  // session goes on. A kind not listed here returns nullopt, which ends the session when it comes
  // back through the handler.
  auto starts = [&](std::string_view p) { return kind.substr(0, p.size()) == p; };
  auto number = [&](std::string_view name) {
    // A negative scan result becomes 0, so the reply always carries a usable number.
    const std::int64_t v = kvcore::json_scan_int(message, name);
    return std::to_string(v < 0 ? 0 : v);
  };
  if (kind == "brbslate.set") return std::string("{\"t\":\"brbslate.ack\",\"ok\":0,\"v\":3,\"pic\":\"\"}");
  if (starts("brbpic."))
    return "{\"t\":\"brbpic.ack\",\"op\":\"" + brbpic_op(kind) + "\",\"ok\":0,\"why\":\"unavailable\",\"pic\":\"\"}";
  if (kind == "set_brb_active" || starts("brb."))
    return "{\"t\":\"brb.reply\",\"result\":\"unavailable\",\"id\":" + number("id") +
           ",\"brb\":{\"available\":false,\"state\":\"off\",\"remaining_s\":0,\"countdown\":false,\"image\":false,"
           "\"epoch\":0,\"last_id\":0}}";
  if (starts("edit.")) {
    const std::int64_t seq = kvcore::json_scan_int(message, "seq");
    return std::string("{\"t\":\"edit.refused\",\"v\":1") + (seq >= 0 ? ",\"seq\":" + std::to_string(seq) : "") +
           ",\"code\":\"old_plugin\"}";
  }
  if (kind == "check.prepare" || kind == "check.start" || kind == "check.sample" || kind == "check.cancel")
    return check_result(3);
  if (kind == "card.sync.ack") return std::string("{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"unavailable\"}");
  if (kind == "dest.get") return std::string("{\"t\":\"dest\",\"list\":[]}");
  if (kind == "dest.set")
    return std::string("{\"t\":\"dest.fail\",\"why\":\"This streaming PC's Korvanel can't keep stream destinations yet. "
                       "Set them in OBS.\"}");
  if (kind == "preview.get") return std::string("{\"t\":\"preview\",\"src\":\"none\"}");
  if (kind == "diag.collect")
    return std::string("{\"t\":\"diag.fail\",\"why\":\"This streaming PC's Korvanel can't make its report yet.\"}");
  if (kind == "telemetry.settings") return std::string("{\"ok\":0}");
  return std::nullopt;
}

namespace {

// One message's answer; nullopt ends the session.
std::optional<std::string> dispatch(SessionRecord& r, const std::string& kind, const std::string& msg,
                                    MessageContext& ctx) {
  const SessionServices& svc = r.env.svc;
  auto neighbour = [&]() -> std::optional<std::string> {
    // Without a handler every message passed on this way ends the session, except
    // telemetry.settings, which falls back to ok 0.
    if (!svc.handler) return std::nullopt;
    return svc.handler(kind, msg, ctx);
  };
  auto starts = [&](std::string_view p) { return kind.rfind(p, 0) == 0; };
  if (kind == "brbslate.set") return neighbour();
  if (starts("brbpic.")) {
    // ctx was filled before dispatch, and the active gaming PC may have changed since. The state
    // is asked again under the lock, and a link closed meanwhile is refused too.
    bool still = false;
    if (ctx.active && ctx.encrypted) {
      std::lock_guard<std::mutex> l(r.env.st.mutex);
      still = r.env.st.is_active_sender({ctx.kid, ctx.generation});
    }
    if (still && !ctx.link->closed()) return neighbour();
    return "{\"t\":\"brbpic.ack\",\"op\":\"" + brbpic_op(kind) + "\",\"ok\":0,\"why\":\"inactive\",\"pic\":\"\"}";
  }
  if (kind == "set_brb_active" || starts("brb.")) return neighbour();
  if (r.remote && (kind == "path.start" || kind == "media.allow" || kind == "ping")) {
    // The path handler sends its own replies; false ends the session.
    if (!kvrw::live().handle_path(r.session.conn, r.crypto, r.kid, msg, r.session.peer, ctx.active, r.path_session,
                                  kvrw::remote_hooks()))
      return std::nullopt;
    // An empty answer is not the same as nullopt: the loop sends nothing and waits for the next
    // message.
    return std::string();
  }
  if (starts("obs.import.")) return std::string("{\"t\":\"obs.import.failed\"}");
  if (starts("edit.")) return neighbour();
  if (kind == "check.prepare" || kind == "check.start" || kind == "check.sample" || kind == "check.cancel") {
    // Encryption is looked at before activity, so an old link is asked to update even when its
    // gaming PC isn't the active one.
    if (!ctx.encrypted) return check_result(3);
    if (!ctx.active) return check_result(9);
    return neighbour();
  }
  if (kind == "cam.state") return neighbour();
  if (kind == "card.sync.ack") {
    if (!ctx.active) return std::string("{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"inactive\"}");
    return neighbour();
  }
  if (kind == "dest.get") {
    if (!ctx.active) return std::string("{\"t\":\"dest\",\"list\":[],\"inactive\":1}");
    return neighbour();
  }
  if (kind == "preview.get") {
    if (!ctx.private_path)
      return std::string("{\"t\":\"preview\",\"src\":\"none\",\"why\":\"The preview needs Tailscale on this connection\"}");
    if (!ctx.active) return std::string("{\"t\":\"preview\",\"src\":\"none\"}");
    return neighbour();
  }
  if (kind == "diag.collect") {
    if (!ctx.private_path)
      return std::string("{\"t\":\"diag.fail\",\"why\":\"The streaming PC report needs Tailscale on this connection\"}");
    return neighbour();
  }
  if (kind == "dest.set" || kind == "golive" || kind == "endlive") {
    if (!ctx.active)
      return std::string("{\"t\":\"") + (kind == "dest.set" ? "dest.fail" : "req.fail") + "\",\"why\":\"" +
             k_not_active + "\"}";
    // Destinations are sealed towards the gaming PC with the connection's secret; without one
    // (an old link, or a version-4 record that lost it) every PC would share the same key.
    if (kind == "dest.set" && !destination_secret(*ctx.crypto))
      return std::string("{\"t\":\"dest.fail\",\"why\":\"The link has no key for the destinations. Reconnect.\"}");
    return neighbour();
  }
  if (kind == "telemetry.settings") {
    std::string reply = svc.telemetry_settings
                            ? std::string(ctx.active && ctx.encrypted && svc.telemetry_settings() ? "{\"ok\":1}"
                                                                                                   : "{\"ok\":0}")
                            : neighbour().value_or("{\"ok\":0}");
    // Every sealed frame (link versions 2, 3 and 4) carries only a message that names its kind:
    // without one the reply could not be sealed and the link would end.
    if (reply.find("\"t\":") == std::string::npos) reply.insert(1, "\"t\":\"telemetry.settings\",");
    return reply;
  }
  if (kind == "telemetry.id" || kind == "telemetry.forget") return telemetry_id_answer(r, kind, ctx);
  if (kind == "status") return status_poll(r, msg, ctx);
  // An unknown kind ends the session, and so do the path kinds and "ping" outside a Remote login.
  return std::nullopt;
}

}  // namespace

void dest_attach(SessionServices& services) {
  // The present handler is copied first because the next statement replaces it. It must therefore
  // be set before this call, or other kinds find no handler and end the session.
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const MessageContext& ctx) -> std::optional<std::string> {
    if (kind == "dest.get") return dest_list_message();
    if (kind == "dest.set") {
      const std::uint8_t* secret = ctx.crypto ? destination_secret(*ctx.crypto) : nullptr;
      if (!secret || !ctx.dest_counter)
        return dest_fail_message("The link has no key for the destinations. Reconnect.");
      // The counter belongs to this connection's record, so the rising order of destinations lists
      // starts afresh with each connection.
      return dest_set(secret, message, *ctx.dest_counter, {ctx.kid, ctx.generation});
    }
    return next ? next(kind, message, ctx) : std::nullopt;
  };
}

namespace {

void message_loop(SessionRecord& r) {
  Env& env = r.env;
  Session& s = r.session;
  const std::uint32_t local = s.conn.socket().local_address();
  for (;;) {
    if (env.stop.load()) return;
    std::string line, msg;
    const std::uint64_t waited_from = env.clock.mono_ns();
    if (!s.conn.recv_message(line, k_message_ms) || env.stop.load()) {
      // Only a wait of the full 30 s counts as quiet, so a closed socket or a receiver that is
      // stopping doesn't. The ull factor keeps the product, 30,000,000,000 ns, from overflowing 32
      // bits.
      if (!env.stop.load() && env.clock.mono_ns() - waited_from >= k_message_ms * 1'000'000ull) g_quiet.fetch_add(1);
      return;
    }
    // A frame that doesn't open gets no answer. The link may also have been closed while this
    // thread waited, by a newer login of the same pairing for instance.
    if (!open_frame(r.crypto, line, &msg) || r.link.closed()) return;
    // Built anew for each message, since the active gaming PC and the generation can change
    // between two of them.
    MessageContext ctx;
    ctx.kid = r.kid;
    ctx.conn = r.conn_no;
    ctx.encrypted = r.crypto.v3 || r.crypto.v4;
    ctx.v4 = r.crypto.v4;
    ctx.crypto = &r.crypto;
    ctx.connection = &s.conn;
    ctx.link = &r.link;
    ctx.dest_counter = &r.dest_counter;
    ctx.private_path = ctx.encrypted || kvnet::peer_is_local(s.peer, local);
    {
      std::lock_guard<std::mutex> l(env.st.mutex);
      bool known = false;
      for (const auto& p : env.st.paired_pcs) known = known || p.kid == r.kid;
      // A pairing removed during the session ends it at its next message, before that message is
      // acted on.
      if (!known) return;
      // The active gaming PC is the first in the pairing list, so switching takes effect without a
      // new login.
      ctx.active = env.st.paired && !env.st.paired_pcs.empty() && env.st.paired_pcs.front().kid == r.kid;
      ctx.generation = env.st.pairing_generation;
    }
    const std::string kind = kvcore::json_scan_string(msg, "t");
    std::optional<std::string> reply = dispatch(r, kind, msg, ctx);
    if (!reply) return;
    if (!reply->empty() && !send_sealed(s.conn, r.crypto, *reply)) return;
    // The answer to this kind is cleared from memory after it has been sent, instead of being left
    // in freed storage.
    if (kind == "edit.soundcheck") kvcore::wipe_string(*reply);
  }
}

}  // namespace

void take_link_counts(std::int64_t* logins, std::int64_t* quiet) {
  // Reading and clearing is one atomic step, so a login counted at the same moment goes into this
  // take or the next and is not lost. A null pointer leaves its count standing.
  if (logins) *logins = g_logins.exchange(0);
  if (quiet) *quiet = g_quiet.exchange(0);
}

std::string hello_text(const std::uint8_t* er, const std::uint8_t nr[16], bool pairing_open, bool remote) {
  std::string h = "{\"t\":\"hello\",\"v\":2,\"v3\":1";
  // The version 4 offer and the public key appear only together: 64 bytes as 128 hex digits. The
  // key is null when the newer link isn't offered.
  if (er) h += ",\"v4\":1,\"er\":\"" + kvcore::hex_encode(er, 64) + "\"";
  h += ",\"nr\":\"" + kvcore::hex_encode(nr, 16) + "\",\"pairing\":";
  h += pairing_open ? '1' : '0';
  if (remote) h += ",\"rv\":1";
  h += '}';
  return h;
}

void control_session(Session& s, const SessionServices& svc) {
  Env env{svc.state ? *svc.state : kvrx::state(), svc.clock ? *svc.clock : kvos::system_clock(),
          svc.stop ? *svc.stop : kvrx::stop_requested, svc};
  s.conn.set_stop_flag(&env.stop);
  // An address that is shut out is closed before the hello, so it costs neither a nonce nor a key
  // pair.
  if (s.server.login_locked_out(s.peer)) return;
  std::int32_t conn_no = 0;
  bool window_open = false;
  {
    std::lock_guard<std::mutex> l(env.st.mutex);
    conn_no = ++env.st.connection_counter;
    // The flag alone is not enough: a pairing window whose time has run out is shown as closed
    // even if the flag is still set.
    window_open = env.st.pairing_open && env.st.pairing_until > env.now_s();
  }
  SessionRecord r(env, s);
  r.conn_no = conn_no;
  if (!kvcore::random_bytes(r.values.nr, 16)) return;
  r.v4_offered = svc.v4_enabled ? svc.v4_enabled() : link_v4_enabled();
  if (r.v4_offered) {
    // The limiter is asked before the key pair is made, because making it is the work being
    // limited. When version 4 isn't offered there is no key to make, and no token is spent.
    if (!s.server.admit_new_login(s.peer, env.now_s())) {
      if (s.server.slowing_line_due(env.now_s()))
        kvlog::out("control: too many new connections; slowing down new logins\n");
      return;
    }
    if (!kvcore::ecdh_p256_keypair(r.eph)) {
      kvlog::out("control: Windows could not make a link key; this connection is closed (the other PC tries again)\n");
        return;
    }
    // The public key also goes into the values that the proofs cover, so it must be the same 64
    // bytes as in the hello.
    std::memcpy(r.values.er, r.eph.pub, 64);
  }
  // Remote lanes are offered only where the control server said so (the switch, LinkV4, a ready
  // endpoint and something to serve) and on the newer link.
  const bool rv_offered = s.context.remote_served && r.v4_offered;
  if (!s.conn.send_all(hello_text(r.v4_offered ? r.eph.pub : nullptr, r.values.nr, window_open, rv_offered))) return;
  std::string first;
  if (!s.conn.recv_message(first, k_first_message_ms) || env.stop.load()) return;
  const std::string kind = kvcore::json_scan_string(first, "t");
  if (kind == "p2.start") {
    // Pairing ends the connection whether it succeeds or not; the gaming PC logs in on a new one.
    if (pair_exchange(s.conn, first, conn_no, s.peer, svc.pairing)) s.context.outcome = 1;
    return;
  }
  // These older message kinds are only told to update; neither starts a login here.
  if (kind == "auth" || kind == "pair.start") {
    s.conn.send_all("{\"t\":\"upgrade\",\"min\":2}");
    return;
  }
  if (rv_offered && (kind == "inv.hello" || kind == "rlogin")) {
    if (remote_lane(r, first)) message_loop(r);
    return;
  }
  if (kind != "auth2") return;
  // A pairing made through Remote may log in only through its lane. The refusal comes before the
  // proof is looked at and isn't counted as a failed login.
  if (kvrw::live().is_remote_paired(kvcore::json_scan_string(first, "kid"))) {
    kvlog::out("control: a Remote pairing tried the older login; refused\n");
    s.conn.send_all("{\"t\":\"auth2.fail\"}");
    return;
  }
  if (!login(r, first)) return;
  message_loop(r);
}

}  // namespace kvlink
