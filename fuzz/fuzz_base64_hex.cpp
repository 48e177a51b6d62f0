// The three base64 decoders and the hex decoders and checks on hostile input. Beyond "no crash":
// the strict decoder accepts only canonical text (its output encodes back to the input), respects
// its size limit, and whatever it accepts the two laxer decoders accept with the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/hex_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t limit = size > 0 ? data[0] * 8u : 0;

  std::string strict, str, loose;
  const bool strict_ok = kvcore::base64_decode(text, strict, limit);
  const bool str_ok = kvcore::base64_decode_str(text, str);
  const bool loose_ok = kvcore::base64_decode_loose(text, loose);
  if (strict_ok) {
    if (strict.size() > limit) std::abort();
    if (kvcore::base64_encode(strict.data(), strict.size()) != text) std::abort();
    if (!str_ok || str != strict || !loose_ok || loose != strict) std::abort();
  }
  if (str_ok && kvcore::base64_encode_bits(str).size() != text.size()) std::abort();

  // Encoding then decoding the raw input is the identity for every decoder.
  const std::string encoded = kvcore::base64_encode_range(std::vector<std::uint8_t>(data, data + size));
  std::string back;
  if (size > 0 && (!kvcore::base64_decode(encoded, back, size) || back != text)) std::abort();
  if (!kvcore::base64_decode_str(encoded, back) || back != text) std::abort();
  if (!kvcore::base64_decode_loose(encoded, back) || back != text) std::abort();

  std::vector<std::uint8_t> bytes(size / 2 + 1);
  if (kvcore::hex_decode_into(text, bytes.data(), size / 2)) {
    if (kvcore::hex_encode_to(bytes.data(), size / 2).size() != size) std::abort();
  }
  (void)kvcore::hex_decode(text.data(), bytes.data(), static_cast<std::uint32_t>(size / 2));
  const std::string hex = kvcore::hex_encode_str(data, size);
  std::vector<std::uint8_t> round(size + 1);
  if (!kvcore::hex_decode_into(hex, round.data(), size) || std::string_view(reinterpret_cast<char*>(round.data()), size) != text)
    std::abort();
  (void)kvcore::is_hex16(text);
  (void)kvcore::is_hex16_lower(text);
  (void)kvcore::is_uuid_text(text);
  (void)kvcore::is_stamped_id(text);
  return 0;
}
