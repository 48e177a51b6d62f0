// The update feed and the update state file over arbitrary bytes. The first byte picks the input:
// 0 an envelope as fetched; 1 a payload, signed with a pinned test key and wrapped, so the payload
// rules run past the signature; 2 the state file's text. Nothing throws, an accepted feed always
// carries a valid record, and a loaded state never holds a mark outside its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/support/update_check.h"
#include "receiver/support/update_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvsupport;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const FeedTrust trust = testfeed::trust(testfeed::one(), testfeed::two());
  if (data[0] % 3 == 2) {
    UpdateChecker c;
    c.trust = [&trust] { return trust; };
    c.now = [] { return std::int64_t{1'800'000'000}; };
    update_state_scan(c, rest);
    if (c.seen_seq < 0 || c.seen_seq > k_feed_number_max || c.fails < 0 || c.fails > 4 || c.next_check < 0)
      std::abort();
    if (!c.seen_version.empty() && !version_parse3(c.seen_version)) std::abort();
    if (!c.latest_version.empty() && version_compare(c.latest_version, k_update_version) <= 0) std::abort();
    return 0;
  }
  const std::string text = data[0] % 3 == 1 ? testfeed::envelope(testfeed::one(), 1, rest) : rest;
  const SignedFeed f = signed_feed_check(text, 1'800'000'000, trust);
  if (f.ok) {
    if (!f.error.empty() || !version_parse3(f.version) || f.seq < 1 || f.size < 1 || f.size > k_package_max_bytes ||
        f.sha256.size() != 64 || f.digest.size() != 64 || !download_url_ok(f.url, trust.download_base) ||
        f.expires_unix <= 1'800'000'000)
      std::abort();
  } else if (f.error.empty()) {
    std::abort();
  }
  return 0;
}
