// Received control-link lines: envelope opening for every link version, the version-4 claim of a
// login line and the first-message class.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/json_flat.h"
#include "receiver/link/link_crypto.h"
#include "receiver/link/link_versions.h"

// Nothing is compared here, so a run fails only by a crash, a sanitizer report or an escaping
// exception.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static const std::uint8_t status[32] = {1, 2, 3};
  static const std::uint8_t z[32] = {4, 5, 6};
  kvlink::LoginValues v;
  for (int version : {2, 3, 4}) {
    // Built anew for each version, so keys set for one cannot carry into the next.
    kvlink::LinkCrypto c(kvlink::receiver_side_tag(), kvlink::sender_side_tag());
    if (version == 4) {
      c.start_v4(status, z, v, kvlink::receiver_side_tag(), kvlink::sender_side_tag());
    } else {
      kvlink::session_key_v23(status, v, c.session_key);
      // Versions 2 and 3 derive the key by the same call; only this flag separates them.
      c.v3 = version == 3;
    }
    std::string out;
    kvlink::open_frame(c, line, &out);
  }
  // The table's ok flag is not tested first, so the claim reader also gets tables of rejected
  // lines.
  const kvlink::V4Claim claim = kvlink::read_v4_claim(kvcore::flat_json_read_table(line));
  (void)claim;
  (void)kvlink::first_message_class(line, true);
  return 0;
}
