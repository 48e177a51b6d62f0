#pragma once
// Remote gaming PCs: those paired through an invite over the internet rather than through the
// local six-digit window, and that log in with a Remote login of their own.
//
// `kvrw::Live` is the one process-wide object for them: the endpoint configuration the receiver
// sets at start-up (with the Remote switch off in the shipped program, so no lane is served), the
// Remote pairings table with its file remote-bind-live.bin, the invite record and the status texts
// the panel shows, and the Remote attempt limiter of the control server. Its lock (the Live lock)
// is held only for short table steps: never across a send, a wait or a hook.
//
// `kvr2::V4Conn` is one control connection's Remote state: the message state machine of the
// lanes and the proofs of the Remote logins (rlogin, r4).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "receiver/core/crypto.h"
#include "receiver/link/conn.h"
#include "receiver/link/control_server.h"
#include "receiver/link/link_crypto.h"
#include "receiver/link/media_key.h"
#include "receiver/link/uptest.h"

namespace kvrw {

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t k_pending_ms = 600000;     // a pending record's life
inline constexpr std::uint64_t k_window_total_s = 600;    // the Remote code window
inline constexpr std::size_t k_bind_file_limit = 65536;   // the file must be smaller
inline constexpr std::string_view k_bind_file = "remote-bind-live.bin";
inline constexpr std::string_view k_bind_description = "Korvanel remote bind";
inline constexpr const char* k_bind_unreadable =
    "the Remote pairing file could not be read; Remote pairings must be made again";

struct ClockPair {
  std::uint64_t tick_ms = 0;
  std::uint64_t unix_s = 0;
};

// One Remote record; values: pairing key, bind hash, commit play MAC (the commit check value),
// commit live MAC (the commit result value), commit fin MAC.
struct RemoteRecord {
  std::int32_t state = 0;  // 1 pending, 2 committed (0: an invite's record not yet acknowledged)
  std::string kid;
  Bytes32 values[5] = {};
  std::uint64_t stamp = 0;     // Unix seconds it was recorded
  std::uint64_t sequence = 0;  // its invite's sequence number
  std::uint64_t expiry = 0;    // tick ms; pending records only
  void wipe();
};

// The Remote pairings table with its pending invite and the Remote code window.
struct RemoteTable {
  std::map<std::string, RemoteRecord> records;
  std::string current;
  std::uint64_t revision = 0;
  std::uint64_t committed_mark = 0;
  std::uint64_t newest_sequence = 0;
  std::uint32_t commit_counter = 0;
  std::string path;  // empty: nothing is saved

  bool invite_pending = false;
  std::uint64_t invite_deadline = 0;
  Bytes32 invite_key = {};
  RemoteRecord invite_record;

  bool window_open = false;
  std::uint64_t window_deadline = 0;
  std::uint64_t window_sequence = 0;

  void end_invite();
  ~RemoteTable();
};

// --- the bind store ---
// A copy of the saved part (records, current key id, numbers); the rest is left empty.
RemoteTable saved_copy(const RemoteTable& table);
void take_saved_part(RemoteTable& to, const RemoteTable& from);
std::string remote_bind_state_text(const RemoteTable& table);
// Parses the plain text into the table's records and numbers; false (table emptied) on any fault.
bool parse_remote_bind_text(std::string_view text, RemoteTable& table);
// Makes n the table, on disk first; false leaves t as it was.
bool save_remote_bind(RemoteTable& t, const RemoteTable& n);
// Empties the table, sets its path and reads the file. True also when the file does not exist.
bool load_remote_bind(RemoteTable& t, const std::string& path);

// --- the table (all with the Live lock held) ---
const RemoteRecord* remote_find(const RemoteTable& t, const std::string& kid);
void expire_remote_windows(RemoteTable& t, std::uint64_t now_ms);
int check_bind_key(RemoteTable& t, const std::string& kid, const std::uint8_t value[32], std::uint64_t now_ms);
bool check_commit_key(RemoteTable& t, const std::string& kid, const std::uint8_t value[32], const ClockPair& now,
                      std::uint8_t out[32]);
bool commit_remote(RemoteTable& t, const std::string& kid);
void merge_committed(RemoteTable& copy, const RemoteRecord& r);

enum class PreEnd : std::int32_t { none = 0, reached = 1, refused = 2 };

struct LiveHooks {
  // Stores (new pairing) or checks the pairing in the pairing list.
  std::function<bool(const std::string& id, const std::uint8_t key[32], const std::string& name, bool new_pairing)>
      invite_result;
  std::function<bool()> feed_receiving;
};

struct EndpointConfig {
  std::int32_t network_kind = 0;  // 0 none, 1 tailscale, 2 lan, 3 public
  std::int32_t media_port = 9010;
  std::int32_t control_port = 47821;
  bool remote_switch = false;
  bool link_v4 = false;
  std::string bind_path;
  std::uint32_t bound_address = 0;
  std::int32_t path_test_port = 0;
  std::string pc_name = "Streaming PC";
};

struct InviteRecord {
  std::uint8_t id[8] = {};
  Bytes32 gate_key = {};
  Bytes32 bind_key = {};
  std::uint32_t code_number = 0;
  std::int32_t wrong_codes = 0;
  bool lane_running = false;
};

// What an invite hands the gaming PC.
struct InviteTicket {
  std::string id_hex, gate_hex, bind_hex, code;
};

}  // namespace kvrw

