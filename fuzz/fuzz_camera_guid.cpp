// The camera host's readers of text other programs wrote: a class id as the session camera list
// and the classes store give it, and the registered library path (a UTF-16 registry value).
// A class id that parses must print back as the same 36 hex-and-dash characters.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera/com/com.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kvmf::GUID g;
  if (kvmf::parse_guid(text.c_str(), &g)) {
    char printed[40];
    std::snprintf(printed, sizeof printed, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    std::string bare = text.c_str();  // parse_guid reads up to the first NUL
    if (bare.size() == 38) bare = bare.substr(1, 36);
    if (bare.size() != 36) std::abort();
    for (std::size_t i = 0; i < 36; ++i)
      if (std::toupper(static_cast<unsigned char>(bare[i])) != printed[i]) std::abort();
  }
  kvmf::parse_guid(nullptr, &g);
  std::string path;
  if (kvos::registry_ascii_text(text, &path))
    for (char c : path)
      if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) std::abort();
  return 0;
}
