/*
 * Seals JSON messages into numbered, authenticated text frames and opens them again, in three
 * formats that differ in how keys and counters are handled. Login values and a shared key go
 * through HMAC into proofs and session keys; the newest format feeds them into two chains, one for
 * each direction, whose keys are replaced as the counter grows. The counters tie both ends
 * together: a frame is accepted only if its number directly follows the last one, so frames must
 * be opened in the order they were sealed. State moves forward only after the cryptographic step
 * has succeeded.
 */
#include "receiver/link/link_crypto.h"

#include <charconv>
#include <cstring>

#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/link/conn.h"
#include "receiver/link/link_labels.h"

namespace kvlink {

namespace {

using kvcore::ByteRange;

std::uint8_t tag_byte(std::string_view one) { return static_cast<std::uint8_t>(one[0]); }

// Writes the lowest byte last and works towards the front, so the result is big-endian on any
// machine.
void put_be64(std::uint8_t* out, std::uint64_t n) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
}

bool hmac(const std::uint8_t key[32], std::initializer_list<ByteRange> pieces, std::uint8_t out[32]) {
  return kvcore::hmac_sha256(key, 32, pieces, out);
}

// Replaces the key by an HMAC of itself. On failure the old key stays in place, so a caller that
// hasn't moved its epoch yet remains consistent with it.
bool step_key(std::uint8_t key[32]) {
  std::uint8_t next[32];
  const bool ok = hmac(key, {labels::step_v4}, next);
  if (ok) std::memcpy(key, next, 32);
  kvcore::wipe_bytes(next, sizeof next);
  return ok;
}

// A message fit for an envelope: an object that carries a string kind.
bool has_kind(std::string_view m) { return !m.empty() && m[0] == '{' && m.find("\"t\":\"") != std::string_view::npos; }

// Works out the finished length before sealing. The 16-byte tag is added first and base64 turns
// each started group of 3 bytes into 4 characters: 100 bytes become 116, which take 118 / 3 * 4 =
// 156 characters. The other 64 leave room for the JSON around them.
bool fits_envelope(std::string_view m) {
  return m.size() > 4 && has_kind(m) && (m.size() + 18) / 3 * 4 + 64 <= k_envelope_bound;
}

std::string envelope(std::string_view kind, std::uint64_t n, std::string_view sealed) {
  std::string out = "{\"t\":\"";
  out += kind;
  out += "\",\"n\":";
  out += std::to_string(n);
  out += ",\"d\":\"";
  out += kvcore::base64_encode(sealed.data(), sealed.size());
  out += "\"}";
  return out;
}

// Reads {"t":"<kind>","n":N,"d":"B"}: N in 1 … 2^63 − 2 and B decoded to at least 18 bytes.
bool parse_envelope(std::string_view line, std::string_view kind, std::uint64_t* n, std::string* bytes) {
  std::string head = "{\"t\":\"";
  head += kind;
  head += "\",\"n\":";
  // The length is tested first, so the fixed positions used below lie inside the line.
  if (line.size() < head.size() + 11 || line.substr(0, head.size()) != head) return false;
  if (line.substr(line.size() - 2) != "\"}") return false;
  const char* p = line.data() + head.size();
  const char* end = line.data() + line.size();
  if (p >= end || *p < '1' || *p > '9') return false;  // no sign, no leading zero
  std::uint64_t value = 0;
  auto [q, ec] = std::from_chars(p, end, value);
  // A number too large for 64 bits comes back as an error code, not as a wrapped value.
  if (ec != std::errc() || value < 1 || value > (std::uint64_t{1} << 63) - 2) return false;
  constexpr std::string_view mid = ",\"d\":\"";
  // The remaining length is checked before the view is built, so neither it nor the cut of the
  // last two characters can reach past the line.
  if (static_cast<std::size_t>(end - q) < mid.size() + 2 || std::string_view(q, mid.size()) != mid) return false;
  const char* b = q + mid.size();
  std::string_view b64(b, static_cast<std::size_t>(end - 2 - b));
  // At least 18 bytes means two bytes of text besides the tag, so the callers can subtract 16
  // without going below zero.
  if (!kvcore::base64_decode(b64, *bytes, k_max_line) || bytes->size() < 18) return false;
  *n = value;
  return true;
}

}  // namespace

