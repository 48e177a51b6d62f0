#include "receiver/app/receiver_main.h"

#include <cstdio>

#include "receiver/app/command_line.h"
#include "receiver/app/peek.h"
#include "receiver/app/startup_clock.h"
#include "receiver/core/files.h"
#include "receiver/core/live_role.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"

namespace kvrx {

std::vector<std::u16string> wide_args(int argc, const char* const* argv) {
  std::vector<std::u16string> out;
  for (int i = 0; i < argc; ++i) out.push_back(kvcore::wide_from_utf8(argv[i] ? argv[i] : ""));
  return out;
}

// The saved role and mix, read through the core's live-role file.
ResolveHooks live_role_hooks() {
  ResolveHooks hooks;
  hooks.load_live_role = [] {
    bool ok = true;
    const kvcore::LiveRole saved = kvcore::live_role_load(kvcore::data_dir(), &ok);
    LiveRole role;
    role.ok = ok;
    role.without_obs = saved.standalone;
    role.playback_endpoint = saved.endpoint;
    role.playback_mix = saved.mix;
    role.av_offset_ms = saved.offset_ms;
    return role;
  };
  hooks.parse_mix = [](std::u16string_view text, MixLanes& lanes) {
    kvcore::LaneGain gains[kvcore::k_mix_lanes];
    for (int i = 0; i < kvcore::k_mix_lanes; ++i) gains[i] = {lanes[i].set != 0, lanes[i].gain};
    const bool ok = kvcore::live_role_parse_mix(text, gains);
    for (int i = 0; i < kvcore::k_mix_lanes; ++i) lanes[i] = {static_cast<std::uint8_t>(gains[i].on ? 1 : 0), gains[i].gain};
    return ok;
  };
  return hooks;
}

int receiver_main(const std::vector<std::u16string>& args, bool hidden) {
  // Output is UTF-8 already; every line must reach a log captured by the plug-in at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  startup_clock_init();

  ReceiverOptions options;
  ProcessValues process;
  if (const int code = parse_command_line(args, hidden, options, process); code >= 0) return code;
  if (options.peek) return peek_feed_block(options.name, options.peek_file);
  if (const int code = resolve_options(options, live_role_hooks()); code >= 0) return code;

  kvlog::out("receiver: options read; the rest of start-up is not built into this program yet\n");
  return kExitOk;
}

}  // namespace kvrx
