// The Remote lanes: the Live object, the per-connection V4Conn, invites, the commit lane and the
// Remote logins.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/files.h"
#include "platform/file.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/link_labels.h"
#include "receiver/link/link_versions.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_exchange.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/remote_live.h"
#include "receiver/link/rx_process.h"

namespace kvr2 {

using kvcore::ByteRange;
namespace labels = kvlink::labels;

namespace {

ByteRange label(std::string_view l) { return ByteRange(l.data(), l.size()); }

// A flat object whose members are exactly the given ones (each once), in any order.
bool exact_members(const kvcore::FlatTable& t, std::initializer_list<std::string_view> names) {
  // The names passed in are distinct, so an equal count with each name found leaves no room for an
  // unknown or a repeated member.
  if (!t.ok || t.count != static_cast<std::int32_t>(names.size())) return false;
  for (std::string_view n : names)
    if (!kvcore::flat_json_table_find(t, n)) return false;
  return true;
}

// The string member as exactly n lower-case hex digits, decoded.
bool hex_member(const kvcore::FlatTable& t, std::string_view name, std::uint8_t* out, std::size_t n) {
  const kvcore::FlatMember* m = kvcore::flat_json_table_find(t, name);
  // The text must have exactly 2 * n digits before it is decoded, so a 16-byte value needs 32
  // digits and nothing is written past out.
  return m && m->is_string && kvcore::is_hex_lower(m->text, 2 * n) && kvcore::hex_decode_into(m->text, out, n);
}

// A missing member and one that is not a string both come back empty; callers then reject the
// empty text by comparing it or by checking its form.
std::string string_member(const kvcore::FlatTable& t, std::string_view name) {
  const kvcore::FlatMember* m = kvcore::flat_json_table_find(t, name);
  return m && m->is_string ? m->text : std::string();
}

// "v" must be the number 1, not a string.
bool version_one(const kvcore::FlatTable& t) {
  const kvcore::FlatMember* m = kvcore::flat_json_table_find(t, "v");
  return m && !m->is_string && m->number == 1;
}

// Derives the key set of the pairing and starts the sealed session from its status key, the agreed
// value z and the login values. The derived keys are wiped whether or not the start worked.
bool start_remote_v4(kvlink::LinkCrypto& crypto, const std::uint8_t pairing_key[32], const std::uint8_t z[32],
                     const kvlink::LoginValues& values) {
  kvlink::PairKeys keys;
  const bool ok = kvlink::pair_key_set(pairing_key, keys) &&
                  crypto.start_v4(keys.status, z, values, kvlink::receiver_side_tag(), kvlink::sender_side_tag());
  keys.wipe();
  return ok;
}

}  // namespace

// The login MACs use a key derived with HKDF under its own salt and info, not the pairing key
// itself.
bool remote_login_key(const std::uint8_t pairing_key[32], std::uint8_t out[32]) {
  return kvcore::hkdf_sha256(labels::remote_salt.data(), labels::remote_salt.size(), pairing_key, 32,
                             labels::remote_info.data(), labels::remote_info.size(), out, 32);
}

// Both login proofs come from here: live false gives the one the gaming PC must send, live true
// the receiver's answer. The differing labels keep one from being sent back as the other. The type
// byte sets apart normal (1), recover (2) and invite (3) logins, so a proof for one does not pass
// for another.
bool remote_login_mac(const std::uint8_t k[32], bool live, std::uint8_t type, const std::string& kid,
                      const std::uint8_t nr[16], const std::uint8_t ns[16], const std::uint8_t er[64],
                      const std::uint8_t es[64], const std::uint8_t* ticket, std::uint8_t out[32]) {
  if (!kvcore::is_hex16_lower(kid)) return false;
  // A login without a ticket feeds 32 zero bytes in its place, so the MAC input has the same
  // layout for each type.
  static const std::uint8_t zeros[32] = {};
  return kvcore::hmac_sha256(k, 32,
                             {label(live ? labels::login_live : labels::login_play), ByteRange(&type, 1),
                              ByteRange(kid.data(), kid.size()), ByteRange(nr, 16), ByteRange(ns, 16),
                              ByteRange(er, 64), ByteRange(es, 64), ByteRange(ticket ? ticket : zeros, 32)},
                             out);
}

// Tells which message kinds a side may receive; sender says which side holds the connection. State
// 4 follows an invite login, 5 a recover login and 6 a normal one. bind.play is missing in state 5
// because a recover login resumes a bind that was already made.
bool kind_allowed(std::int32_t state, bool sender, std::string_view kind) {
  auto any_of = [kind](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  if (sender) {
    if (state == 4) return any_of({"ping", "bind.live", "commit.ok"});
    if (state == 5) return any_of({"ping", "commit.ok"});
  } else {
    if (state == 4) return any_of({"ping", "bind.play", "bind.ack", "commit.fin"});
    if (state == 5) return any_of({"ping", "bind.ack", "commit.fin"});
  }
  // A normal session takes any named kind except those of the handshake and the lanes: "ping"
  // passes, a second "rconf" does not.
  if (state == 6)
    return !kind.empty() && !any_of({"rconf", "bind.play", "bind.live", "bind.ack", "commit.ok", "commit.fin"});
  return false;
}

// Uses the caller's crypto object when one is given, otherwise its own. The given one is only
// pointed to, so it must outlive this connection, and the destructor leaves its reset to the
// caller.
V4Conn::V4Conn(bool is_sender, kvlink::LinkCrypto* given)
    : sender(is_sender), own_(kvlink::receiver_side_tag(), kvlink::sender_side_tag()) {
  crypto = given ? given : &own_;
}

V4Conn::~V4Conn() {
  pair.release();
  key_pair_present = false;
  kvcore::wipe_bytes(pairing_key, sizeof pairing_key);
  kvcore::wipe_bytes(nr, sizeof nr);
  kvcore::wipe_bytes(ns, sizeof ns);
  kvcore::wipe_bytes(es, sizeof es);
  peer_id.clear();
  own_.reset();
}

// Takes over the key handles and clears them in from, so that only one of the two objects releases
// them. A null key leaves key_pair_present false, and rlogin and r4 then refuse.
void V4Conn::take_key_pair(kvcore::EcdhKeyPair& from, const std::uint8_t nonce[16]) {
  pair.release();
  pair.provider = from.provider;
  pair.key = from.key;
  std::memcpy(pair.pub, from.pub, 64);
  from.provider = nullptr;
  from.key = nullptr;
  kvcore::wipe_bytes(from.pub, 64);
  std::memcpy(nr, nonce, 16);
  key_pair_present = pair.key != nullptr;
}

// State 7 is final: open and seal refuse from then on, and no method leads out of it.
void V4Conn::refuse() {
  state = 7;
  kvcore::wipe_bytes(pairing_key, sizeof pairing_key);
}

bool V4Conn::allowed(std::string_view kind) const { return kind_allowed(state, sender, kind); }

// Opens one sealed line and moves the state on. Any failure is final: the state becomes 7 and out
// is emptied, so a caller cannot go on with half-checked text. Below state 3 no session keys exist
// yet, so a sealed line there is refused as well.
bool V4Conn::open(std::string_view line, std::string* out) {
  out->clear();
  if (state == 7 || state < 3) {
    state = 7;
    return false;
  }
  if (!kvlink::open_frame(*crypto, line, out)) {
    state = 7;
    out->clear();
    return false;
  }
  const std::string kind = kvcore::flat_json_get(*out);
  if (state == 3) {
    // The first sealed message must be rconf, which shows that the peer derived the same session
    // keys.
    if (kind != "rconf") {
      state = 7;
      out->clear();
      return false;
    }
    // The role set by finish_login picks the next state: role 3 (invite) leads to 4, role 2
    // (recover) to 5, role 1 (normal) to 6.
    state = role == 3 ? 4 : role == 2 ? 5 : 6;
    return true;
  }
  if (!allowed(kind)) {
    state = 7;
    out->clear();
    return false;
  }
  // commit.fin is the last message of an invite lane: it is still handed to the caller, but
  // nothing can be opened or sealed after it.
  if (!sender && state == 4 && kind == "commit.fin") state = 7;
  return true;
}

// Returns an empty string when the state does not permit sending, so callers must test for that
// before they send. In state 3 only rconf goes out, and sealing it does not advance the state;
// opening the peer's rconf does.
std::string V4Conn::seal(std::string_view message) {
  if (state == 7 || state < 3) return {};
  if (state == 3 && kvcore::flat_json_get(message) != "rconf") return {};
  std::string out = kvlink::seal_frame(*crypto, message);
  if (sender && state == 4 && kvcore::flat_json_get(message) == "commit.fin") state = 7;
  return out;
}

// The common end of rlogin and r4. It needs pairing_key, nr and the key pair in place, checks the
// peer's proof, starts the sealed session and returns the plain reply with the receiver's own
// proof. An empty return means the connection is refused and its crypto reset.
std::string V4Conn::finish_login(int type, const std::string& kid, const std::uint8_t login_ns[16],
                                 const std::uint8_t login_es[64], const std::uint8_t* ticket,
                                 const std::uint8_t mac[32], const char* reply_kind) {
  std::uint8_t k[32] = {}, expected[32] = {}, answer[32] = {}, z[32] = {};
  kvlink::LoginValues values;
  std::memcpy(values.nr, nr, 16);
  std::memcpy(values.ns, login_ns, 16);
  std::memcpy(values.er, pair.pub, 64);
  std::memcpy(values.es, login_es, 64);
  const std::uint8_t t = static_cast<std::uint8_t>(type);
  // The chain stops at the first failure, so the peer's proof is compared, in constant time,
  // before its public value reaches the key agreement and before the session starts.
  const bool ok = remote_login_key(pairing_key, k) &&
                  remote_login_mac(k, false, t, kid, nr, login_ns, pair.pub, login_es, ticket, expected) &&
                  kvlink::ct_equal_bytes(expected, mac, 32) &&
                  remote_login_mac(k, true, t, kid, nr, login_ns, pair.pub, login_es, ticket, answer) &&
                  kvcore::ecdh_p256_agree(pair, login_es, z) && start_remote_v4(*crypto, pairing_key, z, values);
  kvcore::wipe_bytes(k, sizeof k);
  kvcore::wipe_bytes(z, sizeof z);
  kvcore::wipe_bytes(&values, sizeof values);
  // An invite login must come from state 2, where invite_lane_body has stored the exchanged key;
  // the other two types from the fresh state 0.
  const int want_state = type == 3 ? 2 : 0;
  if (!ok || state != want_state) {
    // The session may already have started when the state turns out wrong, so the crypto is reset
    // as well.
    crypto->reset();
    refuse();
    return {};
  }
  std::memcpy(ns, login_ns, 16);
  std::memcpy(es, login_es, 64);
  peer_id = kid;
  role = static_cast<std::uint8_t>(type == 3 ? 3 : type == 2 ? 2 : 1);
  state = 3;
  return std::string("{\"t\":\"") + reply_kind + "\",\"mac\":\"" + kvcore::hex_encode(answer, 32) + "\"}";
}

// The login of a gaming PC that already holds a key. The text is checked in full first, then the
// hook looks up the key for the kid, and only then is the proof compared. Each failure ends in
// refuse().
std::string V4Conn::rlogin(std::string_view text, const LaneStepHook& hook) {
  if (state != 0 || !key_pair_present) {
    refuse();
    return {};
  }
  const kvcore::FlatTable t = kvcore::flat_json_read_table(text);
  const std::string intent = string_member(t, "intent");
  const bool recover = intent == "recover";
  const std::string kid = string_member(t, "kid");
  std::uint8_t login_ns[16], login_es[64], mac[32], ticket[32];
  // A recover login has one member more, the ticket T: 8 members instead of 7. A ticket in a
  // normal login is therefore refused.
  const bool shape =
      recover ? exact_members(t, {"t", "v", "kid", "intent", "nonce", "es", "mac", "T"})
              : exact_members(t, {"t", "v", "kid", "intent", "nonce", "es", "mac"});
  if (!shape || string_member(t, "t") != "rlogin" || !version_one(t) || (!recover && intent != "normal") ||
      !kvcore::is_hex16_lower(kid) || !hex_member(t, "nonce", login_ns, 16) || !hex_member(t, "es", login_es, 64) ||
      !hex_member(t, "mac", mac, 32) || (recover && !hex_member(t, "T", ticket, 32))) {
    refuse();
    return {};
  }
  // The hook writes straight into pairing_key; if it fails, refuse() wipes whatever it left there.
  if (!hook || !hook(kid, recover, recover ? ticket : nullptr, pairing_key)) {
    refuse();
    return {};
  }
  return finish_login(recover ? 2 : 1, kid, login_ns, login_es, recover ? ticket : nullptr, mac, "rlogin.ok");
}

// The login that follows a code exchange. It carries no nonce, because ns was already taken from
// inv.hello, and its kid must be the one derived from the exchanged key.
std::string V4Conn::r4(std::string_view text) {
  const kvcore::FlatTable t = kvcore::flat_json_read_table(text);
  std::uint8_t login_es[64], mac[32];
  if (state != 2 || !key_pair_present || !exact_members(t, {"t", "v", "kid", "es", "mac"}) ||
      string_member(t, "t") != "r4" || !version_one(t) || string_member(t, "kid") != peer_id ||
      !kvcore::is_hex16_lower(peer_id) || !hex_member(t, "es", login_es, 64) || !hex_member(t, "mac", mac, 32)) {
    refuse();
    return {};
  }
  const std::uint8_t* invite_ns = ns;
  std::uint8_t copy_ns[16];
  // finish_login copies its nonce argument into ns; passing ns itself would make that memcpy
  // overlap, so it gets a copy.
  std::memcpy(copy_ns, invite_ns, 16);
  return finish_login(3, peer_id, copy_ns, login_es, nullptr, mac, "r4.ok");
}

}  // namespace kvr2

namespace kvrw {

using kvcore::ByteRange;
namespace labels = kvlink::labels;

namespace {

constexpr std::uint32_t k_lane_message_ms = 5000;
// Applies to each message anew, so a ping in the commit lane starts the wait again.
constexpr std::uint32_t k_commit_message_ms = 15000;

ByteRange label(std::string_view l) { return ByteRange(l.data(), l.size()); }

std::string code_of(std::uint32_t number) {
  char text[8];
  // Six digits with leading zeros: 1000042 gives "000042". The remainder keeps the text within the
  // buffer.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(number % 1000000u));
  return text;
}

// Wipes a 32-byte copy when it goes out of scope, however the lane ends.
struct KeyCopy {
  std::uint8_t bytes[32] = {};
  ~KeyCopy() { kvcore::wipe_bytes(bytes, sizeof bytes); }
};

}  // namespace

// Proves possession of the invite's gate key before any code is exchanged: live false checks
// inv.hello, live true makes the answer in inv.ok.
bool invite_gate_mac(const Bytes32& gate_key, bool live, const std::uint8_t nr[16], const std::uint8_t ns[16],
                     const std::uint8_t id[8], std::uint8_t out[32]) {
  return kvcore::hmac_sha256(gate_key.data(), 32,
                             {label(live ? labels::gate_live : labels::gate_play), ByteRange(nr, 16),
                              ByteRange(ns, 16), ByteRange(id, 8)},
                             out);
}

// Ties the bind to one invite, one pair of nonces and one kid. The parts are hashed without
// separators, which is unambiguous because bind_invite has checked the form of the kid and the
// others have fixed sizes.
bool invite_bind_hash(const std::uint8_t id[8], const std::uint8_t nr[16], const std::uint8_t ns[16],
                      const std::string& kid, std::uint8_t out[32]) {
  kvcore::CngHash h = kvcore::sha256_open_nothrow();
  return h.is_open() && h.add(labels::bind_hash.data(), labels::bind_hash.size()) && h.add(id, 8) && h.add(nr, 16) &&
         h.add(ns, 16) && h.add(kid.data(), kid.size()) && h.finish(out);
}

// Reads the bind hash in values[1], so invite_bind_hash must have filled it first. The three MACs
// are kept in the record, so commit_fin can later compare values[4] without the bind key.
bool invite_commit_macs(const Bytes32& bind_key, RemoteRecord& r) {
  const ByteRange hash(r.values[1].data(), 32);
  return kvcore::hmac_sha256(bind_key.data(), 32, {label(labels::commit_play), hash}, r.values[2].data()) &&
         kvcore::hmac_sha256(bind_key.data(), 32, {label(labels::commit_live), hash}, r.values[3].data()) &&
         kvcore::hmac_sha256(bind_key.data(), 32, {label(labels::commit_fin), hash}, r.values[4].data());
}

bool invite_bind_mac(const Bytes32& bind_key, bool live, const std::string& kid, const std::uint8_t nr[16],
                     const std::uint8_t ns[16], std::uint8_t out[32]) {
  return kvcore::hmac_sha256(bind_key.data(), 32,
                             {label(live ? labels::bind_live : labels::bind_play), ByteRange(kid.data(), kid.size()),
                              ByteRange(nr, 16), ByteRange(ns, 16)},
                             out);
}

bool read_inv_hello(std::string_view text, std::uint8_t id[8], std::uint8_t ns[16], std::uint8_t mac[32]) {
  const kvcore::FlatTable t = kvcore::flat_json_read_table(text);
  const kvcore::FlatMember* kind = t.ok ? kvcore::flat_json_table_find(t, "t") : nullptr;
  return t.ok && t.count == 4 && kind && kind->is_string && kind->text == "inv.hello" &&
         kvcore::flat_json_get_hex(text, "id", id, 8) && kvcore::flat_json_get_hex(text, "nonce", ns, 16) &&
         kvcore::flat_json_get_hex(text, "mac", mac, 32);
}

ClockPair Live::now() const {
  // Ticks serve for deadlines within this run; Unix seconds serve for stamps that are read back
  // from the file. A clock before 1970 counts as 0 instead of wrapping to a huge value.
  return ClockPair{clock_.tick_ms(), static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_.unix_ms() / 1000))};
}