std::uint8_t sender_side_tag() { return tag_byte(labels::sender_tag); }
std::uint8_t receiver_side_tag() { return tag_byte(labels::receiver_tag); }
std::uint8_t control_channel_tag() { return tag_byte(labels::control_tag); }

// ----------------------------------------------------------------------------------------------
// V4Chain

bool V4Chain::init(const std::uint8_t master[32], std::uint8_t channel_tag, std::uint8_t side_tag,
                   std::uint64_t epoch_length) {
  // Wipes the previous key and sets the counters back, so a chain can be initialised again.
  reset();
  channel_ = channel_tag;
  side_ = side_tag;
  // Zero selects the default length, which also keeps the division in seal and open from dividing
  // by zero.
  epoch_length_ = epoch_length ? epoch_length : k_v4_epoch;
  // Channel and side go into the derivation, so chains made from the same master get different
  // keys for each direction and channel.
  ready_ = hmac(master, {labels::chain_v4, ByteRange(&channel_, 1), ByteRange(&side_, 1)}, key_);
  if (!ready_) kvcore::wipe_bytes(key_, sizeof key_);
  return ready_;
}

// nonce = sealing side, channel, 0, 0, n (8 bytes big-endian); AAD = frame label, channel, n.
void V4Chain::frame_parts(std::uint64_t n, std::uint8_t nonce[12], std::uint8_t aad[16]) const {
  nonce[0] = side_;
  nonce[1] = channel_;
  nonce[2] = nonce[3] = 0;
  put_be64(nonce + 4, n);
  // Seven label bytes, one channel byte and eight counter bytes fill the 16 exactly; the label
  // must therefore have at least seven.
  std::memcpy(aad, labels::frame_v4.data(), 7);
  aad[7] = channel_;
  put_be64(aad + 8, n);
}

// Builds the cipher object on first use and keeps it for the epoch. Whoever changes key_ must
// destroy object_, or the old key would stay in use.
bool V4Chain::key_object() {
  return object_.valid() || object_.make(kvcore::aes_gcm_alg(), key_, 32);
}

// Writes the ciphertext followed by its 16-byte tag. The plain text must not be a view into *out,
// which is overwritten before it is read.
bool V4Chain::seal(std::string_view plain, std::uint64_t* counter, std::string* out) {
  if (!ready_ || plain.size() > 0x7fffffffu) return false;
  const std::uint64_t n = highest_ + 1;
  if (n >= (std::uint64_t{1} << 62)) return false;
  // Counters start at 1, hence the n - 1. With an epoch length of 4, frames 1 to 4 belong to epoch
  // 0 and frame 5 to epoch 1.
  const std::uint64_t e = (n - 1) / epoch_length_;
  while (epoch_ < e) {
    if (!step_key(key_)) return false;
    ++epoch_;
    // Still holds the previous epoch's key; key_object makes a new one from the stepped key.
    object_.destroy();
  }
  if (!key_object()) return false;
  std::uint8_t nonce[12], aad[16];
  frame_parts(n, nonce, aad);
  out->assign(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out->data());
  if (!object_.seal(nonce, ByteRange(aad, sizeof aad), reinterpret_cast<const std::uint8_t*>(plain.data()),
                    plain.size(), o, o + plain.size())) {
    out->clear();
    return false;
  }
  // Moves only after a successful seal, so a failure uses up no number and leaves no gap for the
  // receiving end.
  highest_ = n;
  *counter = n;
  return true;
}

