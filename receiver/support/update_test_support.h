/*
 * Gives an update checker signed feeds and a world without a network. Payload writes the JSON
 * text, envelope() signs and wraps it, and feed() joins the two, by default with the first key
 * under id 1. trust() pins the public halves of the same keys, so such a feed verifies. attach()
 * ties a checker to a World, whose table answers every fetch and whose counters show what was
 * asked for.
 */
#pragma once
// Signed feeds for the update tests: two Ed25519 keys made from fixed seeds, a payload built from
// parts a case can change, and the envelope around it.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <system_error>
#include <string>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "receiver/support/update_check.h"
#include "receiver/support/update_feed.h"

namespace kvsupport::testfeed {

struct Key {
  std::uint8_t seed[32];
  std::string public_hex;
};

// The seed counts up from `fill`: key(1) uses the bytes 1 to 32 and key(77) 77 to 108, so both
// keys are the same in every run.
inline Key key(std::uint8_t fill) {
  Key k;
  for (int i = 0; i < 32; ++i) k.seed[i] = static_cast<std::uint8_t>(fill + i);
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed, 32);
  std::uint8_t pub[32];
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(p, pub, &n);
  EVP_PKEY_free(p);
  k.public_hex = kvcore::hex_encode(pub, 32);
  return k;
}

inline std::string sign(const Key& k, const std::string& message) {
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t sig[64];
  std::size_t n = 64;
  // Ed25519 takes no separate digest, so the digest argument must be null and the message is
  // signed in one call.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, p);
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(p);
  // The length is given because a signature may contain zero bytes.
  return std::string(reinterpret_cast<char*>(sig), 64);
}

inline const std::string kServer = "https://127.0.0.1:8443";
inline const std::string kBase = kServer + "/korvanel/download/";

// Payload members as JSON texts, in writing order; an empty text leaves the member out.
struct Payload {
  // The quotes belong to the values, so a case can also write a member with the wrong JSON type.
  std::string product = "\"remote-production\"", channel = "\"beta\"", version = "\"1.2.0\"", seq = "5",
              build_unix = "1000", expires_unix = "2000000000", notes = "\"Faster start.\"";
  std::string url = "\"" + kBase + "Korvanel-Setup.exe\"";
  std::string sha256 = "\"" + std::string(64, 'a') + "\"";
  std::string size = "1000";
  std::string extra;  // appended as is (",\"x\":1")
  std::string live;   // replaces the whole "live" object when set
  std::string packages;  // replaces the whole "packages" object when set; "-" leaves it out
  std::string text() const {
    std::string o = "{";
    auto add = [&o](const char* name, const std::string& v) {
      if (v.empty()) return;
      // The text starts as "{", so a size of 1 means no member yet and no comma, even when the
      // first members are left out.
      if (o.size() > 1) o += ",";
      o += std::string("\"") + name + "\":" + v;
    };
    add("product", product);
    add("channel", channel);
    add("version", version);
    add("seq", seq);
    add("build_unix", build_unix);
    add("expires_unix", expires_unix);
    add("notes", notes);
    const std::string l = live.empty() ? "{\"url\":" + url + ",\"sha256\":" + sha256 + ",\"size\":" + size + "}" : live;
    if (packages != "-") add("packages", packages.empty() ? "{\"play\":{},\"live\":" + l + "}" : packages);
    // `extra` goes in without a separator and so brings its own comma.
    return o + extra + "}";
  }
};

inline std::string envelope(const Key& k, int kid, const std::string& payload) {
  return "{\"format\":\"kv-signed-feed-1\",\"kid\":" + std::to_string(kid) + ",\"payload\":\"" +
         kvcore::base64_encode(payload.data(), payload.size()) + "\",\"sig\":\"" +
         [&] {
           // The signature covers the payload text itself, not its Base64 form or the envelope's
           // other members.
           const std::string s = sign(k, payload);
           return kvcore::base64_encode(s.data(), s.size());
         }() +
         "\"}";
}

inline FeedTrust trust(const Key& one, const Key& two) {
  FeedTrust t;
  // The ids must match the `kid` of the envelope: a feed signed with two() verifies only under id
  // 2.
  t.pins = {{1, one.public_hex}, {2, two.public_hex}};
  t.download_base = kBase;
  return t;
}

inline const Key& one() {
  // Made at the first call and then shared by the whole test program.
  static const Key k = key(1);
  return k;
}
inline const Key& two() {
  static const Key k = key(77);
  return k;
}

inline const std::string kFeedUrl = kServer + "/korvanel/latest-rp-beta.json";

// The world a checker sees: a clock, a fixed random number and a fetch answered from a table
// (a URL missing from it fails with "no connection").
struct World {
  // Earlier than the payload's default expiry of 2,000,000,000, so a default feed is still valid.
  std::int64_t now = 1'800'000'000;
  int random = 7;
  std::map<std::string, std::string> served;
  int fetches = 0;
  std::string last_error = "no connection";
  bool spawn_fails = false;
  int spawned = 0;
  std::map<std::string, int> fetched;                  // by URL
  std::function<void(const std::string& url)> on_fetch;  // before the answer
};

// The checker's functions keep references to `w`, so it must outlive their use and stay at its
// address.
inline void attach(UpdateChecker& c, World& w, const std::string& dir) {
  c.data_dir = dir;
  c.now = [&w] { return w.now; };
  c.random = [&w] { return w.random; };
  c.trust = [] { return trust(one(), two()); };
  c.get = [&w](const std::string& url, std::string* body, kvos::File* file, std::int64_t limit, kvcore::CngHash* hash,
               std::atomic<std::int64_t>* progress, std::string& error, int) {
    // Counted before the lookup, so failed fetches count too. on_fetch also runs first and can
    // still change the clock or the table for this very answer.
    ++w.fetches;
    ++w.fetched[url];
    if (w.on_fetch) w.on_fetch(url);
    const auto it = w.served.find(url);
    if (it == w.served.end()) {
      error = w.last_error;
      return false;
    }
    // A body of exactly `limit` bytes passes.
    if (static_cast<std::int64_t>(it->second.size()) > limit) {
      error = "bigger than announced";
      return false;
    }
    // Each output is optional: the caller passes null for what it doesn't want.
    if (body) *body = it->second;
    if (hash) kvcore::sha256_update_quiet(*hash, it->second.data(), it->second.size());
    if (file && !file->write_all(it->second.data(), it->second.size())) return false;
    if (progress) progress->store(static_cast<std::int64_t>(it->second.size()));
    return true;
  };
  // Starts no thread and only counts, so a test runs the worker itself when it wants to.
  c.spawn = [&w](void (*)(UpdateChecker*), UpdateChecker*) {
    // The same error that std::thread throws when the system can't start another thread.
    if (w.spawn_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++w.spawned;
  };
}

inline std::string feed(const Payload& p, const Key& k = one(), int kid = 1) {
  return envelope(k, kid, p.text());
}

}  // namespace kvsupport::testfeed
