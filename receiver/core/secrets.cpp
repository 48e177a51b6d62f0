/*
 * Produces random bytes and hex tokens, compares and wipes memory, and opens sealed files. The
 * random helpers all draw on `random_bytes`, and the string and file functions all wipe through
 * `wipe_bytes`, so a change to either one reaches every caller here.
 */
#include "receiver/core/secrets.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/protect.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"

namespace kvcore {

bool random_bytes(void* buffer, std::size_t n) {
  if (n > 0xffffffffu) return false;
  auto* p = static_cast<unsigned char*>(buffer);
  // The generator takes int lengths.
  constexpr std::size_t step = std::size_t{1} << 30;
  for (std::size_t done = 0; done < n;) {
    // At most 2^30 bytes go into one call, which fits an int: 1.5 GiB takes two calls, of 2^30 and
    // 2^29 bytes.
    const std::size_t take = n - done < step ? n - done : step;
    if (RAND_bytes(p + done, static_cast<int>(take)) != 1) return false;
    done += take;
  }
  return true;
}

std::string random_hex_id(std::uint64_t& counter) {
  const RandomBytesSource system = [](void* buffer, std::uint32_t length) { return random_bytes(buffer, length); };
  return random_hex_id(system, counter);
}

std::string random_hex_token() {
  unsigned char bytes[16];
  if (!random_bytes(bytes, sizeof bytes)) return {};
  std::string token = hex_encode_str(bytes, sizeof bytes);
  wipe_bytes(bytes, sizeof bytes);
  return token;
}

bool ct_equal(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    unsigned char block = 0;
    // Differing bits are collected with OR and judged only at the end; leaving early would reveal
    // where the first difference is.
    for (std::size_t j = 0; j < 32; ++j) block |= static_cast<unsigned char>(x[i + j] ^ y[i + j]);
    diff |= block;
  }
  for (; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

void wipe_bytes(void* data, std::size_t n) {
  if (n > 0) OPENSSL_cleanse(data, n);
}

void wipe_string(std::string& text) {
  // Growing to the capacity zero-fills the tail, which may still hold an earlier, longer secret.
  text.resize(text.capacity());
  // The size now equals the capacity, so this covers the whole storage. Clearing first would leave
  // a size of 0 and wipe nothing.
  wipe_bytes(text.data(), text.size());
  text.clear();
}

void wipe_shrink(std::string& text) {
  wipe_string(text);
  std::string().swap(text);
}

bool read_protected_file(const std::string& path, std::uint32_t limit, std::string* out) {
  if (!out) return false;
  // Done before the read, so a file that cannot be read leaves no earlier contents behind.
  wipe_string(*out);
  std::string blob;
  return read_small_file(path, limit, &blob) && kvos::unprotect(blob, out);
}

}  // namespace kvcore