// Opens the one frame that is next in line. Steps are tried on a copy of the key, so a forged
// frame can't move the chain. The sealed bytes must not lie in *plain, which is overwritten before
// they are read.
bool V4Chain::open(std::uint64_t n, std::string_view sealed, std::string* plain) {
  if (!ready_ || sealed.size() < 16 || sealed.size() > 0x7fffffffu) return false;
  // A repeated, skipped or reordered number is refused before any key is touched.
  if (n < 1 || n >= (std::uint64_t{1} << 62) || n != highest_ + 1) return false;
  const std::uint64_t e = (n - 1) / epoch_length_;
  if (e < epoch_ || e > epoch_ + 2) return false;
  std::uint8_t copy[32];
  std::memcpy(copy, key_, 32);
  kvcore::AesGcmKey stepped;
  kvcore::AesGcmKey* use = &object_;
  bool ok = true;
  if (e != epoch_) {
    // Steps the copy as often as the sealing side stepped its own key, leaving key_ alone.
    for (std::uint64_t i = epoch_; ok && i < e; ++i) ok = step_key(copy);
    ok = ok && stepped.make(kvcore::aes_gcm_alg(), copy, 32);
    use = &stepped;
  } else {
    ok = key_object();
  }
  std::uint8_t nonce[12], aad[16];
  frame_parts(n, nonce, aad);
  const std::size_t len = sealed.size() - 16;
  plain->assign(len, '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(sealed.data());
  ok = ok && use->open(nonce, ByteRange(aad, sizeof aad), in, len, reinterpret_cast<std::uint8_t*>(plain->data()),
                       in + len);
  // The tag has been verified, so key, epoch and cipher object now move on together.
  if (ok && e != epoch_) {
    std::memcpy(key_, copy, 32);
    epoch_ = e;
    object_ = std::move(stepped);
  }
  kvcore::wipe_bytes(copy, sizeof copy);
  if (!ok) {
    // The buffer may hold text that failed authentication, so nothing of it is left to the caller.
    kvcore::wipe_string(*plain);
    return false;
  }
  highest_ = n;
  return true;
}

void V4Chain::reset() {
  kvcore::wipe_bytes(key_, sizeof key_);
  ready_ = false;
  epoch_ = 0;
  highest_ = 0;
  object_.destroy();
}

// ----------------------------------------------------------------------------------------------
// LinkCrypto

namespace {
// Collects the bits of all bytes and doesn't stop at the first one that is set.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= p[i];
  return any == 0;
}
}  // namespace

bool LinkCrypto::has_conn_secret() const { return !all_zero(conn_secret, sizeof conn_secret); }

// The pointer leads into the object itself: it holds only as long as the object lives, and a reset
// wipes the bytes behind it. Callers must handle null, which means no secret is set.
const std::uint8_t* destination_secret(const LinkCrypto& c) {
  const std::uint8_t* s = c.v4 ? c.conn_secret : c.session_key;
  return all_zero(s, 32) ? nullptr : s;
}

// Sets up both directions from one login, or leaves the object reset if any derivation fails. The
// key and the secret passed in must not point at this object's own fields, since reset wipes those
// before they are read.
bool LinkCrypto::start_v4(const std::uint8_t status_key[32], const std::uint8_t secret[32], const LoginValues& v,
                          std::uint8_t own, std::uint8_t peer) {
  reset();
  own_tag = own;
  peer_tag = peer;
  std::uint8_t master[32];
  const std::uint8_t channel = control_channel_tag();
  // Both ends must feed the same values in the same order. One end's own tag is the other's peer
  // tag, so each send chain matches the opposite receive chain.
  bool ok = hmac(status_key,
                 {labels::session_v4, ByteRange(secret, 32), ByteRange(v.nr, 16), ByteRange(v.ns, 16),
                  ByteRange(v.er, 64), ByteRange(v.es, 64)},
                 master) &&
            send_chain.init(master, channel, own, k_v4_epoch) && recv_chain.init(master, channel, peer, k_v4_epoch) &&
            hmac(master, {labels::conn_secret_v4}, conn_secret);
  // Needed only for the derivations above, so it is wiped whether they worked or not.
  kvcore::wipe_bytes(master, sizeof master);
  if (!ok) {
    reset();
    return false;
  }
  // Both flags are set, which is why sealing and opening ask for v4 first.
  v3 = v4 = 1;
  send_counter = recv_counter = 0;
  return true;
}

void LinkCrypto::reset() {
  kvcore::wipe_bytes(session_key, sizeof session_key);
  kvcore::wipe_bytes(conn_secret, sizeof conn_secret);
  send_counter = recv_counter = 0;
  v3 = v4 = 0;
  send_chain.reset();
  recv_chain.reset();
}

// ----------------------------------------------------------------------------------------------
// Proofs and keys

