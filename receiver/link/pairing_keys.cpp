/*
 * Derives the keys of a pairing exchange and, from its pairing key, the key set used afterwards,
 * with every MAC going through one HMAC-SHA256 helper. pair_derive_keys turns the shared secret
 * into a PairSchedule; its commit and confirm keys are what the step and finish MACs take, and its
 * pairing key is what pair_key_set expands. Nothing is remembered between calls. A failed
 * derivation wipes the whole result struct, so a caller finds no half-filled key set.
 */
#include "receiver/link/pairing_keys.h"

#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/link/link_labels.h"

namespace kvlink {

// Overwrites the object as raw bytes, which works only while the members are plain arrays: a
// std::string member would have its internals destroyed before its destructor runs.
void PairSchedule::wipe() { kvcore::wipe_bytes(this, sizeof *this); }
void PairKeys::wipe() { kvcore::wipe_bytes(this, sizeof *this); }

namespace {

bool mac(const std::uint8_t key[32], std::initializer_list<kvcore::ByteRange> pieces, std::uint8_t out[32]) {
  return kvcore::hmac_sha256(key, 32, pieces, out);
}

std::uint8_t label_byte(std::string_view one) { return static_cast<std::uint8_t>(one[0]); }

// The length byte marks where the name ends and the tail begins: "Desk" goes in as 4, then its
// four bytes. A 256-byte name is refused because its length would wrap to 0 in that byte.
bool finish_mac(const std::uint8_t key[32], std::string_view label, std::string_view name, const std::uint8_t* tail,
                std::size_t tail_len, std::uint8_t out[32]) {
  if (name.size() > 255) return false;
  const std::uint8_t n = static_cast<std::uint8_t>(name.size());
  return mac(key, {label, {&n, 1}, name, {tail, tail_len}}, out);
}

}  // namespace

bool pair_derive_keys(const std::uint8_t sender_pub[64], const std::uint8_t receiver_pub[64],
                      const std::uint8_t secret[32], PairSchedule& out) {
  out.wipe();
  kvcore::CngHash h = kvcore::sha256_open_nothrow();
  // The && chain stops at the first failure, so extract is never computed from an unfinished salt,
  // nor the three keys from a failed extract.
  bool ok = h.is_open() && h.add(labels::pair_salt.data(), labels::pair_salt.size()) && h.add(sender_pub, 64) &&
            h.add(receiver_pub, 64) && h.finish(out.salt);
  ok = ok && mac(out.salt, {{secret, 32}}, out.extract);
  ok = ok && pair_expand(out.extract, labels::pair_commit, out.commit);
  ok = ok && pair_expand(out.extract, labels::pair_confirm, out.confirm);
  ok = ok && pair_expand(out.extract, labels::pair_link, out.pairing);
  if (!ok) out.wipe();
  return ok;
}

bool pair_expand(const std::uint8_t key[32], std::string_view label, std::uint8_t out[32]) {
  return mac(key, {label}, out);
}

bool pair_answer_mac(const std::uint8_t commit_key[32], int step, char digit, std::uint8_t out[32]) {
  // The digit is hashed as its character code, so '7' enters as 0x37. The pieces have fixed sizes
  // and need no length bytes.
  const std::uint8_t piece[3] = {label_byte(labels::receiver_tag), static_cast<std::uint8_t>(step),
                                 static_cast<std::uint8_t>(digit)};
  return mac(commit_key, {{piece, 3}}, out);
}

bool pair_commit_mac(const std::uint8_t commit_key[32], int step, char digit, const std::uint8_t nonce[16],
                     std::uint8_t out[32]) {
  const std::uint8_t piece[3] = {label_byte(labels::sender_tag), static_cast<std::uint8_t>(step),
                                 static_cast<std::uint8_t>(digit)};
  return mac(commit_key, {{piece, 3}, {nonce, 16}}, out);
}

bool pair_sender_finish(const std::uint8_t confirm_key[32], std::string_view name, std::uint8_t out[32]) {
  return finish_mac(confirm_key, labels::sender_finish, name, nullptr, 0, out);
}

bool pair_receiver_finish(const std::uint8_t confirm_key[32], std::string_view name, std::uint16_t media_port,
                          std::uint8_t out[32]) {
  const std::uint8_t port[2] = {static_cast<std::uint8_t>(media_port >> 8), static_cast<std::uint8_t>(media_port)};
  return finish_mac(confirm_key, labels::receiver_finish, name, port, 2, out);
}

bool pair_key_set(const std::uint8_t pairing_key[32], PairKeys& out) {
  out.wipe();
  std::uint8_t kid_mac[32], pass_mac[32];
  // The passphrase is expanded from out.srt, so that call must stay after the one that fills
  // out.srt.
  bool ok = pair_expand(pairing_key, labels::key_auth, out.auth) &&
            pair_expand(pairing_key, labels::key_status, out.status) &&
            pair_expand(pairing_key, labels::key_srt, out.srt) && pair_expand(pairing_key, labels::key_id, kid_mac) &&
            pair_expand(out.srt, labels::srt_passphrase, pass_mac);
  if (ok) {
    std::string kid = kvcore::hex_encode(kid_mac, 8);
    std::string pass = kvcore::hex_encode(pass_mac, 16);
    ok = kid.size() == 16 && pass.size() == 32;
    if (ok) {
      // copy adds no NUL: the terminators are the last bytes of kid and passphrase, left zero by
      // out.wipe().
      kid.copy(out.kid, 16);
      pass.copy(out.passphrase, 32);
    }
    kvcore::wipe_string(kid);
    kvcore::wipe_string(pass);
  }
  kvcore::wipe_bytes(kid_mac, sizeof kid_mac);
  kvcore::wipe_bytes(pass_mac, sizeof pass_mac);
  if (!ok) out.wipe();
  return ok;
}

std::string key_id_text(const std::uint8_t pairing_key[32]) {
  PairKeys keys;
  // The returned text is built before keys is destroyed and wiped; it is a separate copy that
  // outlives the wipe.
  return pair_key_set(pairing_key, keys) ? std::string(keys.kid) : std::string();
}

std::string srt_passphrase_text(const std::uint8_t pairing_key[32]) {
  const std::uint8_t zero[32] = {};
  if (ct_equal_bytes(pairing_key, zero, 32)) return {};
  PairKeys keys;
  return pair_key_set(pairing_key, keys) ? std::string(keys.passphrase) : std::string();
}

bool pair_mac_tagged(const std::uint8_t key[32], std::uint8_t tag, const std::uint8_t a[16], const std::uint8_t b[16],
                     std::uint8_t out[32]) {
  return mac(key, {{&tag, 1}, {a, 16}, {b, 16}}, out);
}

bool pair_mac_nonces(const std::uint8_t key[32], const std::uint8_t a[16], const std::uint8_t b[16],
                     std::uint8_t out[32]) {
  return mac(key, {{a, 16}, {b, 16}}, out);
}

bool hex_decode_exact(std::string_view text, std::uint8_t* out, std::size_t n) {
  // An empty text is refused even for n = 0, where it would have exactly 2n characters.
  return !text.empty() && kvcore::hex_decode_into(text, out, n);
}

bool ct_equal_bytes(const void* a, const void* b, std::size_t n) { return kvcore::ct_equal(a, b, n); }

}  // namespace kvlink
