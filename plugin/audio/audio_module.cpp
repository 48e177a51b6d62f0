#include "plugin/audio/audio_module.h"

#include <util/platform.h>

#include "plugin/audio/audio_items.h"
#include "plugin/audio/audio_streams.h"
#include "plugin/audio/default_output_watch.h"

namespace kvaudio {
namespace {

bool command(kvplugin::CtlConn& conn, std::string_view kind, std::string_view line, kvplugin::CtlReply* reply) {
  if (kind == "audio.list") {
    reply->line = audio_list_reply();
  } else if (kind == "audio.set") {
    reply->line = audio_set(line);
  } else if (kind == "monitor.get") {
    reply->line = monitor_get();
  } else if (kind == "monitor.set") {
    reply->line = monitor_set(line);
  } else if (kind == "listen") {
    listen_start(conn);
    reply->ended = true;
  } else if (kind == "return") {
    return_audio(conn);
    reply->ended = true;
  } else {
    return false;
  }
  return true;
}

kvplugin::FeatureAnswer channels(std::string_view rest) {
  kvplugin::FeatureAnswer answer;
  answer.ok = chan_command(rest, &answer.json);
  return answer;
}

// Without a source of the plug-in's own SRT path running its housekeeping, the supervisor's pass
// lets the meters go 5 s after the last list, so they never stay on their sources until unload.
void pass() { level_meters_expire(os_gettime_ns()); }

void load() { default_output_watch_start(); }

void unload() {
  return_capture_release();
  level_meters_release();
  default_output_watch_stop();
}

constexpr kvplugin::AudioHooks kHooks{command, channels, load, pass, unload};

}  // namespace

const kvplugin::AudioHooks& audio_hooks() { return kHooks; }

}  // namespace kvaudio
