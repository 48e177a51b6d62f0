// The stream destinations the gaming PC sends and this PC stores: the list reader and the key rule
// on any text, the link's sealed list on any hex, and the stored file's reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/core/hex_base64.h"
#include "receiver/link/destinations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvlink::DestList list;
  std::string message;
  if (kvlink::dest_list_parse(text, list, &message)) {
    for (const kvlink::DestEntry& e : list) (void)kvlink::server_may_hold_key(e.server, e.platform);
    (void)kvlink::dest_list_json(list, false);
  }
  (void)kvlink::server_may_hold_key(text, "twitch");

  static const std::uint8_t secret[32] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string plain;
  (void)kvlink::dest_link_open(secret, 1, kvcore::hex_encode_to(data, size), plain);
  (void)kvlink::dest_link_open(secret, 1, text, plain);

  // The file's reader on these bytes as the whole file.
  static const std::string path = [] {
    char name[] = "/tmp/kv-fuzz-destinations-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) std::fclose(fdopen(fd, "wb"));
    return std::string(name);
  }();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)kvlink::dest_file_read(path, list);
  }
  return 0;
}
