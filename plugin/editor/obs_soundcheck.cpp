// The OBS side of the sound check: the streaming track from the profile, the capture's connection
// to OBS's audio mix and the watch on every source's routing while a clip runs.
#include <callback/calldata.h>
#include <callback/signal.h>
#include <media-io/audio-io.h>

#include "plugin/editor/editor_core.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/editor/obs_host.h"
#include "plugin/editor/soundcheck.h"
#include "plugin/core/output_config.h"

namespace kvedit_obs {
namespace {

void on_clip_audio(void* param, std::size_t mix, struct audio_data* data) {
  kvplugin::from_obs("the sound check's mix audio", [&] {
    static_cast<kvedit::SoundCheck*>(param)->audio(mix, data != nullptr, data ? data->data[0] : nullptr,
                                                   data ? data->frames : 0);
  });
}

void route_changed(void* param, calldata_t*) {
  kvplugin::from_obs("a sound route signal",
                     [&] { static_cast<kvedit::EditorCore*>(param)->route_changes.fetch_add(1); });
}

// Showing or hiding an item without a transition whose source cannot be heard on the watched track
// changes nothing the clip carries.
void route_item_visible(void* param, calldata_t* cd) {
  kvplugin::from_obs("a scene item's visibility signal", [&] {
    auto* core = static_cast<kvedit::EditorCore*>(param);
    auto* item = cd ? static_cast<obs_sceneitem_t*>(calldata_ptr(cd, "item")) : nullptr;
    if (item && !obs_sceneitem_get_transition(item, true) && !obs_sceneitem_get_transition(item, false) &&
        !route_source_counts(obs_sceneitem_get_source(item), core->watched_track.load()))
      return;
    core->route_changes.fetch_add(1);
  });
}

// OBS 29 has no global filter signals: each watched source's own are followed.
constexpr const char* kRouteSignals[] = {"audio_mixers", "audio_monitoring", "mute", "filter_add", "filter_remove"};
constexpr const char* kSceneSignals[] = {"item_add", "item_remove"};

void hook(obs_source_t* source, kvedit::EditorCore* core, bool on) {
  signal_handler_t* sh = obs_source_get_signal_handler(source);
  if (!sh || !core) return;
  auto link = [&](const char* name, signal_callback_t fn) {
    if (on) {
      signal_handler_connect(sh, name, fn, core);
    } else {
      signal_handler_disconnect(sh, name, fn, core);
    }
  };
  for (const char* name : kRouteSignals) link(name, route_changed);
  if (obs_source_is_scene(source) || obs_source_is_group(source)) {
    for (const char* name : kSceneSignals) link(name, route_changed);
    link("item_visible", route_item_visible);
  }
}

struct Collect {
  std::vector<obs_source_t*>* list;
  bool full = false;
};

bool collect(void* param, obs_source_t* source) {
  return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
    auto* c = static_cast<Collect*>(param);
    if (c->list->size() >= kRouteWatchMax) {
      c->full = true;
      return false;
    }
    if (obs_source_t* ref = obs_source_get_ref(source)) c->list->push_back(ref);
    return true;
  });
}

}  // namespace

int ObsHost::sound_track() { return kvplugin::obs_output_config(frontend_.profile_config(), true); }

bool ObsHost::sound_connect(int mix, kvedit::SoundCheck& clip) {
  sound_disconnect();
  audio_t* audio = obs_get_audio();
  if (!audio || mix < 0) return false;
  audio_convert_info conversion{};
  conversion.samples_per_sec = 48000;
  conversion.format = AUDIO_FORMAT_16BIT;
  conversion.speakers = SPEAKERS_STEREO;
  if (!audio_output_connect(audio, static_cast<std::size_t>(mix), &conversion, on_clip_audio, &clip)) return false;
  sound_clip_ = &clip;
  sound_mix_ = static_cast<std::size_t>(mix);
  return true;
}

void ObsHost::sound_disconnect() {
  if (!sound_clip_) return;
  // Returns only once OBS's audio thread is out of the callback.
  if (audio_t* audio = obs_get_audio()) audio_output_disconnect(audio, sound_mix_, on_clip_audio, sound_clip_);
  sound_clip_ = nullptr;
}

bool ObsHost::route_watch(bool on) {
  for (obs_source_t* s : watched_) {
    hook(s, core_, false);
    obs_source_release(s);
  }
  watched_.clear();
  if (!on) return true;
  Collect c{&watched_};
  obs_enum_all_sources(collect, &c);
  for (obs_source_t* s : watched_) hook(s, core_, true);
  return !c.full;
}

}  // namespace kvedit_obs
