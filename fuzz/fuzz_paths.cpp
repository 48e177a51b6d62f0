// Outside text that becomes paths: names in setup bundles and media links from the gaming PC.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receiver/core/paths.h"
#include "receiver/core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool url = false;
  const std::string path = kvcore::file_url_path(text, &url);
  // Whatever is accepted is a clean, bounded UTF-8 path.
  if (!path.empty() && (path.size() > 1024 || !kvcore::is_valid_utf8(path))) __builtin_trap();
  kvcore::is_safe_rel_path(text);
  kvcore::is_safe_file_name(text);
  kvcore::is_safe_path(text);
  kvcore::percent_decode(text);
  const std::u16string wide = kvcore::wide_from_utf8(text);
  const std::string back = kvcore::utf8_from_wide(wide);
  if (kvcore::is_valid_utf8(text) && back != text) __builtin_trap();
  const std::size_t half = wide.size() / 2;
  kvcore::path_join(std::u16string_view(wide).substr(0, half), std::u16string_view(wide).substr(half));
  kvcore::run_command_first_token(wide);
  kvcore::clip_utf8(text, size / 2);
  try {
    kvcore::parent_folder_name(std::u16string_view(wide));
    kvcore::locale_lower(text);
  } catch (const std::system_error&) {
  }
  return 0;
}
