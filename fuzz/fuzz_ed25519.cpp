// Fuzzes the Ed25519 verifier.
//
// First byte even: the rest is key (32 bytes), signature (64) and message, straight from the
// fuzzer; the verifier must not crash and must give the same answer twice.
// First byte odd: the next 32 bytes seed a key pair that OpenSSL signs the message with; our
// verifier must accept that signature, and refuse it once a fuzzer-chosen bit of the signature,
// the key or the message is flipped.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "receiver/core/ed25519.h"

namespace {

bool openssl_sign(const std::uint8_t seed[32], const std::uint8_t* msg, std::size_t n, std::uint8_t key[32],
                  std::uint8_t sig[64]) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
  if (!pkey) return false;
  std::size_t key_len = 32, sig_len = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_PKEY_get_raw_public_key(pkey, key, &key_len) == 1 && key_len == 32 &&
                  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestSign(ctx, sig, &sig_len, msg, n) == 1 && sig_len == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sign_mode = data[0] & 1;
  ++data;
  --size;
  if (!sign_mode) {
    if (size < 96) return 0;
    const bool first = kvcore::ed25519_verify(data, data + 96, size - 96, data + 32);
    const bool second = kvcore::ed25519_verify(data, data + 96, size - 96, data + 32);
    if (first != second) std::abort();
    return 0;
  }
  if (size < 34) return 0;
  const std::uint16_t flip = static_cast<std::uint16_t>(data[32] | (data[33] << 8));
  std::vector<std::uint8_t> msg(data + 34, data + size);
  std::uint8_t key[32], sig[64];
  if (!openssl_sign(data, msg.data(), msg.size(), key, sig)) return 0;
  if (!kvcore::ed25519_verify(key, msg.data(), msg.size(), sig)) std::abort();

  // Flip one bit: of the signature, the key or (when there is one) the message.
  const std::size_t total_bits = (64 + 32 + msg.size()) * 8;
  const std::size_t bit = flip % total_bits;
  std::uint8_t* target = bit < 512 ? sig : bit < 768 ? key : msg.data();
  const std::size_t at = bit < 512 ? bit : bit < 768 ? bit - 512 : bit - 768;
  target[at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
  if (kvcore::ed25519_verify(key, msg.data(), msg.size(), sig)) std::abort();
  return 0;
}
