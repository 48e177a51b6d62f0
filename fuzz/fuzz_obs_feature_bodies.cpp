// The panel's bodies for requests to OBS and the plug-in's channel list, on any text: the track
// body (`api_track_volume`), the channel list reply (`chan_list_json`), the LIVE Studio, My scenes
// and request bodies through their routes. Without a feed block nothing reaches OBS, so every
// route ends at its own checks or at "not ready".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/app/obs_features.h"
#include "receiver/app/obs_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> commands;
  int status = 200;
  std::string error;
  if (kvrx::api_track_volume(text, commands, status, error))
    for (const std::string& c : commands)
      if (c.size() > 58) __builtin_trap();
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
