// What the plug-in's own SRT source takes from outside: listen-address.txt (written by another
// program), the sound stream titles of the gaming PC's stream, the track names it sent over the
// control link, and the control file in the runtime folder. The first byte picks the split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/sources/srt_rules.h"
#include "receiver/link/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The listener binds only loopback or a home-network address, whatever the file holds.
  const std::uint32_t a = kvsources::listen_address_from_file(all);
  if (a != kvsources::kLoopback && !kvnet::is_private_addr(a) && !kvnet::is_tailnet_addr(a)) __builtin_trap();
  const std::string text = kvsources::ipv4_text(a);
  if (kvsources::listen_address_from_file(text + "\n") != a) __builtin_trap();

  const std::size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  const std::string_view title = all.substr(0, cut), sent = all.substr(cut);
  std::vector<std::string> names;
  for (int t = 1; t <= 6; ++t) {
    const std::string name = kvsources::track_name(t, title, sent);
    if (name.size() > 63) __builtin_trap();  // the receiver keeps 64-byte names
    const std::string caption = kvsources::track_caption(t, name);
    if (caption.rfind("Track " + std::to_string(t), 0) != 0) __builtin_trap();
    names.push_back(name);
  }
  (void)kvsources::track_list_hash(static_cast<int>(data[0] % 7), names);
  kvsources::TrackCheck check;
  (void)check.check(static_cast<int>(data[0] % 7), names);

  (void)kvsources::control_file_wants_report(all);
  return 0;
}
