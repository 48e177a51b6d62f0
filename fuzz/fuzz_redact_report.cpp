// Redaction of hostile report text. Properties beyond "no crash": the output never grows past a fixed
// multiple of the input (placeholders are short and each replaces at least one byte), it is
// always UTF-8, and strict mode never leaves a line that mentions a secret word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/core/text.h"
#include "receiver/support/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t bound = 64 * size + 64;
  for (bool strict : {false, true}) {
    const std::string out = kvsupport::redact_report(text, strict);
    if (out.size() > bound || !kvcore::is_valid_utf8(out)) std::abort();
    if (strict) {
      const std::string lower = kvcore::ascii_lower(out);
      for (const char* w : {"key", "token", "password", "auth"})
        if (lower.find(w) != std::string::npos) std::abort();
    }
  }
  return 0;
}
