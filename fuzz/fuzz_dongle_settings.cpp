// "dongle.txt" as a user may have edited it by hand: the reading of one id's lines and the lines a
// save keeps. Properties beyond "no crash": what is read stays within its bounds, and the kept text
// is made of whole lines none of which is the id's.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/dongle/dongle_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The id is the text up to its first TAB or line feed (an id is one line), so the interesting
  // lines are easy to reach.
  const std::string id = text.substr(0, std::min(text.find_first_of("\t\n"), std::size_t{24}));
  kvdongle::KvdSavedSettings s;
  kvdongle::kvd_settings_parse(text, id, s);
  if (!(std::fabs(s.offset_ms) <= 500) || (s.buffer != 1 && s.buffer != 2) || s.range < 0 || s.range > 2)
    __builtin_trap();
  const std::string kept = kvdongle::kvd_settings_kept(text, id);
  if (!kept.empty() && kept.back() != '\n') __builtin_trap();
  if (kept.size() > text.size() + 1) __builtin_trap();
  if (!id.empty() && kept.rfind(id + "\t", 0) == 0) __builtin_trap();
  return 0;
}
