#include "receiver/core/ed25519.h"

#include "receiver/core/sha.h"

// Arithmetic modulo p = 2^255 - 19 in 16 signed limbs of 16 bits (radix 2^16), points in extended
// coordinates on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2. No tables: one
// verification per download check does not need them. Scalar multiplication swaps by mask, so
// its time does not depend on the scalar's bits.
namespace kvcore {
namespace {

struct Fe {
  std::int64_t v[16];
};

struct Point {
  Fe x, y, z, t;
};

constexpr Fe fe_zero = {{0}};
constexpr Fe fe_one = {{1}};
// d = -121665 / 121666
constexpr Fe fe_d = {{0x78a3, 0x1359, 0x4dca, 0x75eb, 0xd8ab, 0x4141, 0x0a4d, 0x0070, 0xe898, 0x7779, 0x4079,
                      0x8cc7, 0xfe73, 0x2b6f, 0x6cee, 0x5203}};
// 2d, the k of the addition law
constexpr Fe fe_d2 = {{0xf159, 0x26b2, 0x9b94, 0xebd6, 0xb156, 0x8283, 0x149a, 0x00e0, 0xd130, 0xeef3, 0x80f2,
                       0x198e, 0xfce7, 0x56df, 0xd9dc, 0x2406}};
// The base point B: y = 4/5 and the even x.
constexpr Fe fe_bx = {{0xd51a, 0x8f25, 0x2d60, 0xc956, 0xa7b2, 0x9525, 0xc760, 0x692c, 0xdc5c, 0xfdd6, 0xe231,
                       0xc0a4, 0x53fe, 0xcd6e, 0x36d3, 0x2169}};
constexpr Fe fe_by = {{0x6658, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666, 0x6666,
                       0x6666, 0x6666, 0x6666, 0x6666, 0x6666}};
// A square root of -1.
constexpr Fe fe_sqrtm1 = {{0xa0b0, 0x4a0e, 0x1b27, 0xc4ee, 0xe478, 0xad2f, 0x1806, 0x2f43, 0xd7a7, 0x3dfb, 0x0099,
                           0x2b4d, 0xdf0b, 0x4fc1, 0x2480, 0x2b83}};
// The group order l, little-endian.
constexpr std::uint8_t order_l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// One carry pass: every limb back to 16 bits; the carry out of the top limb re-enters limb 0
// times 38 (2^256 = 38 mod p). Multiplications stand in for shifts of values that may be negative.
void ed25519_carry(Fe& o) {
  for (int i = 0; i < 16; ++i) {
    o.v[i] += std::int64_t{1} << 16;
    const std::int64_t c = o.v[i] >> 16;
    if (i < 15) o.v[i + 1] += c - 1;
    else o.v[0] += 38 * (c - 1);
    o.v[i] -= c * 65536;
  }
}

// Swaps p and q when b is 1, by mask.
void fe_swap(Fe& p, Fe& q, int b) {
  const std::int64_t mask = ~(static_cast<std::int64_t>(b) - 1);
  for (int i = 0; i < 16; ++i) {
    const std::int64_t t = mask & (p.v[i] ^ q.v[i]);
    p.v[i] ^= t;
    q.v[i] ^= t;
  }
}

// The canonical 32-byte encoding (value reduced below p).
void ed25519_pack(std::uint8_t out[32], const Fe& n) {
  Fe t = n;
  ed25519_carry(t);
  ed25519_carry(t);
  ed25519_carry(t);
  for (int pass = 0; pass < 2; ++pass) {
    Fe m;
    m.v[0] = t.v[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m.v[i] = t.v[i] - 0xffff - ((m.v[i - 1] >> 16) & 1);
      m.v[i - 1] &= 0xffff;
    }
    m.v[15] = t.v[15] - 0x7fff - ((m.v[14] >> 16) & 1);
    const int borrow = static_cast<int>((m.v[15] >> 16) & 1);
    m.v[14] &= 0xffff;
    fe_swap(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(t.v[i] & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(t.v[i] >> 8);
  }
}

bool fe_differ(const Fe& a, const Fe& b) {
  std::uint8_t x[32], y[32];
  ed25519_pack(x, a);
  ed25519_pack(y, b);
  std::uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  return diff != 0;
}

int fe_parity(const Fe& a) {
  std::uint8_t d[32];
  ed25519_pack(d, a);
  return d[0] & 1;
}

// The low 255 bits, taken modulo p without a range check.
void fe_unpack(Fe& o, const std::uint8_t n[32]) {
  for (int i = 0; i < 16; ++i) o.v[i] = n[2 * i] + (std::int64_t{n[2 * i + 1]} << 8);
  o.v[15] &= 0x7fff;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe o;
  for (int i = 0; i < 16; ++i) o.v[i] = a.v[i] + b.v[i];
  return o;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  Fe o;
  for (int i = 0; i < 16; ++i) o.v[i] = a.v[i] - b.v[i];
  return o;
}

Fe ed25519_mul(const Fe& a, const Fe& b) {
  std::int64_t t[31] = {0};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) t[i + j] += a.v[i] * b.v[j];
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  Fe o;
  for (int i = 0; i < 16; ++i) o.v[i] = t[i];
  ed25519_carry(o);
  ed25519_carry(o);
  return o;
}

Fe fe_sq(const Fe& a) { return ed25519_mul(a, a); }

// a^(p-2): the exponent's bits below 254 are all 1 except bits 4 and 2.
Fe fe_invert(const Fe& a) {
  Fe c = a;
  for (int bit = 253; bit >= 0; --bit) {
    c = fe_sq(c);
    if (bit != 2 && bit != 4) c = ed25519_mul(c, a);
  }
  return c;
}

// a^((p-5)/8) = a^(2^252 - 3).
Fe fe_pow2523(const Fe& a) {
  Fe c = a;
  for (int bit = 250; bit >= 0; --bit) {
    c = fe_sq(c);
    if (bit != 1) c = ed25519_mul(c, a);
  }
  return c;
}

// p = p + q, the unified law for a = -1 (also right for doubling).
void ed25519_add(Point& p, const Point& q) {
  const Fe a = ed25519_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = ed25519_mul(fe_add(p.x, p.y), fe_add(q.x, q.y));
  const Fe c = ed25519_mul(ed25519_mul(p.t, q.t), fe_d2);
  const Fe zz = ed25519_mul(p.z, q.z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a);
  const Fe f = fe_sub(d, c);
  const Fe g = fe_add(d, c);
  const Fe h = fe_add(b, a);
  p.x = ed25519_mul(e, f);
  p.y = ed25519_mul(h, g);
  p.z = ed25519_mul(g, f);
  p.t = ed25519_mul(e, h);
}

void point_swap(Point& p, Point& q, int b) {
  fe_swap(p.x, q.x, b);
  fe_swap(p.y, q.y, b);
  fe_swap(p.z, q.z, b);
  fe_swap(p.t, q.t, b);
}

void point_pack(std::uint8_t out[32], const Point& p) {
  const Fe zi = fe_invert(p.z);
  const Fe x = ed25519_mul(p.x, zi);
  const Fe y = ed25519_mul(p.y, zi);
  ed25519_pack(out, y);
  out[31] ^= static_cast<std::uint8_t>(fe_parity(x) << 7);
}

// p = [s]q for a 32-byte little-endian scalar.
void ed25519_scalarmult(Point& p, Point q, const std::uint8_t s[32]) {
  p = Point{fe_zero, fe_one, fe_one, fe_zero};
  for (int i = 255; i >= 0; --i) {
    const int bit = (s[i / 8] >> (i & 7)) & 1;
    point_swap(p, q, bit);
    ed25519_add(q, p);
    ed25519_add(p, p);
    point_swap(p, q, bit);
  }
}

void scalarmult_base(Point& p, const std::uint8_t s[32]) {
  const Point b{fe_bx, fe_by, fe_one, ed25519_mul(fe_bx, fe_by)};
  ed25519_scalarmult(p, b, s);
}

// The residue of a 64-digit little-endian number (8-bit signed digits) modulo l, as 32 bytes.
void ed25519_mod_l(std::uint8_t r[32], std::int64_t x[64]) {
  for (int i = 63; i >= 32; --i) {
    std::int64_t carry = 0;
    int j = i - 32;
    for (; j < i - 12; ++j) {
      x[j] += carry - 16 * x[i] * order_l[j - (i - 32)];
      carry = (x[j] + 128) >> 8;
      x[j] -= carry * 256;
    }
    x[j] += carry;
    x[i] = 0;
  }
  std::int64_t carry = 0;
  for (int j = 0; j < 32; ++j) {
    x[j] += carry - (x[31] >> 4) * order_l[j];
    carry = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; ++j) x[j] -= carry * order_l[j];
  for (int i = 0; i < 32; ++i) {
    x[i + 1] += x[i] >> 8;
    r[i] = static_cast<std::uint8_t>(x[i] & 255);
  }
}

// A 64-byte digest reduced modulo l into its first 32 bytes.
void ed25519_reduce(std::uint8_t r[64]) {
  std::int64_t x[64];
  for (int i = 0; i < 64; ++i) x[i] = r[i];
  for (int i = 0; i < 64; ++i) r[i] = 0;
  ed25519_mod_l(r, x);
}

// Decodes a public key into -A; false when y gives no x.
bool ed25519_unpackneg(Point& r, const std::uint8_t key[32]) {
  r.z = fe_one;
  fe_unpack(r.y, key);
  Fe num = fe_sq(r.y);
  Fe den = ed25519_mul(num, fe_d);
  num = fe_sub(num, r.z);  // u = y^2 - 1
  den = fe_add(r.z, den);  // v = d y^2 + 1
  const Fe den2 = fe_sq(den);
  const Fe den4 = fe_sq(den2);
  const Fe den6 = ed25519_mul(den4, den2);
  Fe t = ed25519_mul(ed25519_mul(den6, num), den);  // u v^7
  t = fe_pow2523(t);
  t = ed25519_mul(ed25519_mul(t, num), den);
  r.x = ed25519_mul(ed25519_mul(t, den), den);  // u v^3 (u v^7)^((p-5)/8)
  Fe chk = ed25519_mul(fe_sq(r.x), den);
  if (fe_differ(chk, num)) r.x = ed25519_mul(r.x, fe_sqrtm1);
  chk = ed25519_mul(fe_sq(r.x), den);
  if (fe_differ(chk, num)) return false;
  if (fe_parity(r.x) == (key[31] >> 7)) r.x = fe_sub(fe_zero, r.x);
  r.t = ed25519_mul(r.x, r.y);
  return true;
}

// 0 <= S < l, by bytes from the most significant down.
bool scalar_in_range(const std::uint8_t s[32]) {
  if (s[31] >= 0x20) return false;
  for (int i = 31; i >= 0; --i) {
    if (s[i] < order_l[i]) return true;
    if (s[i] > order_l[i]) return false;
  }
  return false;
}

}  // namespace

bool ed25519_verify(const std::uint8_t public_key[32], const void* message, std::size_t n,
                    const std::uint8_t signature[64]) {
  const std::uint8_t* s = signature + 32;
  if (!scalar_in_range(s)) return false;
  Point neg_a;
  if (!ed25519_unpackneg(neg_a, public_key)) return false;
  std::uint8_t h[64];
  Sha512 sha;
  sha.update(signature, 32);
  sha.update(public_key, 32);
  sha.update(message, n);
  sha.finish(h);
  ed25519_reduce(h);
  Point p, sb;
  ed25519_scalarmult(p, neg_a, h);
  scalarmult_base(sb, s);
  ed25519_add(p, sb);
  std::uint8_t encoded[32];
  point_pack(encoded, p);
  std::uint8_t diff = 0;
  for (int i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(encoded[i] ^ signature[i]);
  return diff == 0;
}

}  // namespace kvcore
