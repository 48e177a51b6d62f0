// The program file readers over arbitrary bytes (an installer handed over by the gaming PC): the
// headers, the version resource and the signature check never read outside the input, and a
// version comes only from a file with headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/core/authenticode.h"
#include "receiver/core/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kvcore::PeSource in = kvcore::pe_source_of(bytes);
  const bool headers = kvcore::pe_headers(in).has_value();
  if (kvcore::pe_version(in) && !headers) std::abort();
  const auto names = kvcore::pe_version_strings(in);
  if (names && !headers) std::abort();
  if (names && !names->has_translation && !names->product_name.empty()) std::abort();
  // No store to load: the chain check fails at once, everything before it runs.
  const kvcore::AuthenticodePins pins{"Korvanel", std::string(40, '0'), "/nonexistent/roots.pem"};
  const kvcore::Authenticode r = kvcore::authenticode_check(in, pins);
  if (r == kvcore::Authenticode::trusted || (r == kvcore::Authenticode::not_a_program) == headers) std::abort();
  return 0;
}
