/*
 * Computes SHA-256 and SHA-512 with one set of templates, into which each hash plugs its word
 * type, round count, constants and rotations. Input passes through absorb, which collects bytes in
 * the object's block and hands each full block to transform, and transform folds it into the
 * chaining words h_. finish adds the padding and the message length, writes h_ out in big-endian
 * order and resets the object. Between calls the state is h_, the byte count, the block and its
 * fill level, so one object must not be used from two threads at once without a lock.
 */
#include "receiver/core/sha.h"

#include <cstring>

#include "receiver/core/hex_base64.h"

namespace kvcore {
namespace {

// transform picks these by round number, so the order matters as much as the values: one altered
// entry changes the digests.
constexpr std::uint32_t k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint64_t k512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

template <class Word>
constexpr Word rotr(Word x, int n) {
  // n must lie strictly between 0 and the word's width, because a shift by the full width is
  // undefined. The rules below use 1 to 61. Example with 32 bits: rotr(1, 2) is 0x40000000.
  return static_cast<Word>((x >> n) | (x << (8 * sizeof(Word) - n)));
}

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters:
// 01 02 03 04 gives 0x01020304.
template <class Word>
Word load_be(const std::uint8_t* p) {
  Word v = 0;
  for (std::size_t i = 0; i < sizeof(Word); ++i) v = static_cast<Word>((v << 8) | p[i]);
  return v;
}

template <class Word>
void store_be(std::uint8_t* p, Word v) {
  // The highest byte goes first: for a 4-byte word the shifts are 24, 16, 8 and 0.
  for (std::size_t i = 0; i < sizeof(Word); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(Word) - 1 - i)));
}

// The two members of the family differ in word size, round count, constants and rotations only.
struct Sha256Rules {
  using Word = std::uint32_t;
  static constexpr int rounds = 64;
  static constexpr const Word* k = k256;
  static Word big0(Word a) { return rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22); }
  static Word big1(Word e) { return rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25); }
  // The last term is a plain shift that drops bits, unlike the two rotations beside it; the same
  // holds for small1 and for the 64-bit rules.
  static Word small0(Word x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
  static Word small1(Word x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
};

struct Sha512Rules {
  using Word = std::uint64_t;
  static constexpr int rounds = 80;
  static constexpr const Word* k = k512;
  static Word big0(Word a) { return rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39); }
  static Word big1(Word e) { return rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41); }
  static Word small0(Word x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
  static Word small1(Word x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }
};

// One block (16 words) into the chaining words.
template <class Rules>
void transform(typename Rules::Word h[8], const std::uint8_t* block) {
  using Word = typename Rules::Word;
  Word w[Rules::rounds];
  for (int i = 0; i < 16; ++i) w[i] = load_be<Word>(block + sizeof(Word) * i);
  // Each further word is made from those 2, 7, 15 and 16 places back, so the array has to be
  // filled in ascending order. Sums wrap at the word size, as the algorithm requires.
  for (int i = 16; i < Rules::rounds; ++i)
    w[i] = w[i - 16] + Rules::small0(w[i - 15]) + w[i - 7] + Rules::small1(w[i - 2]);
  // The rounds work on a copy because the old chaining words are needed again for the final
  // addition.
  Word v[8];
  for (int i = 0; i < 8; ++i) v[i] = h[i];
  for (int i = 0; i < Rules::rounds; ++i) {
    // t1 and t2 need the values from before the shift below, so both are computed first.
    const Word t1 = v[7] + Rules::big1(v[4]) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + Rules::k[i] + w[i];
    const Word t2 = Rules::big0(v[0]) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
    // Moves every word one place up and drops the old v[7]. Afterwards v[4] holds the former v[3],
    // to which t1 is added, and v[0] is free for the new sum.
    for (int j = 7; j > 0; --j) v[j] = v[j - 1];
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) h[i] += v[i];
}

// Feeds bytes through a block buffer: `Transform` runs on every full block.
template <std::size_t BlockSize, class Transform>
void absorb(std::uint8_t (&block)[BlockSize], std::size_t& fill, const std::uint8_t* p, std::size_t n,
            Transform transform) {
  while (n > 0) {
    // Takes what is left or what still fits. With a 64-byte block, fill 60 and n 10, the first
    // pass takes 4 bytes and runs the transform, and the second leaves 6 in the buffer.
    const std::size_t take = n < BlockSize - fill ? n : BlockSize - fill;
    std::memcpy(block + fill, p, take);
    fill += take;
    p += take;
    n -= take;
    // Emptying a full block at once keeps fill below BlockSize between calls, which pad_and_finish
    // relies on to have room for its 0x80 byte.
    if (fill == BlockSize) {
      transform(block);
      fill = 0;
    }
  }
}