void Live::load_remote_pairings(const EndpointConfig& c) {
  std::lock_guard<std::mutex> l(mutex);
  config = c;
  table.path = c.bind_path;
  // An invite open before the load ends here.
  table.end_invite();
  table.window_open = false;
  bool read = true;
  if (!table.path.empty()) {
    kvos::FileInfo info;
    // Noted before the load, so that a missing file, which is normal at first use, does not raise
    // the warning.
    const bool existed = kvos::path_info(table.path, false, &info);
    read = load_remote_bind(table, table.path);
    if (!read && existed) {
      // Kept under another name, so that no later save overwrites what may still be recovered.
      std::string kept;
      kvcore::set_aside_file(table.path, "unreadable", &kept);
      unreadable_warning = true;
      kvlog::out("Remote: %s (the file was kept as %s)\n", k_bind_unreadable, kvlog::text(kept).c_str());
    }
  }
  const ClockPair t = now();
  for (auto& [kid, r] : table.records) {
    if (r.state != 1) continue;
    // A pending record stores its stamp in Unix time, but its expiry must be in ticks of this run.
    // One stamped 100 s ago gets (k_window_total_s - 100) * 1000 ms from now, if that is above
    // zero. A stamp in the future means the clock was set back, and the record gets no time at
    // all.
    const std::uint64_t age = t.unix_s >= r.stamp ? t.unix_s - r.stamp : k_window_total_s;
    r.expiry = t.tick_ms + (r.stamp <= t.unix_s && age < k_window_total_s ? (k_window_total_s - age) * 1000 : 0);
  }
  expire_remote_windows(table, t.tick_ms);
}

