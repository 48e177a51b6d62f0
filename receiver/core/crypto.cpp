/*
 * Wraps the OpenSSL EVP interface in small owning objects for SHA-256, HMAC-SHA256, AES-GCM and
 * P-256 key agreement, and builds HKDF and a media sealing call on top of them. An object is
 * opened or keyed first and then used; one that failed to open refuses later calls, because its
 * handle is still null. Most failures come back as false, null or a substitute text, while the
 * plain SHA-256 helpers throw. The AES cipher handles are shared by the whole process, and derived
 * keys held in local buffers are wiped before the functions return.
 */
#include "receiver/core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvcore {
namespace {

constexpr std::uint64_t max_u32 = 0xffffffffu;

// The provider takes int lengths; larger inputs go through in pieces of this size.
constexpr std::size_t max_step = std::size_t{1} << 30;

// Stands in for a digest when sha256_finish_hex_quiet has none: 64 digits, as many as 32 bytes
// take in hex.
std::string zero_hex() { return std::string(64, '0'); }

// The parameter list that selects SHA-256 as the HMAC's digest.
struct Sha256Params {
  // list[0] holds a pointer to this array, not a copy, so the struct must stay alive and in place
  // until EVP_MAC_init has read the list. A copied struct would still point at the name inside the
  // original.
  char name[7] = "SHA256";
  OSSL_PARAM list[2];
  Sha256Params() {
    list[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0);
    list[1] = OSSL_PARAM_construct_end();
  }
};

// A keyed HMAC-SHA256 object on `mac`; null on failure. An empty key is passed as a zero-length
// key (a null key would mean "keep the previous key").
EVP_MAC_CTX* keyed_hmac(EVP_MAC* mac, const void* key, std::size_t key_len) {
  static const unsigned char no_key = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return nullptr;
  Sha256Params params;
  const auto* k = key_len > 0 ? static_cast<const unsigned char*>(key) : &no_key;
  if (EVP_MAC_init(ctx, k, key_len, params.list) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// A piece of length zero succeeds without reaching the provider, so its pointer may be null.
bool mac_update(EVP_MAC_CTX* ctx, const void* data, std::size_t n) {
  return n == 0 || EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), n) == 1;
}

// Finishes a 32-byte HMAC-SHA256 into out.
bool mac_final32(EVP_MAC_CTX* ctx, std::uint8_t out[32]) {
  std::size_t len = 0;
  return EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CngHash

CngHash::CngHash(CngHash&& other) noexcept
    : provider_(std::exchange(other.provider_, nullptr)),
      hash_(std::exchange(other.hash_, nullptr)),
      failed_(std::exchange(other.failed_, false)),
      finished_(std::exchange(other.finished_, false)) {}

// Frees what this object holds before taking over the other's handles. Without the self-check,
// release would free the very handles being moved. The source ends up closed with both flags
// cleared.
CngHash& CngHash::operator=(CngHash&& other) noexcept {
  if (this != &other) {
    release();
    provider_ = std::exchange(other.provider_, nullptr);
    hash_ = std::exchange(other.hash_, nullptr);
    failed_ = std::exchange(other.failed_, false);
    finished_ = std::exchange(other.finished_, false);
  }
  return *this;
}

// Both frees accept null and the pointers are cleared afterwards, so this may run twice, or on an
// object that was only half opened.
void CngHash::release() {
  EVP_MD_CTX_free(hash_);
  hash_ = nullptr;
  EVP_MD_free(provider_);
  provider_ = nullptr;
  failed_ = false;
  finished_ = false;
}

// A failed update is remembered in failed_, which makes finish refuse. A digest that misses some
// bytes therefore cannot come out, even if the caller ignored the false returned here. An empty
// piece on an open, unfinished hash succeeds without reading data.
bool CngHash::add(const void* data, std::size_t n) {
  if (!hash_ || finished_) return false;
  if (n > 0 && EVP_DigestUpdate(hash_, data, n) != 1) {
    failed_ = true;
    return false;
  }
  return true;
}

bool CngHash::finish(std::uint8_t out[32]) {
  if (!hash_ || finished_ || failed_) return false;
  // Set before the final call, so the object gives one digest at most: a second finish, or an add
  // after it, returns false even if the final call itself failed.
  finished_ = true;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(hash_, out, &len) == 1 && len == 32;
}

// hash_ is set only once the digest is initialised, so add and finish refuse on an object that did
// not open. Such an object may still hold the fetched algorithm in provider_, which release frees.
CngHash sha256_open_nothrow() {
  CngHash h;
  h.provider_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!h.provider_) return h;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex2(ctx, h.provider_, nullptr) == 1) {
    h.hash_ = ctx;
  } else {
    EVP_MD_CTX_free(ctx);
  }
  return h;
}