namespace kvr2 {

class V4Conn;
// (id, recover, ticket or null, out key): the Live object's check of a Remote login.
using LaneStepHook = std::function<bool(const std::string& id, bool recover, const std::uint8_t* ticket,
                                        std::uint8_t out_key[32])>;

class V4Conn {
 public:
  explicit V4Conn(bool sender = false, kvlink::LinkCrypto* crypto = nullptr);
  ~V4Conn();
  V4Conn(const V4Conn&) = delete;
  V4Conn& operator=(const V4Conn&) = delete;

  bool open(std::string_view line, std::string* out);
  std::string seal(std::string_view message);
  bool allowed(std::string_view kind) const;

  std::string rlogin(std::string_view text, const LaneStepHook& hook);
  std::string r4(std::string_view text);
  std::string finish_login(int type, const std::string& kid, const std::uint8_t ns[16], const std::uint8_t es[64],
                           const std::uint8_t* ticket, const std::uint8_t mac[32], const char* reply_kind);

  // The control session hands over its hello's key pair (its copy is then empty) and nonce.
  void take_key_pair(kvcore::EcdhKeyPair& pair, const std::uint8_t nr[16]);
  void refuse();

  std::int32_t state = 0;
  std::uint8_t role = 1;
  bool sender = false;
  kvlink::LinkCrypto* crypto = nullptr;
  std::string peer_id;
  kvcore::EcdhKeyPair pair;
  bool key_pair_present = false;
  std::uint8_t nr[16] = {};
  std::uint8_t ns[16] = {};
  std::uint8_t es[64] = {};
  std::uint8_t pairing_key[32] = {};

 private:
  kvlink::LinkCrypto own_;
};

// The kinds a V4Conn accepts from the gaming PC in a state (the streaming PC's end).
bool kind_allowed(std::int32_t state, bool sender, std::string_view kind);
bool remote_login_mac(const std::uint8_t k[32], bool live, std::uint8_t type, const std::string& kid,
                      const std::uint8_t nr[16], const std::uint8_t ns[16], const std::uint8_t er[64],
                      const std::uint8_t es[64], const std::uint8_t* ticket, std::uint8_t out[32]);
// The login MAC key of a pairing key.
bool remote_login_key(const std::uint8_t pairing_key[32], std::uint8_t out[32]);

}  // namespace kvr2

namespace kvrw {

// An inv.hello: exactly "t", "id" (16), "nonce" (32) and "mac" (64), lower-case hex.
bool read_inv_hello(std::string_view text, std::uint8_t id[8], std::uint8_t ns[16], std::uint8_t mac[32]);
bool invite_bind_hash(const std::uint8_t id[8], const std::uint8_t nr[16], const std::uint8_t ns[16],
                      const std::string& kid, std::uint8_t out[32]);
bool invite_commit_macs(const Bytes32& bind_key, RemoteRecord& record);
bool invite_bind_mac(const Bytes32& bind_key, bool live, const std::string& kid, const std::uint8_t nr[16],
                     const std::uint8_t ns[16], std::uint8_t out[32]);
bool invite_gate_mac(const Bytes32& gate_key, bool live, const std::uint8_t nr[16], const std::uint8_t ns[16],
                     const std::uint8_t id[8], std::uint8_t out[32]);

class Live {
 public:
  explicit Live(const kvos::Clock& clock = kvos::system_clock()) : clock_(clock) {}