// Reads config without locking, so the caller must hold the mutex.
bool Live::remote_endpoint_ready() const {
  // This platform keeps no firewall rule table to consult: nothing here stands for a missing rule.
  return (config.network_kind == 1 || config.network_kind == 2) && config.media_port == 9010 &&
         config.control_port == 47821;
}

// Takes the mutex itself, so it must not be called with the mutex held; lane() calls it before it
// locks.
bool Live::remote_allowed() {
  std::lock_guard<std::mutex> l(mutex);
  return config.remote_switch && config.link_v4 && remote_endpoint_ready();
}

bool Live::remote_served() {
  std::lock_guard<std::mutex> l(mutex);
  expire_remote_windows(table, now().tick_ms);
  // A bound invite waiting for its bind.ack counts too: its gaming PC may come back to finish.
  return config.remote_switch && config.link_v4 && remote_endpoint_ready() &&
         (table.window_open || table.invite_pending || !table.records.empty());
}

bool Live::attempt_begin(std::uint32_t peer) {
  std::lock_guard<std::mutex> l(mutex);
  return limiter.begin(peer, now().tick_ms);
}

void Live::attempt_end(std::uint32_t peer, bool success) {
  std::lock_guard<std::mutex> l(mutex);
  limiter.end(peer, success, now().tick_ms);
}