CngHash sha256_open() {
  CngHash h = sha256_open_nothrow();
  if (!h.is_open()) {
    h.release();
    throw std::runtime_error("SHA-256 unavailable");
  }
  return h;
}

void sha256_update(CngHash& hash, const void* data, std::size_t n) {
  if (!hash.add(data, n)) throw std::runtime_error("SHA-256 input failed");
}

// Drops the result of add on purpose: a failed update stays recorded in the hash, and
// sha256_finish_hex_quiet then returns the all-zero text.
void sha256_update_quiet(CngHash& hash, const void* data, std::size_t n) {
  if (hash.is_open()) hash.add(data, n);
}

std::string sha256_finish_hex_cng(CngHash& hash) {
  std::uint8_t d[32];
  if (!hash.finish(d)) throw std::runtime_error("SHA-256 failed");
  return hex_encode_str(d, sizeof d);
}

std::string sha256_finish_hex_quiet(CngHash& hash) {
  std::uint8_t d[32];
  if (!hash.finish(d)) return zero_hex();
  return hex_encode_str(d, sizeof d);
}

std::string sha256_hex(std::string_view bytes) {
  CngHash h = sha256_open();
  if (bytes.size() > max_u32) throw std::runtime_error("SHA-256 input failed");
  sha256_update(h, bytes.data(), bytes.size());
  return sha256_finish_hex_cng(h);
}

std::string sha256_hex_or_empty(std::string_view bytes) {
  // The provider's length is 32 bits: a longer input would be hashed cut short, so it is refused.
  if (bytes.size() > max_u32) return {};
  CngHash h = sha256_open_nothrow();
  std::uint8_t d[32];
  if (!h.add(bytes.data(), bytes.size()) || !h.finish(d)) return {};
  return hex_encode_str(d, sizeof d);
}

// Writes the first 8 of the 32 digest bytes as 16 hex digits plus a terminator, which is why out
// needs 17 bytes. out becomes an empty string first, so it is terminated on every return path.
bool sha256_short_hex(const void* data, std::size_t n, char out[17]) {
  out[0] = '\0';
  if (n > 0x7fffffffu) return false;
  CngHash h = sha256_open_nothrow();
  std::uint8_t d[32];
  if (!h.add(data, n) || !h.finish(d)) return false;
  const std::string hex = hex_encode_str(d, 8);
  std::memcpy(out, hex.data(), 16);
  out[16] = '\0';
  return true;
}

// ---------------------------------------------------------------------------------------------
// HMAC and HKDF

bool hmac_sha256(const void* key, std::size_t key_len, std::span<const ByteRange> pieces, std::uint8_t out[32]) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return false;
  EVP_MAC_CTX* ctx = keyed_hmac(mac, key, key_len);
  bool ok = ctx != nullptr;
  // The pieces are hashed as one message with no separator: "ab" then "c" gives the same result as
  // "a" then "bc". Callers that need to tell such splits apart must put lengths or fixed-size
  // fields into the pieces.
  for (const ByteRange& piece : pieces) {
    if (!ok) break;
    ok = mac_update(ctx, piece.data, piece.size);
  }
  ok = ok && mac_final32(ctx, out);
  EVP_MAC_CTX_free(ctx);  // wipes the key copy it held
  EVP_MAC_free(mac);
  return ok;
}

bool hmac_sha256(const void* key, std::size_t key_len, std::initializer_list<ByteRange> pieces, std::uint8_t out[32]) {
  return hmac_sha256(key, key_len, std::span<const ByteRange>(pieces.begin(), pieces.size()), out);
}

HmacKey::HmacKey(HmacKey&& other) noexcept
    : provider_(std::exchange(other.provider_, nullptr)), hash_(std::exchange(other.hash_, nullptr)) {}

