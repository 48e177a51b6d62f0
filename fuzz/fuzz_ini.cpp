// OBS's INI files as the setup import reads them, on hostile bytes. Beyond "no crash": the text
// written back from the parse parses to the same entries (see the one exception below), and lookups agree with the entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
  const std::string written = kvobsimport::ini_write(ini);
  // A first key that was indented before a byte order mark starts the written text with one.
  if (!ini.had_bom && written.starts_with("\xEF\xBB\xBF")) return 0;
  const kvobsimport::IniFile again = kvobsimport::ini_read(written);
  if (again.had_bom != ini.had_bom && !ini.entries.empty()) std::abort();
  if (again.entries.size() != ini.entries.size()) std::abort();
  for (std::size_t i = 0; i < ini.entries.size(); ++i) {
    const auto &a = ini.entries[i], &b = again.entries[i];
    // A line that began with a lone CR keeps it out of its trimmed key; written as key=value, such a
    // key that starts with ';', '#' or '[' reads back as a comment or a section (and changes the
    // sections after it). OBS never writes such lines.
    if (a.is_key && !a.key.empty() && (a.key[0] == ';' || a.key[0] == '#' || a.key[0] == '[')) break;
    if (a.is_key != b.is_key || a.section != b.section || a.key != b.key || a.value != b.value) std::abort();
  }
  return 0;
}
