#pragma once
// Every key-derivation and MAC label of the control link that this program and the sender program
// must share, in one place. The texts are ASCII without a terminating zero; their lengths are part
// of the wire design, their bytes are ours. No two labels may be equal (a label reused in two
// roles would let a value made for one role pass in the other); the checks below hold the build to
// that. The test sender reads this table through `link_labels_json`, so it shares the constants
// with us and nothing else.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/crypto.h"
#include "receiver/core/ctl_labels.h"

namespace kvlink::labels {

// Six-digit pairing: key schedule, digit proofs and finish codes.
inline constexpr std::string_view pair_salt = "kv-pair-salt-v02";     // 16
inline constexpr std::string_view pair_commit = "kv-commit2";         // 10
inline constexpr std::string_view pair_confirm = "kv-confirm2";       // 11
inline constexpr std::string_view pair_link = "kv-link2";             // 8
inline constexpr std::string_view sender_tag = "S";                   // 1
inline constexpr std::string_view receiver_tag = "R";                 // 1
inline constexpr std::string_view sender_finish = "kvfnS";            // 5
inline constexpr std::string_view receiver_finish = "kvfnR";          // 5
// The per-pairing key set.
inline constexpr std::string_view key_auth = "kv-auth2";              // 8
inline constexpr std::string_view key_status = "kv-status2";          // 10
inline constexpr std::string_view key_srt = "kv-srt2";                // 7
inline constexpr std::string_view key_id = "kv-kid2";                 // 7
inline constexpr std::string_view srt_passphrase = "kv-srtpass";      // 10
// The login proofs and the sealed link.
inline constexpr std::string_view proof_v3 = "kv-login3";            // 9
inline constexpr std::string_view proof_v4 = "kv-login4";            // 9
inline constexpr std::string_view proof_upgrade = "kv-upgrade-proof1";  // 17
inline constexpr std::string_view line_key = "kv-line-key-v3";       // 14
inline constexpr std::string_view frame_v3 = "kv-fr03";              // 7
inline constexpr std::string_view session_v4 = "kv-session-v04";     // 14
inline constexpr std::string_view chain_v4 = "kv-chain-v04a";        // 13
inline constexpr std::string_view step_v4 = "kv-chainstep04";        // 14
inline constexpr std::string_view frame_v4 = "kv-fr04";              // 7
inline constexpr std::string_view control_tag = "C";                 // 1
inline constexpr std::string_view upgrade_tag = "U";                 // 1
// The per-connection secret of a version-4 link that seals data handed to the gaming PC later
// (stream destinations); derived beside the chains so that no two connections share it.
inline constexpr std::string_view conn_secret_v4 = "kv-conn-secret-v04";  // 18
// The stream destinations sealed towards this PC: the key label over the connection's secret, and
// the seal's nonce tag (the first byte of its 32-bit nonce value, 0x44000000).
inline constexpr std::string_view dest_seal = "kv-dst1";              // 7
inline constexpr std::uint8_t dest_nonce_tag = 0x44;
inline constexpr std::string_view dest_nonce = "D";                   // 1, the tag as a text
static_assert(dest_nonce.size() == 1 && static_cast<std::uint8_t>(dest_nonce[0]) == dest_nonce_tag);

// Remote lanes: the invite's gate, bind and commit MACs, the bind hash, and the Remote login's
// key derivation (the salt also salts the Remote media key) and proofs.
inline constexpr std::string_view gate_play = "kv-inv-gate-play";      // 16
inline constexpr std::string_view gate_live = "kv-inv-gate-live";      // 16
inline constexpr std::string_view bind_play = "kv-inv-bind-play";      // 16
inline constexpr std::string_view bind_live = "kv-inv-bind-live";      // 16
inline constexpr std::string_view bind_hash = "kv-inv-hash";           // 11
inline constexpr std::string_view commit_play = "kv-inv-commit-play";  // 18
inline constexpr std::string_view commit_live = "kv-inv-commit-live";  // 18
inline constexpr std::string_view commit_fin = "kv-inv-commit-fin";    // 17
inline constexpr std::string_view remote_salt = "kv-remote";           // 9
inline constexpr std::string_view remote_info = "kv-rli";              // 6
inline constexpr std::string_view login_play = "kv-rlogin-play-04";    // 17
inline constexpr std::string_view login_live = "kv-rlogin-live-04";    // 17
// The Remote media accept key's derivation (salted with remote_salt).
inline constexpr std::string_view media_key = "kvm";                   // 3

struct Entry {
  std::string_view name;  // the key of the exported table
  std::string_view text;
  std::size_t length;     // the length the wire design fixes
};

inline constexpr std::array<Entry, 47> all = {{
    {"pair_salt", pair_salt, 16},
    {"pair_commit", pair_commit, 10},
    {"pair_confirm", pair_confirm, 11},
    {"pair_link", pair_link, 8},
    {"sender_tag", sender_tag, 1},
    {"receiver_tag", receiver_tag, 1},
    {"sender_finish", sender_finish, 5},
    {"receiver_finish", receiver_finish, 5},
    {"key_auth", key_auth, 8},
    {"key_status", key_status, 10},
    {"key_srt", key_srt, 7},
    {"key_id", key_id, 7},
    {"srt_passphrase", srt_passphrase, 10},
    {"media_seal", kvcore::media_seal_label, 10},
    {"proof_v3", proof_v3, 9},
    {"proof_v4", proof_v4, 9},
    {"proof_upgrade", proof_upgrade, 17},
    {"line_key", line_key, 14},
    {"frame_v3", frame_v3, 7},
    {"session_v4", session_v4, 14},
    {"chain_v4", chain_v4, 13},
    {"step_v4", step_v4, 14},
    {"frame_v4", frame_v4, 7},
    {"control_tag", control_tag, 1},
    {"upgrade_tag", upgrade_tag, 1},
    {"conn_secret_v4", conn_secret_v4, 18},
    {"dest_seal", dest_seal, 7},
    {"dest_nonce", dest_nonce, 1},
    {"gate_play", gate_play, 16},
    {"gate_live", gate_live, 16},
    {"bind_play", bind_play, 16},
    {"bind_live", bind_live, 16},
    {"bind_hash", bind_hash, 11},
    {"commit_play", commit_play, 18},
    {"commit_live", commit_live, 18},
    {"commit_fin", commit_fin, 17},
    {"remote_salt", remote_salt, 9},
    {"remote_info", remote_info, 6},
    {"login_play", login_play, 17},
    {"login_live", login_live, 17},
    {"media_key", media_key, 3},
    // The plug-in's control path.
    {"ctl_login", kvcore::ctl_labels::login, 13},
    {"ctl_session", kvcore::ctl_labels::session, 15},
    {"ctl_srt", kvcore::ctl_labels::srt, 11},
    {"ctl_passphrase", kvcore::ctl_labels::passphrase_word, 10},
    {"ctl_client_tag", kvcore::ctl_labels::client_tag, 1},
    {"ctl_server_tag", kvcore::ctl_labels::server_tag, 1},
}};

consteval bool lengths_hold() {
  for (const auto& e : all) {
    if (e.text.size() != e.length) return false;
    for (char c : e.text)
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}
consteval bool all_differ() {
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i].text == all[j].text) return false;
  return true;
}
static_assert(lengths_hold(), "a link label has the wrong length or a byte outside printable ASCII");
static_assert(all_differ(), "two link labels are equal");

}  // namespace kvlink::labels

namespace kvlink {

// The table as one compact JSON object {"pair_salt":"…",…}; the labels need no escaping.
inline std::string link_labels_json() {
  std::string out = "{";
  for (const auto& e : labels::all) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += e.name;
    out += "\":\"";
    out += e.text;
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace kvlink