bool proof_v2(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]) {
  // The tag comes first, so proofs made with different tags differ even over equal login values.
  // All inputs have fixed lengths, so their boundaries can't shift.
  return hmac(auth, {ByteRange(&tag, 1), ByteRange(v.nr, 16), ByteRange(v.ns, 16)}, out);
}
// Same inputs as proof_v2 plus a closing label, which keeps a proof of one kind from passing as
// the other.
bool proof_v3(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]) {
  return hmac(auth, {ByteRange(&tag, 1), ByteRange(v.nr, 16), ByteRange(v.ns, 16), labels::proof_v3}, out);
}
bool proof_v4(const std::uint8_t auth[32], std::uint8_t tag, const LoginValues& v, std::uint8_t out[32]) {
  return hmac(auth,
              {ByteRange(&tag, 1), ByteRange(v.nr, 16), ByteRange(v.ns, 16), ByteRange(v.er, 64), ByteRange(v.es, 64),
               labels::proof_v4},
              out);
}
// Takes no tag argument: a fixed label stands in its place, so the result doesn't depend on the
// side that computes it.
bool proof_upgrade(const std::uint8_t auth[32], const LoginValues& v, std::uint8_t out[32]) {
  return hmac(auth, {labels::upgrade_tag, ByteRange(v.nr, 16), ByteRange(v.ns, 16), labels::proof_upgrade}, out);
}
bool session_key_v23(const std::uint8_t status[32], const LoginValues& v, std::uint8_t out[32]) {
  return hmac(status, {ByteRange(v.nr, 16), ByteRange(v.ns, 16)}, out);
}

// ----------------------------------------------------------------------------------------------
// Envelopes