bool Live::is_remote_paired(const std::string& kid) {
  if (kid.empty()) return false;
  std::lock_guard<std::mutex> l(mutex);
  return remote_find(table, kid) != nullptr;
}

// Edits a copy and passes it to the save together with the table. An unknown kid counts as already
// forgotten and returns true. The revision rises only when the current pairing is the one removed.
bool Live::forget_remote_pairing(const std::string& kid) {
  std::unique_lock<std::mutex> l(mutex);
  if (!remote_find(table, kid)) return true;
  RemoteTable copy = saved_copy(table);
  copy.records[kid].wipe();
  copy.records.erase(kid);
  if (copy.current == kid) {
    copy.current.clear();
    copy.revision += 1;
  }
  const bool saved = save_remote_bind(table, copy);
  // The mutex is let go before media_mutex is taken, so this method never holds both. The media
  // key is dropped even when the save failed.
  l.unlock();
  // Its media accept key goes with it, and its path session can no longer get one.
  std::lock_guard<std::mutex> m(media_mutex);
  media.forget(kid);
  return saved;
}

// Builds the JSON status of the Remote pairing, or an empty string while Remote is off or the
// endpoint does not fit. It also tidies up: a code left over from a closed window is wiped here,
// with "expired" as the reason unless another was already set.
std::string Live::remote_pairing_status() {
  std::lock_guard<std::mutex> l(mutex);
  if (!(config.remote_switch && config.link_v4 && remote_endpoint_ready())) return {};
  const std::uint64_t t = now().tick_ms;
  expire_remote_windows(table, t);
  const bool open = table.window_open && !code_text.empty();
  std::uint64_t left = 0;
  if (open) {
    // Whole seconds, rounded down: 12500 ms left gives 12.
    left = table.window_deadline > t ? (table.window_deadline - t) / 1000 : 0;
  } else if (!code_text.empty()) {
    kvcore::wipe_string(code_text);
    code_text.clear();
    if (ended_reason.empty()) ended_reason = "expired";
  }
  // peer_ready at 0 means that no PC has finished pairing, which is why commit_fin stores 1 when
  // the tick count happens to be 0.
  const bool ready = peer_ready != 0 && t - peer_ready < k_pending_ms;
  std::string out = std::string("{\"open\":") + (open ? "true" : "false") + ",\"code\":\"" + (open ? code_text : "") +
                    "\",\"left_s\":" + std::to_string(left) + ",\"total_s\":600,\"addr_kind\":\"" +
                    (config.network_kind == 1 ? "tailnet" : "lan") + "\"";
  if (ready) {
    out += ",\"stage\":\"ready\",\"peer\":\"" + kvobsimport::json_escape_drop_controls(peer_name) + "\"";
  } else {
    if (!ended_reason.empty()) out += ",\"ended\":\"" + ended_reason + "\"";
    if (invite.lane_running) out += ",\"stage\":\"pair\"";
  }
  return out + "}";
}

