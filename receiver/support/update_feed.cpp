/*
 * Turns the text of an update feed into a SignedFeed that can be acted on, or into a reason why
 * not. The envelope is only scanned for a few fields until the key id has led to a pinned key and
 * the signature over the decoded payload has verified; the payload is parsed as JSON after that,
 * and its members are checked one after another, the first failure giving the error text. Pins and
 * server come from environment settings that are read once per process and then reused. The
 * version helpers compare what the feed offers with what is known.
 */
#include "receiver/support/update_feed.h"

#include <cstdlib>
#include <mutex>

#include "receiver/core/ed25519.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/json.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/core/sha.h"

namespace kvsupport {
namespace {

using kvobsimport::Json;

constexpr char kMalformed[] = "malformed feed";

// Checks both directions: each key present has to be listed, then each required key has to be
// present. A key that occurs twice isn't noticed here.
bool only_members(const Json& v, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional = {}) {
  if (v.kind != Json::k_object) return false;
  for (const std::string& k : v.keys) {
    bool known = false;
    for (std::string_view r : required) known = known || k == r;
    for (std::string_view o : optional) known = known || k == o;
    if (!known) return false;
  }
  for (std::string_view r : required)
    if (!v.has(r)) return false;
  return true;
}

// Reads "a.b.c" with each part 1..9 digits; false for anything else.
bool version_read(std::string_view text, long part[3]) {
  std::size_t i = 0;
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    long v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Nine digits reach 999,999,999, which fits even a 32-bit long; ten could pass
      // 2,147,483,647.
      if (++digits > 9) return false;  // beyond what a part can hold: the text does not read
      v = v * 10 + (text[i] - '0');
      ++i;
    }
    if (digits == 0) return false;
    part[p] = v;
  }
  // Text left over fails the read, so "1.1.0 " with its trailing space is refused.
  return i == text.size();
}

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

UpdatePins update_pins_parse(std::string_view text) {
  UpdatePins pins;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // A comma at the very end leaves an empty rest and ends the loop, while an empty entry between
    // two commas has no colon and empties the table.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t colon = entry.find(':');
    // At most ten digits stand before the colon, so id can't exceed 9,999,999,999 and the sum
    // below can't overflow before the range check.
    if (colon == std::string_view::npos || colon == 0 || colon > 10) return {};
    std::int64_t id = 0;
    for (char c : entry.substr(0, colon)) {
      if (c < '0' || c > '9') return {};
      id = id * 10 + (c - '0');
    }
    if (id > 0x7fffffff) return {};
    for (const auto& p : pins)
      if (p.first == id) return {};  // one id twice: nobody can tell which key it means
    // The key text is stored as it stands; its length and digits are checked when
    // signed_feed_check picks that key.
    pins.emplace_back(id, std::string(entry.substr(colon + 1)));
  }
  return pins;
}

UpdatePins update_pins() {
  // Read at the first call and kept, so a later change of the environment has no effect until a
  // restart.
  static const UpdatePins pins = [] {
    const std::string text = setting("KORVANEL_UPDATE_PINS");
    UpdatePins p = update_pins_parse(text);
    if (!text.empty()) kvlog::out("update keys from KORVANEL_UPDATE_PINS: %zu pinned\n", p.size());
    return p;
  }();
  return pins;
}

std::string update_server() {
  static const std::string server = [] {
    std::string s = setting("KORVANEL_UPDATE_SERVER");
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (!s.empty()) kvlog::out("update server from KORVANEL_UPDATE_SERVER: %s\n", kvlog::text(s).c_str());
    return s;
  }();
  return server;
}

FeedTrust feed_trust() {
  FeedTrust t;
  t.pins = update_pins();
  const std::string server = update_server();
  // Without a server the base stays empty, and download_url_ok then refuses every URL.
  if (!server.empty()) t.download_base = server + k_download_path;
  return t;
}

// Judges the number's text and not just its value, so 5.0 and 1e3 fail although they are whole.
// out is written only on success.
bool feed_number(const Json& value, std::int64_t& out) {
  if (value.kind != Json::k_number) return false;
  const std::string& t = value.text;
  if (t.find_first_of(".eE") != std::string::npos) return false;
  if (t.size() > 1 && t[0] == '0') return false;
  std::uint64_t n = 0;
  if (!value.as_int(n) || n > static_cast<std::uint64_t>(k_feed_number_max)) return false;
  out = static_cast<std::int64_t>(n);
  return true;
}

