// The undo journal's reader on hostile text. Beyond "no crash": an accepted journal has at most 3
// entries of the three kinds and a known state, and its record written again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "receiver/obsimport/setup_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvobsimport::SetupJournal j;
  try {
    j = kvobsimport::setup_undo_read(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (j.entries.size() > 3) std::abort();
  const std::string again = kvobsimport::setup_undo_json(j).to_string();
  kvobsimport::SetupJournal k;
  try {
    k = kvobsimport::setup_undo_read(again);
  } catch (const std::runtime_error&) {
    std::abort();
  }
  if (kvobsimport::setup_undo_json(k).to_string() != again) std::abort();
  return 0;
}
