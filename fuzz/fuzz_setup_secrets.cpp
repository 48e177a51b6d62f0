// The secret tests on hostile key names and texts. Beyond "no crash": key_words gives only
// non-empty words of lower-case letters and digits, and a text that is a secret stays one with
// blanks around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/obsimport/setup_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& w : kvobsimport::key_words(text)) {
    if (w.empty()) std::abort();
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  (void)kvobsimport::is_secret_key(text);
  if (kvobsimport::is_secret_value(text) && !kvobsimport::is_secret_value(" " + std::string(text) + "\t")) std::abort();
  return 0;
}
