#pragma once
// The keys and MACs of six-digit pairing, and the per-pairing key set that later logins and the
// media path derive from a stored pairing key.
//
// Every MAC is HMAC-SHA256 with a 32-byte key over the plain concatenation of its pieces; the
// labels are those of link_labels.h. Results are full 32 bytes unless named otherwise. Provider
// failures give false (or an empty text); no partial output is used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/crypto.h"

namespace kvlink {

using Key32 = std::array<std::uint8_t, 32>;

// The key schedule of one exchange; wiped on destruction.
struct PairSchedule {
  std::uint8_t salt[32] = {};
  std::uint8_t extract[32] = {};
  std::uint8_t commit[32] = {};
  std::uint8_t confirm[32] = {};
  std::uint8_t pairing[32] = {};
  PairSchedule() = default;
  PairSchedule(const PairSchedule&) = delete;
  PairSchedule& operator=(const PairSchedule&) = delete;
  ~PairSchedule() { wipe(); }
  void wipe();
};
static_assert(sizeof(PairSchedule) == 160);

// The per-pairing key set; wiped on destruction. A failed derivation leaves it all zero.
struct PairKeys {
  std::uint8_t auth[32] = {};
  std::uint8_t status[32] = {};
  std::uint8_t srt[32] = {};
  char kid[17] = {};         // 16 lower-case hex characters and a NUL
  char passphrase[33] = {};  // 32 lower-case hex characters and a NUL
  PairKeys() = default;
  PairKeys(const PairKeys&) = delete;
  PairKeys& operator=(const PairKeys&) = delete;
  ~PairKeys() { wipe(); }
  void wipe();
};
static_assert(sizeof(PairKeys) == 146);

// The exchange's agreement is kvcore::ecdh_p256_agree (the shared X coordinate, least
// significant byte first; an all-zero or off-curve peer key refused).

// salt = SHA-256(salt label ‖ PS ‖ PR); extract = HMAC(salt, Z); commit, confirm and pairing keys
// = HMAC(extract, label). PS is the gaming PC's public key, PR ours.
bool pair_derive_keys(const std::uint8_t sender_pub[64], const std::uint8_t receiver_pub[64],
                      const std::uint8_t secret[32], PairSchedule& out);
// HMAC(key, label): the only expansion step (no counter byte).
bool pair_expand(const std::uint8_t key[32], std::string_view label, std::uint8_t out[32]);
// HMAC(commit key, receiver tag ‖ i ‖ digit).
bool pair_answer_mac(const std::uint8_t commit_key[32], int step, char digit, std::uint8_t out[32]);
// HMAC(commit key, sender tag ‖ i ‖ digit ‖ nonce).
bool pair_commit_mac(const std::uint8_t commit_key[32], int step, char digit, const std::uint8_t nonce[16],
                     std::uint8_t out[32]);
// HMAC(confirm key, sender finish label ‖ n ‖ name), n the name's length (at most 255 bytes).
bool pair_sender_finish(const std::uint8_t confirm_key[32], std::string_view name, std::uint8_t out[32]);
// HMAC(confirm key, receiver finish label ‖ n ‖ name ‖ port high byte ‖ port low byte).
bool pair_receiver_finish(const std::uint8_t confirm_key[32], std::string_view name, std::uint16_t media_port,
                          std::uint8_t out[32]);

bool pair_key_set(const std::uint8_t pairing_key[32], PairKeys& out);
// The key id (16 lower-case hex characters) of a pairing key; empty when the derivation fails.
std::string key_id_text(const std::uint8_t pairing_key[32]);
// The SRT passphrase (32 lower-case hex characters); empty for a zero key or a failed derivation.
std::string srt_passphrase_text(const std::uint8_t pairing_key[32]);

// HMAC(key, tag ‖ a ‖ b) and HMAC(key, a ‖ b), for the logins.
bool pair_mac_tagged(const std::uint8_t key[32], std::uint8_t tag, const std::uint8_t a[16], const std::uint8_t b[16],
                     std::uint8_t out[32]);
bool pair_mac_nonces(const std::uint8_t key[32], const std::uint8_t a[16], const std::uint8_t b[16],
                     std::uint8_t out[32]);

// True only for exactly 2n hex characters of either case; out receives the n bytes.
bool hex_decode_exact(std::string_view text, std::uint8_t* out, std::size_t n);
// Equality of two n-byte ranges reading every byte and branching on none.
bool ct_equal_bytes(const void* a, const void* b, std::size_t n);

}  // namespace kvlink