// Limits the whole length, not each part: "1.1.9999999999" has 14 characters and passes here,
// while version_compare reads its ten-digit part as unreadable.
bool version_parse3(std::string_view text) {
  if (text.size() > 14) return false;
  std::size_t dots = 0;
  bool digit_before = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

int version_compare(std::string_view a, std::string_view b) {
  long x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
  // A failed read may have filled some parts already ("1.1" leaves 1, 1, 0), so all three are
  // reset.
  if (!version_read(a, x)) x[0] = x[1] = x[2] = 0;
  if (!version_read(b, y)) y[0] = y[1] = y[2] = 0;
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool download_url_ok(std::string_view url, std::string_view base) {
  // The 5 is one character of name plus ".exe", so a bare ".exe" is refused; it also keeps the
  // subtraction in the last line from wrapping.
  if (base.empty() || url.size() < base.size() + 5 || url.size() > 399) return false;
  if (url.substr(0, base.size()) != base) return false;
  // With no slash, percent sign or question mark allowed, the rest can't name a subfolder, an
  // escape or a query.
  for (char c : url.substr(base.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return url.substr(url.size() - 4) == ".exe";
}

SignedFeed signed_feed_check(std::string_view text, std::int64_t now, const FeedTrust& trust) {
  SignedFeed f;
  // Returns a copy of f with whatever fields were filled so far, which is why a caller must look
  // at ok first.
  auto fail = [&f](const char* why) {
    f.ok = false;
    f.error = why;
    return f;
  };
  try {
    if (text.size() > k_feed_max_bytes) return fail("feed too big");
    if (kvcore::json_scan_string_from(text, "format", 0) != "kv-signed-feed-1") return fail("not a signed feed");
    if (trust.pins.empty()) return fail("no_pins");
    const std::int64_t kid = kvcore::json_scan_int(text, "kid");
    const std::string* key_hex = nullptr;
    for (const auto& p : trust.pins)
      if (p.first == kid) key_hex = &p.second;
    if (!key_hex) return fail("signed with an unknown key");
    std::uint8_t key[32];
    // The length is checked first because key holds exactly 32 bytes.
    if (key_hex->size() != 64 || !kvcore::hex_decode_into(*key_hex, key, 32)) return fail(kMalformed);
    std::string payload, sig;
    if (!kvcore::base64_decode_loose(kvcore::json_scan_string_from(text, "payload", 0), payload) ||
        !kvcore::base64_decode_loose(kvcore::json_scan_string_from(text, "sig", 0), sig) || sig.size() != 64)
      return fail(kMalformed);
    // The signature covers the decoded bytes exactly as sent, trailing white space included. The
    // verifier gets no signature length, hence the check for 64 above.
    if (!kvcore::ed25519_verify(key, payload.data(), payload.size(), reinterpret_cast<const std::uint8_t*>(sig.data())))
      return fail("bad signature");
    f.digest = kvcore::sha256_soft_hex(payload.data(), payload.size());
    const Json doc = kvobsimport::json_parse(payload);
    if (!only_members(doc, {"product", "channel", "version", "seq", "build_unix", "expires_unix", "packages"},
                      {"notes"}))
      return fail(kMalformed);
    if (doc.member("product").as_string() != "remote-production") return fail("not a Korvanel Remote Production feed");
    if (doc.member("channel").as_string() != k_update_channel) return fail("another channel");
    if (doc.has("notes")) {
      const Json& n = doc.member("notes");
      if (n.kind != Json::k_string || n.text.size() > 240) return fail(kMalformed);
    }
    f.version = doc.member("version").as_string();
    f.notes = doc.member("notes").as_string();
    if (doc.member("version").kind != Json::k_string) return fail(kMalformed);
    if (!feed_number(doc.member("seq"), f.seq) || !feed_number(doc.member("build_unix"), f.build_unix) ||
        !feed_number(doc.member("expires_unix"), f.expires_unix))
      return fail(kMalformed);
    if (!version_parse3(f.version) || f.seq == 0 || f.build_unix == 0) return fail(kMalformed);
    // The expiry second itself is already too late: now must be smaller.
    if (!(now < f.expires_unix)) return fail("expired feed");
    const Json& packages = doc.member("packages");
    if (!only_members(packages, {"play", "live"})) return fail(kMalformed);
    const Json& live = packages.member("live");
    if (!only_members(live, {"url", "sha256", "size"}) || live.member("url").kind != Json::k_string ||
        live.member("sha256").kind != Json::k_string || !feed_number(live.member("size"), f.size))
      return fail("no package for this PC");
    f.url = live.member("url").text;
    f.sha256 = live.member("sha256").text;
    if (!download_url_ok(f.url, trust.download_base)) return fail("the package isn't in Korvanel's download folder");
    if (!kvcore::is_hex_lower(f.sha256, 64)) return fail("malformed package hash");
    if (f.size < 1 || f.size > k_package_max_bytes) return fail("malformed package size");
    f.ok = true;
    f.error.clear();
    return f;
  } catch (...) {
    return fail(kMalformed);
  }
}

SignedFeed signed_feed_check(std::string_view text, std::int64_t now) {
  return signed_feed_check(text, now, feed_trust());
}

}  // namespace kvsupport
