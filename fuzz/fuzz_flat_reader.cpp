// The flat reader, its getters, the raw scans and the cursor on hostile input. Beyond "no crash":
// an accepted object keeps every documented limit, the two reader forms agree on texts both read,
// and the cursor never moves outside its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "receiver/core/json_flat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const kvcore::FlatObject o = kvcore::flat_json_read(text);
  const kvcore::FlatTable t = kvcore::flat_json_read_table(text);
  if (o.ok) {
    if (text.size() > kvcore::k_flat_max_text || !t.ok) std::abort();
    if (o.members.size() > kvcore::k_flat_max_members) std::abort();
    if (static_cast<std::size_t>(t.count) != o.members.size()) std::abort();
    std::set<std::string> keys;
    for (const auto& m : o.members) {
      if (m.key.empty() || m.key.size() > kvcore::k_flat_max_string || m.text.size() > kvcore::k_flat_max_string)
        std::abort();
      if (!m.is_string && m.number < 0) std::abort();
      if (!keys.insert(m.key).second) std::abort();
      const kvcore::FlatMember* found = kvcore::flat_json_table_find(t, m.key);
      if (!found || found->text != m.text || found->is_string != m.is_string) std::abort();
    }
  }
  if (t.count < 0 || t.count > kvcore::FlatTable::k_capacity) std::abort();

  // Field names taken from the input itself, so the scans find something now and then.
  const std::string_view name = text.substr(0, text.size() < 3 ? text.size() : 3);
  (void)kvcore::flat_json_get(text);
  (void)kvcore::flat_json_get_string(text, name);
  std::uint8_t buf[32];
  (void)kvcore::flat_json_get_hex(text, "t", buf, size % 33);
  (void)kvcore::json_scan_int(text, name);
  (void)kvcore::json_scan_int(text, "n");
  if (kvcore::json_scan_string(text, name).size() > 511) std::abort();
  (void)kvcore::json_scan_string(text, "t");
  (void)kvcore::json_scan_string_from(text, name, size / 2);
  (void)kvcore::json_scan_string_from(text, "t", 0);

  kvcore::JsonCursor cur{text};
  int out = 0;
  for (int guard = 0; guard <= static_cast<int>(size) && cur.skip(); ++guard) {
    if (cur.pos < text.data() || cur.pos > text.data() + text.size()) std::abort();
    (void)cur.truthy(out);
  }
  if (cur.pos < text.data() || cur.pos > text.data() + text.size()) std::abort();
  return 0;
}
