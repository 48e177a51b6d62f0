/*
 * Reads single members out of one-line JSON, and signs and checks such lines with HMAC-SHA256
 * under a session key. Signing appends a counter "n" and then a "mac" over a tag byte and all the
 * text before the mac; checking verifies the mac, then the counter, and gives the line back
 * without either. Both ends count in step, so lines must be checked in the order they were made,
 * none left out, with the receiver's recv_tag equal to the sender's send_tag.
 */
#include "plugin/core/ctl_lines.h"

#include <limits>

#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

constexpr std::string_view kMacMember = ",\"mac\":\"";
constexpr std::size_t kMacTail = kMacMember.size() + 64 + 2;  // the member, 64 digits, quote, brace

// The tag is hashed ahead of the text, so with different tags a line signed for one direction
// fails in the other.
bool line_mac(const LineSigner& s, std::uint8_t tag, std::string_view text, std::uint8_t out[32]) {
  return kvcore::hmac_sha256(s.session_key, sizeof s.session_key, {{&tag, 1}, text}, out);
}

}  // namespace

// Finds the first "name": anywhere in the line, even in a nested object. The result can equal
// line.size(), so callers check it before reading.
std::size_t ctl_member_pos(std::string_view line, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 3);
  key += '"';
  key += name;
  key += "\":";
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return at;
  at += key.size();
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

// `out` is emptied even on failure. A value longer than `max` is cut and still returns true.
bool ctl_member_string(std::string_view line, std::string_view name, std::size_t max, std::string* out) {
  out->clear();
  std::size_t at = ctl_member_pos(line, name);
  if (at == std::string_view::npos || at >= line.size() || line[at] != '"') return false;
  ++at;
  std::string value;
  while (at < line.size()) {
    char c = line[at++];
    if (c == '"') {
      *out = std::move(value);
      return true;
    }
    if (c == '\\') {
      if (at >= line.size()) break;
      c = line[at++];
    }
    if (value.size() < max) value += c;
  }
  return false;
}

bool ctl_member_int(std::string_view line, std::string_view name, std::int64_t* out) {
  std::size_t at = ctl_member_pos(line, name);
  if (at == std::string_view::npos) return false;
  const bool negative = at < line.size() && line[at] == '-';
  if (negative) ++at;
  if (at >= line.size() || line[at] < '0' || line[at] > '9') return false;
  // 2^63, the size of the smallest int64 and one more than the largest.
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t v = 0;
  for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
    const auto d = static_cast<std::uint64_t>(line[at] - '0');
    // Tested before multiplying, so `v` cannot overflow; once at the limit it stays there.
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  if (negative) {
    *out = v >= limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  } else {
    *out = v >= limit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
  }
  return true;
}

void LineSigner::wipe() {
  kvcore::wipe_bytes(session_key, sizeof session_key);
  send_counter = recv_counter = 0;
  on = false;
}

bool signed_line_make(LineSigner& signer, std::string_view line, std::string* out) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Only a whole object will do, because the new members go in before its last brace.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  std::string t(line.substr(0, line.size() - 1));
  // {"a":1} with send_counter 4 becomes {"a":1,"n":5,"mac":"..."}; "{}" has no member to separate.
  if (line != "{}") t += ',';
  t += "\"n\":";
  t += std::to_string(signer.send_counter + 1);
  std::uint8_t mac[32];
  if (!line_mac(signer, signer.send_tag, t, mac)) return false;
  // Counted only once the mac exists; a number used up by a failure would leave a gap that the
  // other end refuses.
  ++signer.send_counter;
  t += kMacMember;
  t += kvcore::hex_encode_str(mac, sizeof mac);
  t += "\"}";
  *out = std::move(t);
  return true;
}

bool signed_line_check(LineSigner& signer, std::string_view line, std::string* out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::size_t comma = line.rfind(kMacMember);
  // The mac must be the last member with exactly 64 digits: 8 + 64 + 2 = 74 characters up to the
  // end.
  if (comma == std::string_view::npos || line.size() - comma != kMacTail) return false;
  if (line[line.size() - 2] != '"' || line.back() != '}') return false;
  std::uint8_t given[32];
  if (!kvcore::hex_decode_into(line.substr(comma + kMacMember.size(), 64), given, sizeof given)) return false;
  const std::string_view signed_part = line.substr(0, comma);
  std::uint8_t expected[32];
  if (!line_mac(signer, signer.recv_tag, signed_part, expected)) return false;
  // Compares in constant time, so timing does not tell how many bytes matched.
  const bool same = kvcore::ct_equal(given, expected, sizeof given);
  kvcore::wipe_bytes(expected, sizeof expected);
  if (!same) return false;

  // Read only after the mac matched. The signer puts "n" last, so everything after it must be
  // digits.
  const std::size_t n_at = signed_part.rfind("\"n\":");
  if (n_at == std::string_view::npos) return false;
  const std::string_view digits = signed_part.substr(n_at + 4);
  if (digits.empty() || digits.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;  // beyond 64 bits
    n = n * 10 + d;
  }
  // Only the next number passes: after 4 that is 5, not 4 again and not 6. The first test keeps
  // the + 1 from wrapping to 0.
  if (signer.recv_counter == std::numeric_limits<std::uint64_t>::max() || n != signer.recv_counter + 1) return false;
  signer.recv_counter = n;
  std::size_t cut = n_at;
  // A line signed from "{}" has no comma before "n", so only the brace is left and the result is
  // "{}" again.
  if (cut > 0 && signed_part[cut - 1] == ',') --cut;
  std::string plain(signed_part.substr(0, cut));
  plain += '}';
  *out = std::move(plain);
  return true;
}

}  // namespace kvplugin
