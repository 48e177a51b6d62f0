#pragma once
// Digests, keyed digests, key derivation, AES-GCM and ECDH P-256 on the platform's cryptographic
// provider (OpenSSL 3 libcrypto on this host).
//
// The throwing SHA-256 family raises std::runtime_error with "SHA-256 unavailable", "SHA-256 input
// failed" or "SHA-256 failed"; everything else reports failure by its result. Every call opens its
// own provider objects, so all of this may run on any thread at once; a handle object (CngHash,
// HmacKey, AesGcmKey, EcdhKeyPair) is used by one thread at a time.
//
// Secrets that pass through here (derived keys, intermediate blocks, raw shared secrets) are
// overwritten with zeros before their memory is released, on success and failure alike.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kvcore {

// An object of the cryptographic provider, of one kind. The provider's own types stay inside the
// crypto files, which alone turn the handle into them and back; outside it is only held, moved and
// tested for null, and a handle of one kind never takes another kind's.
template <class Kind>
class ProviderHandle {
 public:
  ProviderHandle() = default;
  ProviderHandle(std::nullptr_t) {}  // NOLINT: null is the empty handle
  template <class T>
  ProviderHandle(T* object) : object_(object) {}  // NOLINT: from the provider's own pointer
  template <class T>
  operator T*() const {  // NOLINT: to the provider's own pointer
    return static_cast<T*>(object_);
  }
  explicit operator bool() const { return object_ != nullptr; }
  friend bool operator==(const ProviderHandle& h, std::nullptr_t) { return h.object_ == nullptr; }

 private:
  void* object_ = nullptr;
};

namespace provider_kind {
struct Digest;
struct DigestState;
struct Mac;
struct MacState;
struct Cipher;
struct CipherState;
struct KeyMaker;
struct Key;
}  // namespace provider_kind

// One piece of a message given as a list of pieces.
struct ByteRange {
  const void* data = nullptr;
  std::size_t size = 0;
  ByteRange() = default;
  ByteRange(const void* d, std::size_t n) : data(d), size(n) {}
  ByteRange(std::string_view s) : data(s.data()), size(s.size()) {}  // NOLINT: a text is a byte range
};

// ---------------------------------------------------------------------------------------------
// SHA-256 through the provider

// An open SHA-256: one digest, then release. Empty (not open) when default-made or when opening
// failed; releasing (also on destruction) frees the hash object and then the provider.
class CngHash {
 public:
  CngHash() = default;
  ~CngHash() { release(); }
  CngHash(CngHash&& other) noexcept;
  CngHash& operator=(CngHash&& other) noexcept;
  CngHash(const CngHash&) = delete;
  CngHash& operator=(const CngHash&) = delete;

  bool is_open() const { return hash_ != nullptr; }
  // Adds bytes in order. False when not open, already finished or the provider refused them; a
  // refused add also makes the finish fail, so a partial digest is never reported.
  bool add(const void* data, std::size_t n);
  // The 32-byte digest; false when not open, finished before, or an add failed.
  bool finish(std::uint8_t out[32]);
  void release();

 private:
  friend CngHash sha256_open_nothrow();
  ProviderHandle<provider_kind::Digest> provider_;
  ProviderHandle<provider_kind::DigestState> hash_;
  bool failed_ = false;
  bool finished_ = false;
};

// Throws "SHA-256 unavailable" when the provider or the hash object cannot be made.
CngHash sha256_open();
// On failure the hash stays empty (a provider that did open stays held until release).
CngHash sha256_open_nothrow();
// Throwing family: "SHA-256 input failed" when adding fails (also on a hash that is not open).
void sha256_update(CngHash& hash, const void* data, std::size_t n);
// Quiet family: nothing is added to a hash that is not open.
void sha256_update_quiet(CngHash& hash, const void* data, std::size_t n);
// 64 lower-case hex characters; throws "SHA-256 failed".
std::string sha256_finish_hex_cng(CngHash& hash);
// Never throws: a hash that never opened or failed gives 64 "0" characters, which matches no real
// digest, so a comparing caller sees a mismatch.
std::string sha256_finish_hex_quiet(CngHash& hash);
// One-shot: throws "SHA-256 unavailable", "SHA-256 input failed" (also above 4,294,967,295 bytes)
// or "SHA-256 failed".
std::string sha256_hex(std::string_view bytes);
// One-shot: the empty text on any failure, including input above 4,294,967,295 bytes.
std::string sha256_hex_or_empty(std::string_view bytes);
// The first 8 digest bytes as 16 lower-case hex characters and a NUL; false and an empty text
// (first byte NUL) when n exceeds 2,147,483,647 or any step fails.
bool sha256_short_hex(const void* data, std::size_t n, char out[17]);

// ---------------------------------------------------------------------------------------------
// HMAC-SHA256 and HKDF-SHA256

// HMAC-SHA256 over the concatenation of the pieces (empty pieces are skipped).
bool hmac_sha256(const void* key, std::size_t key_len, std::span<const ByteRange> pieces, std::uint8_t out[32]);
bool hmac_sha256(const void* key, std::size_t key_len, std::initializer_list<ByteRange> pieces, std::uint8_t out[32]);

