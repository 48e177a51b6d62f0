// The receiving side of the import step protocol on message texts: one store for the whole run and
// a temporary import folder of its own. Each input line is one message. Every refusal is a runtime
// error; the position never leaves the blob list, and every staged file stays in that folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "receiver/obsimport/import_step.h"

namespace {

// The run's folder, removed when the run ends.
struct ImportFolder {
  std::string path;
  ImportFolder() {
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kv-fuzz-import-" + std::to_string(kvos::current_process_id()));
    std::filesystem::create_directories(p);
    path = std::filesystem::canonical(p).string();
  }
  ~ImportFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::string& import_folder() {
  static const ImportFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kvobsimport::ImportStore store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    try {
      kvobsimport::obs_import_step(store, "94de04ef77fb65fe", import_folder(), text.substr(start, end - start));
    } catch (const std::runtime_error&) {
    }
    if (store.next_blob > store.blobs.size()) __builtin_trap();
    if (store.next_blob < store.blobs.size() && store.next_offset >= store.blobs[store.next_blob].size &&
        store.blobs[store.next_blob].size != 0)
      __builtin_trap();
    if (!store.staging_folder.empty() && store.staging_folder.rfind(import_folder() + "/", 0) != 0) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