HmacKey& HmacKey::operator=(HmacKey&& other) noexcept {
  if (this != &other) {
    release();
    provider_ = std::exchange(other.provider_, nullptr);
    hash_ = std::exchange(other.hash_, nullptr);
  }
  return *this;
}

void HmacKey::release() {
  EVP_MAC_CTX_free(hash_);
  hash_ = nullptr;
  EVP_MAC_free(provider_);
  provider_ = nullptr;
}

// Any earlier key is dropped first, so an object can be rekeyed. When this returns false hash_ is
// null and tag8 refuses to work.
bool HmacKey::open(const std::uint8_t key[32]) {
  release();
  provider_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!provider_) return false;
  hash_ = keyed_hmac(provider_, key, 32);
  return hash_ != nullptr;
}

bool HmacKey::tag8(const void* data, std::size_t n, std::uint8_t out[8]) {
  if (!hash_ || n > max_u32) return false;
  // Re-initialising without a key returns the object to its freshly keyed state, also after an
  // earlier tag that failed half-way.
  if (EVP_MAC_init(hash_, nullptr, 0, nullptr) != 1) return false;
  // Only the first 8 of the 32 bytes reach the caller, and out is left untouched on failure. The
  // full value is wiped from the stack either way.
  std::uint8_t full[32];
  const bool ok = mac_update(hash_, data, n) && mac_final32(hash_, full);
  if (ok) std::memcpy(out, full, 8);
  wipe_bytes(full, sizeof full);
  return ok;
}

