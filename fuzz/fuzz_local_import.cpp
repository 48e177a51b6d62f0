// Outside text read by the local import's sending side: file settings of a collection, the
// "window" setting of a capture, a local web page's links, and a blob list.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "receiver/core/json.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/import_cache.h"
#include "receiver/obsimport/import_records.h"
#include "receiver/obsimport/setup_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kvobsimport::LocalPath local = kvobsimport::file_url_local(text);
  if (!local.local && !local.path.empty()) __builtin_trap();
  kvobsimport::path_class(text);

  kvobsimport::Json settings = kvobsimport::json_make_object();
  settings.set("window", kvobsimport::json_make_string(text));
  const std::string exe = kvobsimport::capture_targets(settings);
  if (!exe.empty() && (exe.size() < 5 || exe.size() > 51 || kvcore::ascii_lower(exe.substr(exe.size() - 4)) != ".exe"))
    __builtin_trap();

  for (const std::string& link : kvobsimport::page_links(text))
    if (link.empty() || link.find_first_of("\"'#?") != std::string::npos) __builtin_trap();

  try {
    const auto blobs = kvobsimport::blob_list_read(kvobsimport::json_parse(text));
    std::uint64_t total = 0;
    for (const auto& b : blobs) total += b.size;
    if (blobs.size() < 2 || blobs.size() > 514 || total > 2147483648ull) __builtin_trap();
    // What was accepted writes back to a list that is accepted again.
    if (kvobsimport::blob_list_read(kvobsimport::blob_list_json(blobs)).size() != blobs.size()) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