std::string Live::remote_code() {
  std::lock_guard<std::mutex> l(mutex);
  return table.window_open ? code_text : std::string();
}

// Replaces any earlier invite with a new id, two keys and a code, and opens the window for it.
// ticket may be null; otherwise it receives the secrets as text.
bool Live::open_invite(InviteTicket* ticket) {
  InviteRecord fresh;
  std::uint8_t number[4];
  // All random values are drawn before anything is changed, so a failed draw leaves the earlier
  // invite as it was.
  if (!kvcore::random_bytes(fresh.id, 8) || !kvcore::random_bytes(fresh.gate_key.data(), 32) ||
      !kvcore::random_bytes(fresh.bind_key.data(), 32) || !kvcore::random_bytes(number, 4))
    return false;
  std::memcpy(&fresh.code_number, number, 4);
  std::lock_guard<std::mutex> l(mutex);
  const ClockPair t = now();
  expire_remote_windows(table, t.tick_ms);
  invite = fresh;
  kvcore::wipe_bytes(&fresh, sizeof fresh);
  code_text = code_of(invite.code_number);
  ended_reason.clear();
  // One above both counters, so each invite ranks after the earlier ones: with newest_sequence 7
  // and window_sequence 5 it gets 8. The number later decides whether a pending record may still
  // be committed.
  table.window_sequence = std::max(table.newest_sequence, table.window_sequence) + 1;
  table.window_deadline = t.tick_ms + k_window_total_s * 1000;
  table.window_open = true;
  if (ticket) {
    ticket->id_hex = kvcore::hex_encode(invite.id, 8);
    ticket->gate_hex = kvcore::hex_encode(invite.gate_key.data(), 32);
    ticket->bind_hex = kvcore::hex_encode(invite.bind_key.data(), 32);
    ticket->code = code_text;
  }
  return true;
}

// A digit of the invite's code was revealed to a gaming PC that then failed: that code is never
// used again. Live lock held.
void Live::draw_new_code() {
  std::uint8_t number[4];
  if (!kvcore::random_bytes(number, 4)) {
    // Without random bytes there is no new code, and the window closes rather than go on with the
    // revealed one.
    table.window_open = false;
    kvcore::wipe_string(code_text);
    code_text.clear();
    return;
  }
  // Only the code changes; the invite's id and keys stay, so the same gaming PC can pass the gate
  // again with the new code.
  std::memcpy(&invite.code_number, number, 4);
  kvcore::wipe_bytes(number, sizeof number);
  kvcore::wipe_string(code_text);
  code_text = code_of(invite.code_number);
  kvlog::out("Remote: a wrong code was tried; the Remote code is now %s (%d of 3 wrong codes)\n", code_text.c_str(),
             static_cast<int>(invite.wrong_codes));
}

bool Live::window_still_valid() {
  std::lock_guard<std::mutex> l(mutex);
  expire_remote_windows(table, now().tick_ms);
  return table.window_open;
}

// False covers a timeout, a closed link and a refused message alike; in the last case the
// connection is already in state 7.
bool Live::recv_dispatch(kvlink::Conn& conn, kvr2::V4Conn& v, std::string* out, std::uint32_t timeout_ms) {
  std::string line;
  out->clear();
  return conn.recv_message(line, timeout_ms) && v.open(line, out);
}

