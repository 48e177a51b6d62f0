// The Be Right Back slate's settings as the gaming PC sends them (and as brb-slate.json holds
// them): read by text search, written back and read again, which must give the same settings.
// Short inputs are also drawn as a small slate's headline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/output/brb_slate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kvoutput::BrbSlateSettings s = kvoutput::brb_slate_settings_parse(text);
  if (s.headline.size() > 60 || s.subline.size() > 90 || s.preset < 0 || s.preset > 4) std::abort();
  const std::string file = kvoutput::brb_slate_settings_json(s);
  if (file.size() > 4096) std::abort();
  // Texts that went through the writer once are stable: a second round changes nothing.
  const kvoutput::BrbSlateSettings again = kvoutput::brb_slate_settings_parse(file);
  if (kvoutput::brb_slate_settings_json(again) != file) std::abort();
  if (size < 300) {
    const auto frame = kvoutput::brb_slate_i420(64, 36, s, nullptr);
    if (frame.size() != 64u * 36u * 3u / 2u) std::abort();
  }
  return 0;
}