// A reusable HMAC-SHA256 on one 32-byte key that issues 8-byte tags without a new key setup per
// tag. Released on destruction.
class HmacKey {
 public:
  HmacKey() = default;
  ~HmacKey() { release(); }
  HmacKey(HmacKey&& other) noexcept;
  HmacKey& operator=(HmacKey&& other) noexcept;
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // Releases what was held, then keys a new hash object. False on failure (a provider that did
  // open stays held until release).
  bool open(const std::uint8_t key[32]);
  bool is_open() const { return hash_ != nullptr; }
  // The first 8 bytes of HMAC-SHA256(key, bytes); false when not open, when n does not fit in
  // 32 bits, or when the provider fails.
  bool tag8(const void* data, std::size_t n, std::uint8_t out[8]);
  void release();

 private:
  ProviderHandle<provider_kind::Mac> provider_;
  ProviderHandle<provider_kind::MacState> hash_;
};

// RFC 5869 with SHA-256. An empty salt stands for 32 zero bytes. out_len 0 writes nothing and
// gives true; more than 255 blocks (8,160 bytes) is refused. After a failed round the output may
// hold the earlier blocks.
bool hkdf_sha256(const void* salt, std::size_t salt_len, const void* ikm, std::size_t ikm_len,
                 const void* info, std::size_t info_len, std::uint8_t* out, std::size_t out_len);

// ---------------------------------------------------------------------------------------------
// AES-GCM

inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

// The process-wide AES-GCM algorithm handle (128- and 256-bit keys).
struct AesGcmAlg {
  ProviderHandle<provider_kind::Cipher> aes128;
  ProviderHandle<provider_kind::Cipher> aes256;
};
// Published once and kept for the life of the process; null when the provider cannot be had (the
// next call tries again).
const AesGcmAlg* aes_gcm_alg();

// A key object: an AES-GCM key of 16 or 32 bytes, ready for any number of seal and open calls,
// each with its own nonce. Destroyed (key schedule wiped) on destruction.
class AesGcmKey {
 public:
  AesGcmKey() = default;
  ~AesGcmKey() { destroy(); }
  AesGcmKey(AesGcmKey&& other) noexcept;
  AesGcmKey& operator=(AesGcmKey&& other) noexcept;
  AesGcmKey(const AesGcmKey&) = delete;
  AesGcmKey& operator=(const AesGcmKey&) = delete;

  bool make(const AesGcmAlg* alg, const std::uint8_t* key, std::size_t key_len);
  bool valid() const { return ctx_ != nullptr; }
  // Encrypts n bytes into out (the same length) and writes the 16-byte tag.
  bool seal(const std::uint8_t nonce[gcm_nonce_size], ByteRange aad, const std::uint8_t* in, std::size_t n,
            std::uint8_t* out, std::uint8_t tag[gcm_tag_size]);
  // Decrypts n bytes into out and checks the tag; on any failure out is zeroed.
  bool open(const std::uint8_t nonce[gcm_nonce_size], ByteRange aad, const std::uint8_t* in, std::size_t n,
            std::uint8_t* out, const std::uint8_t tag[gcm_tag_size]);
  void destroy();

 private:
  bool run(bool encrypt, const std::uint8_t* nonce, ByteRange aad, const std::uint8_t* in, std::size_t n,
           std::uint8_t* out, std::uint8_t* tag);
  ProviderHandle<provider_kind::CipherState> ctx_;
};

// Destroys the key when present; the handle is empty afterwards.
void destroy_key(AesGcmKey& key);

// The fixed 10-byte label of the seal's key derivation, the same in the sender program.
inline constexpr std::string_view media_seal_label = "kv-seal-v1";

// AES-128-GCM under the first 16 bytes of HMAC-SHA256(secret, label), nonce = tag byte, three
// zero bytes, counter big-endian, no associated data. direction 0 seals (out = ciphertext, tag
// written), anything else opens (out = plaintext, tag checked). A missing secret is refused: a
// key derived from the label alone would be the same in every copy of the program.
bool media_seal(const std::uint8_t* secret, std::uint8_t nonce_tag, std::uint64_t counter, const std::uint8_t* in,
                std::size_t n, std::uint8_t* out, std::uint8_t tag[gcm_tag_size], int direction);

// ---------------------------------------------------------------------------------------------
// ECDH P-256

// A P-256 key pair of one login or pairing exchange, with its public key X then Y (big-endian
// each). The private key never leaves the provider object; release (also on destruction) destroys
// the key, closes the provider and zeroes the record.
struct EcdhKeyPair {
  ProviderHandle<provider_kind::KeyMaker> provider;
  ProviderHandle<provider_kind::Key> key;
  std::uint8_t pub[64] = {};

  EcdhKeyPair() = default;
  ~EcdhKeyPair() { release(); }
  EcdhKeyPair(const EcdhKeyPair&) = delete;
  EcdhKeyPair& operator=(const EcdhKeyPair&) = delete;
  void release();
};

// Makes a fresh key pair; false on any failing step (release frees what was made).
bool ecdh_p256_keypair(EcdhKeyPair& pair);
// The X coordinate of the shared point, least significant byte first. Refuses a peer key of 64
// zero bytes before any provider call, and any key that is not a point of the curve.
bool ecdh_p256_agree(const EcdhKeyPair& own, const std::uint8_t peer_pub[64], std::uint8_t secret[32]);

}  // namespace kvcore