namespace {

// Both directions use the same key in this format, so only the tag keeps their nonces apart. The
// two tags must differ, or equal counters would repeat a nonce.
void v3_nonce(std::uint8_t tag, std::uint64_t n, std::uint8_t nonce[12]) {
  nonce[0] = tag;
  nonce[1] = nonce[2] = nonce[3] = 0;
  put_be64(nonce + 4, n);
}

std::string seal_v3(LinkCrypto& c, std::string_view m) {
  // The largest number that passes is 2^63 − 2, the highest parse_envelope takes.
  if (!fits_envelope(m) || c.send_counter > (std::uint64_t{1} << 63) - 3) return {};
  const std::uint64_t n = c.send_counter + 1;
  std::uint8_t line[32];
  std::string out;
  kvcore::AesGcmKey key;
  std::uint8_t nonce[12];
  v3_nonce(c.own_tag, n, nonce);
  std::string sealed(m.size() + 16, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(sealed.data());
  const bool ok = hmac(c.session_key, {labels::line_key}, line) && key.make(kvcore::aes_gcm_alg(), line, 32) &&
                  key.seal(nonce, labels::frame_v3, reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), o,
                           o + m.size());
  kvcore::wipe_bytes(line, sizeof line);
  if (!ok) return {};
  c.send_counter = n;
  return envelope("e", n, sealed);
}

// Leaves the text readable and only authenticates it. With counter 7, {"t":"hb","x":1} becomes
// {"t":"hb","n":7,"x":1 followed by the mac member and the closing brace.
std::string seal_v2(LinkCrypto& c, std::string_view m) {
  // {"t":"K" is followed by ,"n":N and the rest; the MAC covers the own tag and that text.
  if (m.size() < 8 || m.substr(0, 6) != "{\"t\":\"" || m.back() != '}') return {};
  const std::size_t close = m.find('"', 6);
  // Something must follow the kind, which also keeps the length computed for the rest from going
  // below zero.
  if (close == std::string_view::npos || close + 1 >= m.size()) return {};
  const std::uint64_t n = c.send_counter + 1;
  std::string text(m.substr(0, close + 1));
  text += ",\"n\":";
  text += std::to_string(n);
  std::string_view rest = m.substr(close + 1, m.size() - close - 2);  // without the closing brace
  text += rest;
  std::uint8_t mac[32];
  if (!hmac(c.session_key, {ByteRange(&c.own_tag, 1), ByteRange(text)}, mac)) return {};
  text += ",\"mac\":\"";
  text += kvcore::hex_encode(mac, 32);
  text += "\"}";
  c.send_counter = n;
  return text;
}

bool open_v3(LinkCrypto& c, std::string_view line, std::string* out) {
  std::uint64_t n = 0;
  std::string bytes;
  if (!parse_envelope(line, "e", &n, &bytes) || n != c.recv_counter + 1) return false;
  std::uint8_t key_bytes[32];
  std::uint8_t nonce[12];
  v3_nonce(c.peer_tag, n, nonce);
  kvcore::AesGcmKey key;
  const std::size_t len = bytes.size() - 16;
  std::string plain(len, '\0');
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const bool ok = hmac(c.session_key, {labels::line_key}, key_bytes) &&
                  key.make(kvcore::aes_gcm_alg(), key_bytes, 32) &&
                  key.open(nonce, labels::frame_v3, in, len, reinterpret_cast<std::uint8_t*>(plain.data()), in + len);
  kvcore::wipe_bytes(key_bytes, sizeof key_bytes);
  // Text without a kind is refused even when its tag is right, and the counter stays where it was.
  if (!ok || !has_kind(plain)) {
    kvcore::wipe_string(plain);
    return false;
  }
  c.recv_counter = n;
  *out = std::move(plain);
  return true;
}

bool open_v4(LinkCrypto& c, std::string_view line, std::string* out) {
  std::uint64_t n = 0;
  std::string bytes;
  std::string plain;
  if (!parse_envelope(line, "e4", &n, &bytes) || !c.recv_chain.open(n, bytes, &plain)) return false;
  if (!has_kind(plain)) {
    kvcore::wipe_string(plain);
    return false;
  }
  // Only follows the chain, whose own counter has already decided the order.
  c.recv_counter = n;
  *out = std::move(plain);
  return true;
}

bool open_v2(LinkCrypto& c, std::string_view line, std::string* out) {
  const std::size_t a = line.find(",\"mac\":\"");
  // The mac member must end the line: 8 characters before the digits, 64 hex digits and 2 to close
  // make 74.
  if (a == std::string_view::npos || line.size() != a + 74) return false;
  if (line.substr(a + 72) != "\"}") return false;
  std::uint8_t want[32];
  if (!kvcore::hex_decode_into(line.substr(a + 8, 64), want, 32)) return false;
  std::uint8_t got[32];
  // Covers the peer's tag and the line up to the mac member, the same bytes seal_v2 signs with its
  // own tag.
  if (!hmac(c.session_key, {ByteRange(&c.peer_tag, 1), line.substr(0, a)}, got)) return false;
  // Compares in constant time, so the duration doesn't tell how many leading bytes were right.
  if (!kvcore::ct_equal(got, want, 32)) return false;
  // Gives back the message with its counter but without the mac, closed by a new brace.
  std::string inner(line.substr(0, a));
  inner += '}';
  // The counter is the first member after the kind.
  if (inner.size() < 8 || inner.substr(0, 6) != "{\"t\":\"") return false;
  const std::size_t close = inner.find('"', 6);
  constexpr std::string_view n_key = ",\"n\":";
  if (close == std::string::npos || inner.compare(close + 1, n_key.size(), n_key) != 0) return false;
  const char* p = inner.data() + close + 1 + n_key.size();
  const char* end = inner.data() + inner.size();
  if (p >= end || *p < '1' || *p > '9') return false;
  std::uint64_t n = 0;
  auto [q, ec] = std::from_chars(p, end, n);
  // The text ends in a brace, where the number parser stops at the latest, so q still points at a
  // readable character.
  if (ec != std::errc() || (*q != ',' && *q != '}') || n != c.recv_counter + 1) return false;
  c.recv_counter = n;
  *out = std::move(inner);
  return true;
}

}  // namespace

// Returns an empty string when the message doesn't fit the format or a cryptographic step fails;
// the send counter then stays as it was.
std::string seal_frame(LinkCrypto& c, std::string_view m) {
  if (c.v4) {
    if (!fits_envelope(m)) return {};
    std::uint64_t n = 0;
    std::string sealed;
    if (!c.send_chain.seal(m, &n, &sealed)) return {};
    c.send_counter = n;
    return envelope("e4", n, sealed);
  }
  if (c.v3) return seal_v3(c, m);
  return seal_v2(c, m);
}

// Counterpart of seal_frame. On failure *out keeps its old content, since each format fills it
// only at the end.
bool open_frame(LinkCrypto& c, std::string_view line, std::string* out) {
  if (c.v4) return open_v4(c, line, out);
  if (c.v3) return open_v3(c, line, out);
  return open_v2(c, line, out);
}

bool send_sealed(Conn& conn, LinkCrypto& crypto, std::string_view message) {
  // An empty frame means sealing failed and nothing is sent. Once sealed, the number is used up
  // even if sending fails, and the other end would refuse the next frame because of the gap.
  const std::string frame = seal_frame(crypto, message);
  return !frame.empty() && conn.send_all(frame);
}

}  // namespace kvlink