// The final padding: 0x80, zeros, then the big-endian bit count in the block's last bytes (a
// second block when the count no longer fits behind the message).
template <std::size_t BlockSize, class Transform>
void pad_and_finish(std::uint8_t (&block)[BlockSize], std::size_t fill, const std::uint8_t* bit_count,
                    std::size_t count_size, Transform transform) {
  block[fill++] = 0x80;
  // For SHA-256 the count starts at byte 56. A 55-byte tail makes fill 56 and still fits in one
  // block; a 56-byte tail makes it 57, so this block is zero-filled and processed, and the count
  // goes into another.
  if (fill > BlockSize - count_size) {
    std::memset(block + fill, 0, BlockSize - fill);
    transform(block);
    fill = 0;
  }
  // fill is at most BlockSize - count_size here, so the unsigned length cannot wrap; it may be
  // zero.
  std::memset(block + fill, 0, BlockSize - count_size - fill);
  std::memcpy(block + BlockSize - count_size, bit_count, count_size);
  transform(block);
}

}  // namespace

void Sha256Soft::reset() {
  static constexpr std::uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(h_, init, sizeof h_);
  count_ = 0;
  // A fill level of 0 alone detaches the old block bytes from the next digest, since absorb and
  // the padding overwrite the block before it is read.
  fill_ = 0;
  std::memset(block_, 0, sizeof block_);
}

void Sha256Soft::update(const void* data, std::size_t n) {
  // Counts the whole message, including bytes still waiting in the block, because the padding
  // encodes the total length.
  count_ += n;
  absorb(block_, fill_, static_cast<const std::uint8_t*>(data), n,
         [this](const std::uint8_t* b) { transform<Sha256Rules>(h_, b); });
}

void Sha256Soft::finish(std::uint8_t out[digest_size]) {
  std::uint8_t bits[8];
  // The length is stored in bits: "abc" gives 24. The product fits 64 bits for messages below 2^61
  // bytes.
  store_be<std::uint64_t>(bits, count_ * 8);
  pad_and_finish(block_, fill_, bits, sizeof bits, [this](const std::uint8_t* b) { transform<Sha256Rules>(h_, b); });
  for (int i = 0; i < 8; ++i) store_be(out + 4 * i, h_[i]);
  // Has to come last, as it overwrites the chaining words just written out.
  reset();
}

void Sha512::reset() {
  static constexpr std::uint64_t init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                            0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                            0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  std::memcpy(h_, init, sizeof h_);
  count_ = 0;
  fill_ = 0;
  std::memset(block_, 0, sizeof block_);
}

void Sha512::update(const void* data, std::size_t n) {
  count_ += n;
  absorb(block_, fill_, static_cast<const std::uint8_t*>(data), n,
         [this](const std::uint8_t* b) { transform<Sha512Rules>(h_, b); });
}

void Sha512::finish(std::uint8_t out[digest_size]) {
  // 128-bit bit count: the upper half holds the three bits shifted out of the byte count.
  std::uint8_t bits[16];
  // A count of 2^61 bytes gives 1 in the upper half and 0 in the lower, which is 2^64 bits.
  store_be<std::uint64_t>(bits, count_ >> 61);
  store_be<std::uint64_t>(bits + 8, count_ << 3);
  pad_and_finish(block_, fill_, bits, sizeof bits, [this](const std::uint8_t* b) { transform<Sha512Rules>(h_, b); });
  for (int i = 0; i < 8; ++i) store_be(out + 8 * i, h_[i]);
  reset();
}

// The hash object is local, so concurrent calls share no state.
std::string sha256_soft_hex(const void* data, std::size_t n) {
  Sha256Soft h;
  h.update(data, n);
  std::uint8_t digest[Sha256Soft::digest_size];
  h.finish(digest);
  return hex_encode_str(digest, sizeof digest);
}

// out must have room for 64 bytes; the array size in the signature is not enforced, since the
// parameter is a plain pointer.
void sha512(const void* data, std::size_t n, std::uint8_t out[64]) {
  Sha512 h;
  h.update(data, n);
  h.finish(out);
}

}  // namespace kvcore
