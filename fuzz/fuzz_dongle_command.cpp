// A dongle.* line as the gaming PC may send it: its kind, what a dongle.set line asks for, and the
// escape of what replies quote. Properties beyond "no crash": the kind and the texts stay within
// their limits, and an escaped text holds no control byte and no unescaped quote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/dongle/dongle_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (kvdongle::kvd_command_kind(line).size() > 31) __builtin_trap();
  const kvdongle::KvdSetRequest r = kvdongle::kvd_parse_set(line);
  if (r.text.size() > 63) __builtin_trap();
  const std::string escaped = kvdongle::dongle_json_escape(line);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20) __builtin_trap();
    if (c == '\\' || c == '"') {
      // Every quote or backslash of the input comes as a pair starting with a backslash.
      if (c == '"' || i + 1 >= escaped.size()) __builtin_trap();
      ++i;
    }
  }
  const std::string reply = kvdongle::dongle_error_reply(line);
  if (reply.back() != '}') __builtin_trap();
  return 0;
}
