// The setup import's guarded JSON parse on hostile text. Beyond "no crash": whatever it accepts is
// within its limits and is the strict parse of the same text (without a leading byte order mark),
// and the pre-scan alone never refuses a text the guarded parse accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "receiver/obsimport/setup_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kvobsimport::Json v;
  try {
    v = kvobsimport::setup_json_parse(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    kvobsimport::setup_json_prescan(text);
    if (kvobsimport::json_parse(text).to_string() != v.to_string()) std::abort();
  } catch (const std::runtime_error&) {
    std::abort();
  }
  // Written again (escapes such as \n grow to \u000a, so only while within the size limit), the value
  // reads back the same through the guarded parse.
  const std::string written = v.to_string();
  if (written.size() <= kvobsimport::k_setup_json_max_bytes &&
      kvobsimport::setup_json_parse(written).to_string() != written)
    std::abort();
  return 0;
}