// Extracts a 32-byte key from ikm and the salt, then expands it with info into out_len bytes. The
// limit is 255 * 32 = 8160 bytes, and a length of 0 succeeds without writing. After a failure in
// the expansion, out may already hold earlier blocks.
bool hkdf_sha256(const void* salt, std::size_t salt_len, const void* ikm, std::size_t ikm_len,
                 const void* info, std::size_t info_len, std::uint8_t* out, std::size_t out_len) {
  // The counter is one byte: beyond 255 blocks it would wrap and repeat key material.
  if (out_len > 255 * 32) return false;
  static const std::uint8_t zero_salt[32] = {};
  std::uint8_t prk[32];
  const bool extracted = salt_len == 0 ? hmac_sha256(zero_salt, sizeof zero_salt, {ByteRange(ikm, ikm_len)}, prk)
                                       : hmac_sha256(salt, salt_len, {ByteRange(ikm, ikm_len)}, prk);
  if (!extracted) {
    wipe_bytes(prk, sizeof prk);
    return false;
  }
  std::uint8_t t[32];
  std::size_t t_len = 0;
  std::uint8_t counter = 1;
  bool ok = true;
  for (std::size_t written = 0; written < out_len; ++counter) {
    // Each block covers the previous block, info and the counter. In the first round t_len is 0,
    // so the unset t is not read. t can be input and output at once because hmac_sha256 takes in
    // all pieces before it writes the result.
    ok = hmac_sha256(prk, sizeof prk, {ByteRange(t, t_len), ByteRange(info, info_len), ByteRange(&counter, 1)}, t);
    if (!ok) break;
    t_len = sizeof t;
    // The last block may be cut short: for out_len 42 the first round copies 32 bytes and the
    // second copies 10.
    const std::size_t take = out_len - written < 32 ? out_len - written : 32;
    std::memcpy(out + written, t, take);
    written += take;
  }
  wipe_bytes(prk, sizeof prk);
  wipe_bytes(t, sizeof t);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// AES-GCM

namespace {

// Set at most once, by aes_gcm_alg, and not replaced or freed afterwards, so the pointer handed
// out stays valid for keys made later on any thread.
std::atomic<AesGcmAlg*> shared_gcm{nullptr};

void free_alg(AesGcmAlg* alg) {
  if (!alg) return;
  EVP_CIPHER_free(alg->aes128);
  EVP_CIPHER_free(alg->aes256);
  delete alg;
}

}  // namespace

// The acquire load pairs with the release in the exchange, so a thread that sees the pointer also
// sees both ciphers filled in. A failed fetch publishes nothing, and the next call tries again.
// When the exchange is lost, it has stored the winner's pointer in expected.
const AesGcmAlg* aes_gcm_alg() {
  if (AesGcmAlg* published = shared_gcm.load(std::memory_order_acquire)) return published;
  auto* fresh = new (std::nothrow) AesGcmAlg;
  if (!fresh) return nullptr;
  fresh->aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  fresh->aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!fresh->aes128 || !fresh->aes256) {
    free_alg(fresh);
    return nullptr;
  }
  AesGcmAlg* expected = nullptr;
  if (shared_gcm.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  // Another thread published first: keep its handle, close only our own.
  free_alg(fresh);
  return expected;
}

AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
  if (this != &other) {
    destroy();
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void AesGcmKey::destroy() {
  EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule
  ctx_ = nullptr;
}

void destroy_key(AesGcmKey& key) { key.destroy(); }

// Sets up the key schedule once and leaves the nonce out; the direction given here is provisional,
// since run sets both for each message. Key lengths other than 16 and 32 bytes are refused, and an
// earlier key is gone even then.
bool AesGcmKey::make(const AesGcmAlg* alg, const std::uint8_t* key, std::size_t key_len) {
  destroy();
  if (!alg || (key_len != 16 && key_len != 32)) return false;
  EVP_CIPHER* cipher = key_len == 16 ? alg->aes128 : alg->aes256;
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  if (EVP_CipherInit_ex2(ctx_, cipher, key, nullptr, 1, nullptr) != 1) {
    destroy();
    return false;
  }
  return true;
}

bool AesGcmKey::run(bool encrypt, const std::uint8_t* nonce, ByteRange aad, const std::uint8_t* in, std::size_t n,
                    std::uint8_t* out, std::uint8_t* tag) {
  if (!ctx_) return false;
  // A new nonce on the same key schedule; the direction is chosen per call.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, encrypt ? 1 : 0, nullptr) != 1) return false;
  int len = 0;
  const auto* a = static_cast<const unsigned char*>(aad.data);
  // A null output buffer tells the provider that these bytes are only authenticated. GCM needs all
  // of them before the first byte of data.
  for (std::size_t done = 0; done < aad.size;) {
    const std::size_t step = aad.size - done < max_step ? aad.size - done : max_step;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, a + done, static_cast<int>(step)) != 1) return false;
    done += step;
  }
  std::size_t written = 0;
  // GCM gives out as many bytes as it takes in, so any other len is a failure and one offset
  // serves both buffers. An input of 2^30 + 5 bytes goes through as 2^30 and then 5.
  while (written < n) {
    const std::size_t step = n - written < max_step ? n - written : max_step;
    if (EVP_CipherUpdate(ctx_, out + written, &len, in + written, static_cast<int>(step)) != 1 ||
        len != static_cast<int>(step))
      return false;
    written += step;
  }
  // The order around the final call depends on the direction: when opening, the expected tag must
  // be set before it, because that call does the comparison; when sealing, the tag exists only
  // after it.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size), tag) != 1)
    return false;
  std::uint8_t tail[16];
  if (EVP_CipherFinal_ex(ctx_, tail, &len) != 1 || len != 0) return false;
  return !encrypt || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), tag) == 1;
}

bool AesGcmKey::seal(const std::uint8_t nonce[gcm_nonce_size], ByteRange aad, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out, std::uint8_t tag[gcm_tag_size]) {
  return run(true, nonce, aad, in, n, out, tag);
}

bool AesGcmKey::open(const std::uint8_t nonce[gcm_nonce_size], ByteRange aad, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out, const std::uint8_t tag[gcm_tag_size]) {
  // run takes a writable tag because sealing stores into it, so opening hands it a copy.
  std::uint8_t expected[gcm_tag_size];
  std::memcpy(expected, tag, sizeof expected);
  if (run(false, nonce, aad, in, n, out, expected)) return true;
  // run decrypts into out before the tag is compared, so a mismatch is found with plaintext
  // already written. Wiping all n bytes keeps unauthenticated data from the caller.
  if (n > 0) wipe_bytes(out, n);
  return false;
}

