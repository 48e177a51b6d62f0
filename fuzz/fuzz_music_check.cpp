// The Music check's readers on hostile text: a diagnosis as the plug-in might send it, the panel's
// POST /api/musicfix body and the plug-in's answer to the fix. Properties beyond "no crash": the
// panel's "musiccheck" text and every reply are JSON objects, and a stored fix offer only names
// the six tracks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/checks/music_fix.h"
#include "receiver/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kvchecks::MusicCheckResult r;
  kvchecks::music_check_run(r, input, 3, 4, 5);
  if (r.fix_tracks > 0x3F || (r.fix_id != 0 && r.fix_tracks == 0)) std::abort();
  r.undo_mask = 1;
  const std::string shown = kvchecks::music_fix_json(r, 3, 4);
  if (kvobsimport::json_try_parse(shown).kind != kvobsimport::Json::k_object) std::abort();
  int status = 0;
  const kvchecks::MusicCommand plugin = [&](const std::string&, std::string& answer, std::string& error, int& s) {
    answer = input;
    error = input.substr(0, 95);
    s = size % 2 ? 409 : 504;
    return size % 3 == 0;
  };
  const std::string reply = kvchecks::api_musicfix(r, "POST", input, 3, 4, status, plugin);
  if (kvobsimport::json_try_parse(reply).kind != kvobsimport::Json::k_object) std::abort();
  const std::string fix = kvchecks::api_musicfix(r, "POST", "{\"do\":\"undo\"}", 3, 4, status, plugin);
  if (kvobsimport::json_try_parse(fix).kind != kvobsimport::Json::k_object) std::abort();
  if (r.undo_mask > 0x3F) std::abort();
  return 0;
}
