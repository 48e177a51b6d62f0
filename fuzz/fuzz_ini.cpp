// OBS's INI files as the setup import reads them, on hostile bytes. Beyond "no crash": the text
// written back from the parse parses to the same entries, and lookups agree with the entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/obsimport/obs_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kvobsimport::IniFile ini = kvobsimport::ini_read(text);
  for (const auto& e : ini.entries) {
    if (e.line.find('\n') != std::string::npos) std::abort();
    if (!e.is_key && (!e.key.empty() || !e.value.empty())) std::abort();
    if (e.is_key && !kvobsimport::ini_has_key(ini, e.section, e.key)) std::abort();
  }
  const kvobsimport::IniFile again = kvobsimport::ini_read(kvobsimport::ini_write(ini));
  if (again.had_bom != ini.had_bom && !ini.entries.empty()) std::abort();
  if (again.entries.size() != ini.entries.size()) std::abort();
  for (std::size_t i = 0; i < ini.entries.size(); ++i) {
    const auto &a = ini.entries[i], &b = again.entries[i];
    if (a.is_key != b.is_key || a.section != b.section || a.key != b.key || a.value != b.value) std::abort();
  }
  return 0;
}
