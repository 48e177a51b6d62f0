#pragma once
// The sealed control link: the per-connection crypto record, the three envelope forms, the login
// proofs and every key the link derives from the login values.
//
// Version 2 adds a counter and an HMAC to the plain message; version 3 encrypts each message with
// AES-256-GCM under a line key of the connection; version 4 encrypts under keys from a fresh P-256
// agreement that step along a one-way chain every 4096 messages per direction. Counters start at 1
// in each direction and only move forward; a bad envelope is never resynchronised, the caller ends
// the connection.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/crypto.h"

namespace kvlink {

class Conn;

inline constexpr std::uint64_t k_v4_epoch = 4096;
// (length + 18) / 3 × 4 + 64 must stay within this, so that the envelope fits one line.
inline constexpr std::size_t k_envelope_bound = 131072;

// One direction of version 4.
class V4Chain {
 public:
  V4Chain() = default;
  ~V4Chain() { reset(); }
  V4Chain(const V4Chain&) = delete;
  V4Chain& operator=(const V4Chain&) = delete;

  bool init(const std::uint8_t master[32], std::uint8_t channel_tag, std::uint8_t side_tag,
            std::uint64_t epoch_length);
  // Seals one plaintext under the next counter: out = ciphertext ‖ tag.
  bool seal(std::string_view plain, std::uint64_t* counter, std::string* out);
  // Opens the envelope of counter n (ciphertext ‖ tag); the chain moves only when the tag holds.
  bool open(std::uint64_t n, std::string_view sealed, std::string* plain);
  void reset();

  bool ready() const { return ready_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t highest() const { return highest_; }

 private:
  bool key_object();
  void frame_parts(std::uint64_t n, std::uint8_t nonce[12], std::uint8_t aad[16]) const;
  std::uint8_t key_[32] = {};
  bool ready_ = false;
  std::uint8_t channel_ = 0, side_ = 0;
  std::uint64_t epoch_length_ = k_v4_epoch;
  std::uint64_t epoch_ = 0;
  std::uint64_t highest_ = 0;
  kvcore::AesGcmKey object_;
};

// The login values a proof or key derivation is made of (raw bytes).
struct LoginValues {
  std::uint8_t nr[16] = {};
  std::uint8_t ns[16] = {};
  std::uint8_t er[64] = {};
  std::uint8_t es[64] = {};
};

struct LinkCrypto {
  LinkCrypto(std::uint8_t own, std::uint8_t peer) : own_tag(own), peer_tag(peer) {}
  ~LinkCrypto() { reset(); }
  LinkCrypto(const LinkCrypto&) = delete;
  LinkCrypto& operator=(const LinkCrypto&) = delete;

  std::uint8_t session_key[32] = {};
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  std::uint8_t own_tag, peer_tag;
  std::uint8_t v3 = 0, v4 = 0;
  V4Chain send_chain, recv_chain;
  // Version 4 only: a secret of this connection for data sealed towards the gaming PC beyond the
  // envelopes (stream destinations). All zero on versions 2 and 3 and after a reset; users must
  // refuse to seal with it then.
  std::uint8_t conn_secret[32] = {};

  int version() const { return v4 ? 4 : (v3 ? 3 : 2); }
  bool has_conn_secret() const;

  bool start_v4(const std::uint8_t status_key[32], const std::uint8_t secret[32], const LoginValues& values,
                std::uint8_t own, std::uint8_t peer);
  void reset();
};

// The secret that seals data handed to the gaming PC beyond the envelopes (stream destinations):
// the connection secret on version 4, the session key on versions 2 and 3; null while it is all
// zeros (a reset or never-started record), so that no caller seals under a key every PC shares.
const std::uint8_t* destination_secret(const LinkCrypto& crypto);

// The side tags and the two one-byte tags of the link.
std::uint8_t sender_side_tag();
std::uint8_t receiver_side_tag();
std::uint8_t control_channel_tag();

// Login proofs (32 bytes).
bool proof_v2(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]);
bool proof_v3(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]);
bool proof_v4(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]);
bool proof_upgrade(const std::uint8_t auth[32], const LoginValues& v, std::uint8_t out[32]);
// Versions 2 and 3: HMAC(status key, nr ‖ ns).
bool session_key_v23(const std::uint8_t status[32], const LoginValues& v, std::uint8_t out[32]);

// The envelope of one message for the version in force; empty on any failure (counters unchanged).
std::string seal_frame(LinkCrypto& crypto, std::string_view message);
// Checks and opens one received line; false on any fault (the connection must then end).
bool open_frame(LinkCrypto& crypto, std::string_view envelope, std::string* out);
// seal_frame then Conn::send_all; false when either fails.
bool send_sealed(Conn& conn, LinkCrypto& crypto, std::string_view message);

}  // namespace kvlink