  // Start-up: takes the configuration and loads the Remote pairing file. Logs the warning when an
  // existing file could not be read (it is set aside, so no save overwrites it).
  void load_remote_pairings(const EndpointConfig& config);
  bool remote_endpoint_ready() const;  // Live lock held
  bool remote_allowed();
  // The control server's test for one connection: the switch, LinkV4, readiness and (an open
  // code window or a non-empty table); runs the time step first.
  bool remote_served();
  bool attempt_begin(std::uint32_t peer);
  void attempt_end(std::uint32_t peer, bool success);

  bool is_remote_paired(const std::string& kid);
  bool forget_remote_pairing(const std::string& kid);
  std::string remote_pairing_status();
  // Opens an invite: fresh id, keys and code, a sequence above the table's, 600 s. False when no
  // random bytes could be had.
  bool open_invite(InviteTicket* ticket);
  // The Remote code the panel shows ("" when none).
  std::string remote_code();

  bool lane(kvlink::Conn& conn, kvr2::V4Conn& v, const std::string& first, std::uint32_t peer,
            const LiveHooks& hooks, std::string* out_id, PreEnd* pre);
  bool recv_dispatch(kvlink::Conn& conn, kvr2::V4Conn& v, std::string* out, std::uint32_t timeout_ms);

  ClockPair now() const;

  // --- the Remote media accept key and the path check (the media lock) ---
  // path.start, media.allow and ping of a Remote session; false ends the session. `path_session`
  // is the connection's path session (0: none), replaced by a path.start.
  bool handle_path(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                   const std::string& message, std::uint32_t peer_address, bool active, std::uint64_t& path_session,
                   const LiveHooks& hooks);
  // The connection with this path session ended.
  void note_path_session_end(std::uint64_t path_session);
  // The media listener's side: names the Remote gaming PC it listens for, takes its key (false:
  // none yet), checks it still holds after the input opened, and hands it back after the round.
  void set_remote_media_key(const std::string& kid, const std::uint8_t key[32]);
  bool query(std::string& out, std::uint64_t& revision);
  bool media_key_current(std::uint64_t revision);
  std::uint64_t media_key_revision();
  void release_media_key(std::uint64_t generation);
  void drop_remote_media_key();
  // The status monitor's feed state.
  void note_feed_live(bool receiving);

  std::mutex media_mutex;
  kvlink::MediaKey media;
  std::string remote_media_peer;
  kvlink::UptestHistory uptest_history;
  bool feed_receiving = false;  // Live lock

  // Read by tests through the lock.
  std::mutex mutex;
  EndpointConfig config;
  RemoteTable table;
  InviteRecord invite;
  std::string code_text, ended_reason, peer_name, exchange_name;
  std::uint64_t peer_ready = 0;
  kvlink::RemoteAttemptLimiter limiter;
  bool unreadable_warning = false;

 private:
  bool invite_lane(kvlink::Conn& conn, kvr2::V4Conn& v, const std::string& hello, const LiveHooks& hooks,
                   PreEnd* pre);
  bool invite_lane_body(kvlink::Conn& conn, kvr2::V4Conn& v, const std::uint8_t ns[16], const std::uint8_t live_mac[32],
                        const std::string& code, const LiveHooks& hooks);
  bool commit_lane(kvlink::Conn& conn, kvr2::V4Conn& v, const LiveHooks& hooks, bool from_invite);
  bool commit_fin(const kvr2::V4Conn& v, const std::uint8_t r[32], const LiveHooks& hooks, bool from_invite);
  bool bind_invite(const std::string& kid, const std::uint8_t key[32], const std::uint8_t nr[16],
                   const std::uint8_t ns[16], const std::uint8_t mac[32], std::uint64_t now_ms, std::uint8_t out[32]);
  bool window_still_valid();
  bool path_check(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                  const std::string& message, std::uint32_t peer_address, std::uint64_t& path_session,
                  const LiveHooks& hooks);
  bool media_allow(kvlink::Conn& conn, kvlink::LinkCrypto& crypto, const std::string& peer,
                   const std::string& message, std::uint64_t path_session);
  void draw_new_code();
  const kvos::Clock& clock_;
};

Live& live();

// The pairing list's side of a Remote pairing (the invite result hook).
bool remote_pair_result(const std::string& id, const std::uint8_t key[32], const std::string& name,
                        bool new_pairing);
LiveHooks remote_hooks();

}  // namespace kvrw
