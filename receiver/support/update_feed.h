#pragma once
// The signed update feed: one small document the update server publishes, carrying the newest
// version and the one installer this PC may fetch. Nothing in it counts before its Ed25519
// signature verified against a pinned key; the installer is described only by the signed payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvobsimport {
class Json;
}

namespace kvsupport {

inline constexpr char k_update_version[] = "1.1.0";
inline constexpr char k_update_channel[] = "beta";
inline constexpr std::size_t k_feed_max_bytes = 131072;
inline constexpr std::int64_t k_package_max_bytes = 536870912;
inline constexpr std::int64_t k_feed_number_max = 9007199254740992;  // 2^53
inline constexpr char k_feed_path[] = "/korvanel/latest-rp-beta.json";
inline constexpr char k_download_path[] = "/korvanel/download/";

// The verified feed; use it only when ok.
struct SignedFeed {
  bool ok = false;
  std::string error;
  std::string version, url, sha256, notes;
  std::string digest;  // SHA-256 of the payload bytes (64 lower-case hex): this exact feed
  std::int64_t seq = 0, size = 0, build_unix = 0, expires_unix = 0;
  void clear() { *this = SignedFeed(); }
};

using UpdatePins = std::vector<std::pair<std::int64_t, std::string>>;  // key id, 64 hex digits

// "1:<64 hex>,2:<64 hex>"; an id that repeats or an entry that does not read empties the table.
UpdatePins update_pins_parse(std::string_view text);
// The pin table of this program (the KORVANEL_UPDATE_PINS setting; empty when not set, which means
// updates are not configured).
UpdatePins update_pins();
// The update server as "https://host[:port]" (the KORVANEL_UPDATE_SERVER setting; empty when not
// set).
std::string update_server();

// What a feed is checked against: the pins and the download folder's URL (scheme, the update
// server's host and "/korvanel/download/").
struct FeedTrust {
  UpdatePins pins;
  std::string download_base;
};
FeedTrust feed_trust();

// Verifies the feed text at Unix time `now`; never throws.
SignedFeed signed_feed_check(std::string_view text, std::int64_t now, const FeedTrust& trust);
SignedFeed signed_feed_check(std::string_view text, std::int64_t now);

// A JSON number that is a plain unsigned integer of at most 2^53 without a leading zero.
bool feed_number(const kvobsimport::Json& value, std::int64_t& out);
// At most 14 characters, three decimal numbers joined by dots and nothing else.
bool version_parse3(std::string_view text);
// -1, 0 or 1 by major, minor, patch; a text that does not read (or a part above 999,999,999)
// counts as 0.0.0.
int version_compare(std::string_view a, std::string_view b);
// True when `url` is a file directly inside the download folder `base`.
bool download_url_ok(std::string_view url, std::string_view base);

}  // namespace kvsupport