// Sends the first message of a connection down its lane: class 1 to the invite, class 2 to rlogin.
// True comes back only for a completed normal login, with its kid in out_id; the invite and
// recover lanes end in false even when the pairing succeeded. pre tells the caller how far the
// peer got.
bool Live::lane(kvlink::Conn& conn, kvr2::V4Conn& v, const std::string& first, std::uint32_t,
                const LiveHooks& hooks, std::string* out_id, PreEnd* pre) {
  *pre = PreEnd::none;
  out_id->clear();
  const int cls = kvlink::first_message_class(first, remote_allowed());
  if (cls == 1) return invite_lane(conn, v, first, hooks, pre);
  if (cls != 2) return false;

  bool recover = false;
  // Supplies the key for rlogin. A recover login gets the key of the bound invite if
  // check_bind_key returns 1 and is refused on 0; otherwise the search goes on among the stored
  // records.
  const kvr2::LaneStepHook step = [this, &recover](const std::string& id, bool is_recover, const std::uint8_t* ticket,
                                                   std::uint8_t out_key[32]) {
    std::lock_guard<std::mutex> l(mutex);
    const ClockPair t = now();
    recover = is_recover;
    if (is_recover) {
      if (!ticket) return false;
      const int found = check_bind_key(table, id, ticket, t.tick_ms);
      if (found == 1) {
        std::memcpy(out_key, table.invite_key.data(), 32);
        return true;
      }
      if (found == 0) return false;
    }
    expire_remote_windows(table, t.tick_ms);
    const RemoteRecord* r = remote_find(table, id);
    if (!r) return false;
    // A committed record must be the current one. A pending one passes here and is judged after
    // rconf.
    if (!is_recover && r->state == 2 && id != table.current) return false;
    std::memcpy(out_key, r->values[0].data(), 32);
    return true;
  };
  const std::string reply = v.rlogin(first, step);
  if (reply.empty() || !conn.send_all(reply)) return false;
  const std::string rconf = v.seal("{\"t\":\"rconf\"}");
  if (rconf.empty() || !conn.send_all(rconf)) return false;
  *pre = PreEnd::reached;
  std::string msg;
  // Only a peer that holds the session keys can seal this, so the record is not touched before it
  // arrives.
  if (!recv_dispatch(conn, v, &msg, k_lane_message_ms) || kvcore::flat_json_get(msg) != "rconf") return false;
  if (recover) return commit_lane(conn, v, hooks, false);

  // A pending record is committed only once the pairing list confirms the PC, so that a record
  // the list never took cannot push the current Remote pairing out.
  bool usable = false, pending = false;
  KeyCopy key;
  {
    std::lock_guard<std::mutex> l(mutex);
    expire_remote_windows(table, now().tick_ms);
    // Looked up again: the mutex was free while the peer was awaited, and the record may have
    // expired or been forgotten meanwhile.
    const RemoteRecord* r = remote_find(table, v.peer_id);
    if (r) {
      std::memcpy(key.bytes, r->values[0].data(), 32);
      pending = r->state == 1;
      // A pending record must not be older than the last commit: with committed_mark at 8,
      // sequence 8 passes and 7 does not.
      usable = (pending && r->sequence >= table.committed_mark) || (r->state == 2 && v.peer_id == table.current);
    }
  }
  // Called without the mutex, since the hook takes locks of its own. The false asks only whether
  // the pairing list already holds this kid with this key.
  if (usable && hooks.invite_result) usable = hooks.invite_result(v.peer_id, key.bytes, std::string(), false);
  if (usable && pending) {
    std::lock_guard<std::mutex> l(mutex);
    usable = commit_remote(table, v.peer_id);
  }
  if (!usable) {
    *pre = PreEnd::refused;
    return false;
  }
  *out_id = v.peer_id;
  return true;
}

// Checks the gate of an invite and lets one lane at a time into the code exchange. Each refusal
// but "busy" has the same code, and "busy" is told only to a PC that passed the gate.
bool Live::invite_lane(kvlink::Conn& conn, kvr2::V4Conn& v, const std::string& hello, const LiveHooks& hooks,
                       PreEnd* pre) {
  std::uint8_t id[8], ns[16], mac[32];
  const bool parsed = read_inv_hello(hello, id, ns, mac);
  const char* refusal = "invite-rejected";
  std::string code;
  std::uint8_t live_mac[32] = {};
  {
    std::lock_guard<std::mutex> l(mutex);
    expire_remote_windows(table, now().tick_ms);
    std::uint8_t expected[32];
    const bool gate = parsed && table.window_open && invite.wrong_codes < 3 && kvlink::ct_equal_bytes(id, invite.id, 8) &&
                      invite_gate_mac(invite.gate_key, false, v.nr, ns, invite.id, expected) &&
                      kvlink::ct_equal_bytes(expected, mac, 32);
    if (gate && invite.lane_running) {
      refusal = "busy";
    } else if (gate && invite_gate_mac(invite.gate_key, true, v.nr, ns, invite.id, live_mac)) {
      refusal = nullptr;
      // Claimed under the same lock as the check, so two PCs cannot both get in. It is cleared
      // below once the body returns, whatever the result.
      invite.lane_running = true;
      code = code_text;
    }
  }
  if (refusal) {
    conn.send_all(std::string("{\"t\":\"inv.err\",\"code\":\"") + refusal + "\"}");
    return false;
  }
  *pre = PreEnd::reached;
  const bool result = invite_lane_body(conn, v, ns, live_mac, code, hooks);
  kvcore::wipe_string(code);
  std::lock_guard<std::mutex> l(mutex);
  invite.lane_running = false;
  return result;
}