// Derives a fresh AES-128 key on each call: the first 16 bytes of an HMAC over media_seal_label,
// keyed with the 32-byte secret. A direction of 0 seals and writes tag; any other value opens and
// checks it. When sealing, one secret must not see the same nonce_tag and counter with two
// different messages, since GCM loses its protection when a nonce repeats.
bool media_seal(const std::uint8_t* secret, std::uint8_t nonce_tag, std::uint64_t counter, const std::uint8_t* in,
                std::size_t n, std::uint8_t* out, std::uint8_t tag[gcm_tag_size], int direction) {
  if (!secret || n > max_u32) return false;
  const AesGcmAlg* alg = aes_gcm_alg();
  if (!alg) return false;
  std::uint8_t k[32];
  if (!hmac_sha256(secret, 32, {ByteRange(media_seal_label)}, k)) {
    wipe_bytes(k, sizeof k);
    return false;
  }
  AesGcmKey key;
  const bool made = key.make(alg, k, 16);
  wipe_bytes(k, sizeof k);
  if (!made) return false;
  // Byte 0 is nonce_tag, bytes 1 to 3 stay zero, and the counter fills bytes 4 to 11 with the
  // highest byte first. A counter of 0x0102 puts 1 in nonce[10] and 2 in nonce[11].
  std::uint8_t nonce[gcm_nonce_size] = {nonce_tag};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return direction == 0 ? key.seal(nonce, {}, in, n, out, tag) : key.open(nonce, {}, in, n, out, tag);
}

// ---------------------------------------------------------------------------------------------
// ECDH P-256

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The peer's X and Y as a P-256 public key; null when they are not a point of the curve.
Pkey import_p256_public(const std::uint8_t xy[64]) {
  unsigned char point[65];
  point[0] = 0x04;  // uncompressed point
  std::memcpy(point + 1, xy, 64);
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Deriving with a point off the curve can reveal parts of the private key, so the point is
  // checked here before ecdh_p256_agree uses it.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

void EcdhKeyPair::release() {
  EVP_PKEY_free(key);  // wipes the private key
  key = nullptr;
  EVP_PKEY_CTX_free(provider);
  provider = nullptr;
  wipe_bytes(pub, sizeof pub);
}

// Replaces whatever pair held before. pub is filled only in the last step, so after a false return
// the pair may own handles but has no usable public key.
bool ecdh_p256_keypair(EcdhKeyPair& pair) {
  pair.release();
  pair.provider = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (!pair.provider || EVP_PKEY_keygen_init(pair.provider) != 1) return false;
  char group[] = "P-256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_PKEY_CTX_set_params(pair.provider, params) != 1) return false;
  EVP_PKEY* made = nullptr;
  const int generated = EVP_PKEY_generate(pair.provider, &made);
  pair.key = made;  // released with the pair, whatever the result
  if (generated != 1) return false;
  unsigned char point[65];
  std::size_t len = 0;
  // Only the 65-byte uncompressed form is accepted: 0x04, then X and Y of 32 bytes each. A
  // compressed point would be 33 bytes long and carry no full Y. pub keeps the 64 bytes without
  // the prefix, which import_p256_public puts back.
  if (EVP_PKEY_get_octet_string_param(pair.key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
      len != sizeof point || point[0] != 0x04)
    return false;
  std::memcpy(pair.pub, point + 1, 64);
  return true;
}

bool ecdh_p256_agree(const EcdhKeyPair& own, const std::uint8_t peer_pub[64], std::uint8_t secret[32]) {
  // The bytes are combined with OR, so any stays 0 only if all 64 are zero; such a key is refused
  // before the import. secret is written only when the whole agreement succeeds.
  std::uint8_t any = 0;
  for (int i = 0; i < 64; ++i) any |= peer_pub[i];
  if (any == 0 || !own.key) return false;
  Pkey peer = import_p256_public(peer_pub);
  if (!peer) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.key, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return false;
  std::uint8_t x[32];
  std::size_t len = sizeof x;
  bool ok = EVP_PKEY_derive(ctx.get(), x, &len) == 1 && len == sizeof x;
  // The provider gives X big-endian; the link's raw secret is X least significant byte first.
  if (ok)
    for (int i = 0; i < 32; ++i) secret[i] = x[31 - i];
  wipe_bytes(x, sizeof x);
  return ok;
}

}  // namespace kvcore
