// Redaction of hostile log text. Properties beyond "no crash": the output never grows past a fixed
// multiple of the input (placeholders are short and each replaces at least one byte), and a text
// no rule could finish comes back as the one failure line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/core/text.h"
#include "receiver/support/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t bound = 64 * size + 64;
  const std::string out = kvsupport::redact_log(text);
  if (out.size() > bound && out != "(redaction failed)\n") std::abort();
  const std::string more = kvsupport::redact_log_more(text);
  if (more.size() > bound && more != "(redaction failed)\n") std::abort();
  return 0;
}