// Runs the invite from inv.ok to the commit, with the connection moving from state 0 to 1 at
// inv.ok, to 2 after the code exchange, to 3 at r4.ok and to 4 at the peer's rconf. A message out
// of order ends the lane.
bool Live::invite_lane_body(kvlink::Conn& conn, kvr2::V4Conn& v, const std::uint8_t ns[16],
                            const std::uint8_t live_mac[32], const std::string& code, const LiveHooks& hooks) {
  if (v.state != 0) {
    v.refuse();
    return false;
  }
  v.state = 1;
  if (!conn.send_all("{\"t\":\"inv.ok\",\"mac\":\"" + kvcore::hex_encode(live_mac, 32) + "\"}")) return false;
  std::string line;
  if (!conn.recv_message(line, k_lane_message_ms)) return false;
  std::uint16_t media_port = 9010;
  std::string own_name;
  {
    std::lock_guard<std::mutex> l(mutex);
    media_port = static_cast<std::uint16_t>(config.media_port);
    own_name = config.pc_name;
  }
  kvlink::RemoteExchangeResult ex;
  // The exchange waits on the network, so it runs without the mutex; the callback, which locks it,
  // lets the exchange see that the window has closed.
  if (!kvlink::pair_exchange_remote(conn, line, code, media_port, own_name, [this] { return window_still_valid(); },
                                    &ex, clock_)) {
    std::lock_guard<std::mutex> l(mutex);
    // Only a failure that revealed part of the code counts; a link that merely dropped leaves code
    // and counter alone. The first and second such failure bring a new code, the third closes the
    // invite.
    if (ex.revealed) {
      invite.wrong_codes += 1;
      if (invite.wrong_codes >= 3) {
        kvlog::out("Remote: 3 wrong codes; this invite is closed\n");
        table.window_open = false;
        table.end_invite();
        kvcore::wipe_string(code_text);
        code_text.clear();
      } else {
        draw_new_code();
      }
    }
    return false;
  }
  KeyCopy key;
  std::memcpy(key.bytes, ex.key, 32);
  // The kid is computed from the exchanged key, so r4 and bind.play must name the same one without
  // it having been sent.
  const std::string kid = kvlink::key_id_text(key.bytes);
  if (v.state != 1 || !kvcore::is_hex16_lower(kid)) {
    v.refuse();
    return false;
  }
  v.state = 2;
  std::memcpy(v.pairing_key, key.bytes, 32);
  // r4 reads this nonce from the connection, so it must be in place before the next line is
  // handled.
  std::memcpy(v.ns, ns, 16);
  v.peer_id = kid;

  if (!conn.recv_message(line, k_lane_message_ms)) return false;
  const std::string reply = v.r4(line);
  if (reply.empty() || !conn.send_all(reply)) return false;
  const std::string rconf = v.seal("{\"t\":\"rconf\"}");
  if (rconf.empty() || !conn.send_all(rconf)) return false;
  std::string msg;
  if (!recv_dispatch(conn, v, &msg, k_lane_message_ms) || kvcore::flat_json_get(msg) != "rconf") return false;
  if (!recv_dispatch(conn, v, &msg, k_lane_message_ms) || kvcore::flat_json_get(msg) != "bind.play") return false;
  const kvcore::FlatTable bind = kvcore::flat_json_read_table(msg);
  const kvcore::FlatMember* bind_kid = kvcore::flat_json_table_find(bind, "kid");
  std::uint8_t bind_mac[32], bind_live[32];
  if (!bind.ok || !bind_kid || !bind_kid->is_string || bind_kid->text != kid ||
      !kvcore::flat_json_get_hex(msg, "mac", bind_mac, 32))
    return false;
  {
    std::lock_guard<std::mutex> l(mutex);
    if (!bind_invite(kid, key.bytes, v.nr, v.ns, bind_mac, now().tick_ms, bind_live)) return false;
  }
  // Sent only after the bind is recorded, so a PC that loses this answer can come back with a
  // recover login.
  const std::string live_text = v.seal("{\"t\":\"bind.live\",\"mac\":\"" + kvcore::hex_encode(bind_live, 32) + "\"}");
  if (live_text.empty() || !conn.send_all(live_text)) return false;
  {
    std::lock_guard<std::mutex> l(mutex);
    // Kept for commit_fin, which may run on a later connection if this one drops.
    exchange_name = ex.peer_name;
  }
  return commit_lane(conn, v, hooks, true);
}

// Turns the open invite into a pending record; the caller holds the mutex. The window is checked
// again because it may have closed during the exchange. Everything that can fail comes before the
// table is changed, so a failure leaves the window open.
bool Live::bind_invite(const std::string& kid, const std::uint8_t key[32], const std::uint8_t nr[16],
                       const std::uint8_t ns[16], const std::uint8_t mac[32], std::uint64_t now_ms,
                       std::uint8_t out[32]) {
  expire_remote_windows(table, now_ms);
  if (!table.window_open || table.invite_pending || !kvcore::is_hex16_lower(kid)) return false;
  std::uint8_t expected[32];
  if (!invite_bind_mac(invite.bind_key, false, kid, nr, ns, expected) || !kvlink::ct_equal_bytes(expected, mac, 32))
    return false;
  RemoteRecord r;
  r.kid = kid;
  std::memcpy(r.values[0].data(), key, 32);
  r.sequence = table.window_sequence;
  // The order matters: the commit MACs are computed over the hash that the first call puts into
  // values[1].
  if (!invite_bind_hash(invite.id, nr, ns, kid, r.values[1].data()) || !invite_commit_macs(invite.bind_key, r) ||
      !invite_bind_mac(invite.bind_key, true, kid, nr, ns, out)) {
    r.wipe();
    return false;
  }
  table.window_open = false;
  table.invite_record.wipe();
  table.invite_record = r;
  std::memcpy(table.invite_key.data(), key, 32);
  table.invite_pending = true;
  // The pending invite keeps the deadline of its window and gains no extra time from the bind.
  table.invite_deadline = table.window_deadline;
  r.wipe();
  return true;
}

// Answers pings and bind.ack until commit.fin or a failure ends the lane. A repeated bind.ack is
// checked anew each time, so a PC that missed commit.ok may ask again. False is returned on every
// path, also after a successful commit.
bool Live::commit_lane(kvlink::Conn& conn, kvr2::V4Conn& v, const LiveHooks& hooks, bool from_invite) {
  while (v.state != 7) {
    std::string msg;
    if (!recv_dispatch(conn, v, &msg, k_commit_message_ms)) return false;
    const std::string kind = kvcore::flat_json_get(msg);
    if (kind == "ping") {
      const std::string pong = v.seal("{\"t\":\"pong\"}");
      if (pong.empty() || !conn.send_all(pong)) return false;
      continue;
    }
    if (kind != "bind.ack" && kind != "commit.fin") return false;
    const kvcore::FlatTable t = kvcore::flat_json_read_table(msg);
    const kvcore::FlatMember* kid = kvcore::flat_json_table_find(t, "kid");
    const kvcore::FlatMember* r_text = kvcore::flat_json_table_find(t, "r");
    std::uint8_t r[32];
    // The kid must be the one proven at login, so a PC cannot acknowledge a bind for another.
    if (!t.ok || !kid || !kid->is_string || kid->text != v.peer_id || !r_text || !r_text->is_string ||
        !kvcore::is_hex_lower(r_text->text, 64) || !kvcore::hex_decode_into(r_text->text, r, 32))
      return false;
    if (kind == "commit.fin") {
      commit_fin(v, r, hooks, from_invite);
      return false;
    }
    std::uint8_t out[32];
    bool ok = false;
    {
      std::lock_guard<std::mutex> l(mutex);
      ok = check_commit_key(table, v.peer_id, r, now(), out);
    }
    if (!ok) return false;
    const std::string answer = v.seal("{\"t\":\"commit.ok\",\"r\":\"" + kvcore::hex_encode(out, 32) + "\"}");
    if (answer.empty() || !conn.send_all(answer)) return false;
  }
  return false;
}

