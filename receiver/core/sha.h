#pragma once
// Software SHA-256 and SHA-512 (FIPS 180-4).
//
// These do not go through the cryptographic provider: the picture store and the media upload check
// hash with `sha256_soft_hex`, and the update feed's signature check needs SHA-512 without any
// platform dependency. Neither can fail.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvcore {

class Sha256Soft {
 public:
  static constexpr std::size_t digest_size = 32;

  Sha256Soft() { reset(); }
  void update(const void* data, std::size_t n);
  // Writes the digest and returns the state to its initial values.
  void finish(std::uint8_t out[digest_size]);
  void reset();

 private:
  std::uint32_t h_[8];
  std::uint64_t count_;  // bytes taken in
  std::uint8_t block_[64];
  std::size_t fill_;
};

class Sha512 {
 public:
  static constexpr std::size_t digest_size = 64;

  Sha512() { reset(); }
  void update(const void* data, std::size_t n);
  void finish(std::uint8_t out[digest_size]);
  void reset();

 private:
  std::uint64_t h_[8];
  std::uint64_t count_;  // bytes taken in
  std::uint8_t block_[128];
  std::size_t fill_;
};

// The SHA-256 digest of the bytes as 64 lower-case hex characters.
std::string sha256_soft_hex(const void* data, std::size_t n);
// The SHA-512 digest of the bytes.
void sha512(const void* data, std::size_t n, std::uint8_t out[64]);

}  // namespace kvcore
