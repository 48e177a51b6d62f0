// The pairing list text (it comes from a file that another program or a damaged disk may have
// written), the setup-test mark's key id list, and PC names from the other PC.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/core/text.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<kvrx::PairingRecord> records;
  if (kvlink::parse_pairing_text(text, &records)) {
    std::string again;
    for (const auto& r : records) again += kvlink::pairing_block(r, 9010, 0);
    std::vector<kvrx::PairingRecord> reread;
    if (!kvlink::parse_pairing_text(again, &reread) || reread.size() != records.size()) __builtin_trap();
  }
  std::vector<std::string> ids;
  kvlink::parse_key_id_list(text, &ids);
  const std::string name = kvlink::clean_pc_name(text);
  if (name.empty() || name.size() > 63) __builtin_trap();
  if (kvcore::is_valid_utf8(text) && !kvcore::is_valid_utf8(name)) __builtin_trap();
  return 0;
}