// commit.fin: the record is committed only once the pairing list holds the PC, so that a failed
// save of that list never costs the earlier Remote pairing.
bool Live::commit_fin(const kvr2::V4Conn& v, const std::uint8_t r[32], const LiveHooks& hooks, bool from_invite) {
  KeyCopy key;
  bool ok = false, pending = false;
  std::string name;
  {
    std::lock_guard<std::mutex> l(mutex);
    expire_remote_windows(table, now().tick_ms);
    const RemoteRecord* rec = remote_find(table, v.peer_id);
    if (rec) {
      std::memcpy(key.bytes, rec->values[0].data(), 32);
      pending = rec->state == 1;
      // A record that is already committed also passes, so a PC that repeats commit.fin after a
      // recover login is not turned away.
      ok = kvlink::ct_equal_bytes(rec->values[4].data(), r, 32) &&
           (rec->state == 2 || (pending && rec->sequence >= table.committed_mark));
    }
    name = exchange_name;
    exchange_name.clear();
  }
  // A recover lane finishing a bind that never reached the pairing list stores it now; the
  // gaming PC could not log in otherwise.
  if (ok && hooks.invite_result)
    ok = hooks.invite_result(v.peer_id, key.bytes, name.empty() ? "Remote Gaming PC" : name, from_invite || pending);
  if (!ok) return false;
  std::lock_guard<std::mutex> l(mutex);
  // The mutex was free during the hook, so the commit can still fail here. A record already in
  // state 2 skips it.
  if (pending && !commit_remote(table, v.peer_id)) return false;
  kvcore::wipe_string(code_text);
  code_text.clear();
  ended_reason = "used";
  peer_name = name.empty() ? "The Gaming PC" : name;
  peer_ready = now().tick_ms;
  if (peer_ready == 0) peer_ready = 1;
  return true;
}

Live& live() {
  // Never deleted, so threads still running at exit do not meet a destroyed object.
  static Live* object = new Live();
  return *object;
}

// With new_pairing false it only compares the stored key and changes nothing; with true it adds or
// replaces the PC in the pairing list. It locks the state's mutex, so the caller must not hold it.
bool remote_pair_result(const std::string& id, const std::uint8_t key[32], const std::string& raw_name,
                        bool new_pairing) {
  kvrx::State& st = kvrx::state();
  if (!new_pairing) {
    std::lock_guard<std::mutex> l(st.mutex);
    for (const auto& p : st.paired_pcs)
      if (p.kid == id) return kvlink::ct_equal_bytes(p.key.data(), key, 32);
    return false;
  }
  // No new pairing is stored once a stop was requested.
  if (kvrx::stop_requested.load()) return false;
  const std::string name = kvlink::clean_pc_name(raw_name);
  bool replaced = false, stays = false, clash = false;
  // The first function edits the copy of the list, the second updates the running state. They
  // share stays and replaced, which is why both capture by reference.
  const auto result = kvlink::pairing_store().change(
      st,
      [&](std::vector<kvrx::PairingRecord>& copy) {
        stays = kvlink::active_pc_busy(st);
        std::string stored;
        if (!kvlink::place_new_pairing(copy, id, key, name, stays, &stored, &replaced)) {
          clash = true;
          return false;
        }
        return true;
      },
      [&](std::vector<kvrx::PairingRecord>&) {
        if (replaced) kvlink::peer_registry().close_older_links(id, kvlink::k_all_levels);
        // While the active PC is busy, the new one is stored but not made active, so a running
        // feed is not interrupted.
        if (!stays) {
          kvlink::make_active_pc(st, 0);
          auto& s = kvlink::pairing_services();
          if (s.media_input_interrupt) s.media_input_interrupt();
          st.app_names.clear();
          if (s.capture_sender_changed) s.capture_sender_changed(true);
        }
        st.paired = true;
      });
  if (result != kvlink::PairingStore::Change::saved) {
    // Only the case of no free name is reported here; other failures just return false.
    if (clash)
      kvlog::out("pairing: refused, every name from \"%s\" to \"%s (99)\" is taken (forget a PC first)\n",
                 kvlog::text(name).c_str(), kvlog::text(name).c_str());
    return false;
  }
  if (replaced) {
    if (const auto& revoke = kvlink::pairing_services().revoke_edit_grant) revoke(id);
  }
  kvlog::out(stays ? "Remote gaming PC paired; it stays inactive while a feed is arriving or you may be live (switch "
                     "in the panel)\n"
                   : "Remote gaming PC paired (invite). Start sending on the gaming PC.\n");
  return true;
}

LiveHooks remote_hooks() {
  LiveHooks h;
  h.invite_result = remote_pair_result;
  h.feed_receiving = [] {
    kvrx::State& st = kvrx::state();
    std::lock_guard<std::mutex> l(st.mutex);
    return st.feed_state == 1;
  };
  return h;
}

}  // namespace kvrw
