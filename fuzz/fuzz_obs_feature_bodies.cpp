// The panel's bodies for requests to OBS and the plug-in's channel list, on any text: the track
// body (`api_track_volume`), the channel list reply (`chan_list_json`), the projector body against a
// status (`projector_picks_api`) and any status text, the LIVE Studio, My scenes and request bodies
// through their routes. Without a feed block nothing reaches OBS, so every
// route ends at its own checks or at "not ready".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/app/obs_features.h"
#include "receiver/app/obs_requests.h"
#include "receiver/app/projector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> commands;
  int status = 200;
  std::string error;
  if (kvrx::api_track_volume(text, commands, status, error))
    for (const std::string& c : commands)
      if (c.size() > 58) __builtin_trap();
  // The projector's body against a published status, and any text as the status itself.
  static const kvobsimport::Json published = kvobsimport::json_try_parse(
      R"({"avail":true,"pick":"0123456789abcdef.42","scenes":["Intro",{"name":"Game"}],"sources":["Cam"]})");
  std::string command, code;
  int refused = 200;
  if (kvrx::projector_picks_api(text, published, command, error, refused, code) && 5 + command.size() >= 64)
    __builtin_trap();
  (void)kvrx::projector_status_json(text);
  std::string out;
  (void)kvrx::chan_list_json(text, {"Game", "a\"b"}, out);
  status = 200;
  (void)kvrx::livestudio_api("POST", text, status);
  status = 200;
  (void)kvrx::channels_api("POST", text, status);
  status = 200;
  (void)kvrx::api_apply_offer("POST", text, status);
  status = 200;
  (void)kvrx::api_req(text, status);
  return 0;
}
