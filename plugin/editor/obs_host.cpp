/*
 * Connects the editor to a running OBS: it copies the scene collection into plain records, applies
 * single changes, writes checkpoints, judges whether anything is on air, and sets mute, volume,
 * scene and virtual camera. ObsHost reads its state from core_, whose closing, loaded and
 * collection_changing flags decide whether the collection may be read or switched. The signal
 * callbacks do no work of their own beyond telling the core that something changed. Scenes and
 * sources are matched by uuid, and references obtained from OBS have to be released on the early
 * returns too.
 */
#include "plugin/editor/obs_host.h"

#include <callback/calldata.h>
#include <callback/proc.h>
#include <callback/signal.h>
#include <obs-frontend-api.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "plugin/core/plugin_log.h"
#include "plugin/editor/change.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/edit_media.h"
#include "plugin/editor/editor_core.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/secrets.h"

namespace kvedit_obs {
namespace {

using kvedit::OnAirState;

// The host's event numbers are OBS's.
static_assert(kvedit::fe::exit == OBS_FRONTEND_EVENT_EXIT);
static_assert(kvedit::fe::finished_loading == OBS_FRONTEND_EVENT_FINISHED_LOADING);
static_assert(kvedit::fe::recording_started == OBS_FRONTEND_EVENT_RECORDING_STARTED);
static_assert(kvedit::fe::vcam_stopped == OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED);
static_assert(kvedit::fe::scripting_shutdown == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN);
static_assert(kvedit::fe::collection_renamed == OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED);

// How long a requested start of a recording, the replay buffer or the virtual camera may go
// without becoming active.
constexpr std::uint64_t kStuckStartMs = 5000;

std::string text_of(const char* s) { return s ? s : ""; }

// OBS keeps colours as alpha, blue, green, red from the high byte down; swapping gives red first
// and alpha last, so 0xFF332211 becomes 0x112233FF.
std::uint32_t swap_bytes(std::uint32_t v) { return __builtin_bswap32(v); }

struct ItemWalk {
  kvedit::SceneRec* scene;
};

// Returning true keeps OBS enumerating, so a removed item is skipped without ending the list. A
// group is recorded as one item with is_group set; its members are not walked here. The item's
// source is borrowed and must not be released.
bool item_cb(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
    auto& walk = *static_cast<ItemWalk*>(param);
    obs_source_t* source = obs_sceneitem_get_source(item);
    if (!source || obs_source_removed(source)) return true;
    kvedit::ItemRec r;
    r.id = obs_sceneitem_get_id(item);
    r.source = kvcompat::source_uuid(source);
    r.is_group = obs_sceneitem_is_group(item);
    r.visible = obs_sceneitem_visible(item);
    r.locked = obs_sceneitem_locked(item);
    kvcompat::TransformInfo t;
    kvcompat::sceneitem_get_info2(item, &t);
    r.pos_x = t.info.pos.x;
    r.pos_y = t.info.pos.y;
    r.scale_x = t.info.scale.x;
    r.scale_y = t.info.scale.y;
    r.rot = t.info.rot;
    r.align = t.info.alignment;
    r.bounds_type = static_cast<std::uint32_t>(t.info.bounds_type);
    r.bounds_w = t.info.bounds.x;
    r.bounds_h = t.info.bounds.y;
    obs_sceneitem_crop crop = {};
    obs_sceneitem_get_crop(item, &crop);
    r.crop_l = crop.left;
    r.crop_t = crop.top;
    r.crop_r = crop.right;
    r.crop_b = crop.bottom;
    walk.scene->items.push_back(std::move(r));
    return true;
  });
}

bool source_cb(void* param, obs_source_t* source) {
  return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
    auto& out = *static_cast<kvedit::CollectionView*>(param);
    if (obs_source_removed(source)) return true;
    kvedit::SourceRec r;
    if (read_source_rec(source, r) && !r.uuid.empty()) out.sources.push_back(std::move(r));
    return true;
  });
}

// The projector's own report: -1 unreadable, 0 off, 1 showing.
int projector_state(kvplugin::OnAirGuard* guard) {
  // Without a handler, or when nobody answers the call, there is no projector and the result is 0.
  // A reply that cannot be parsed gives -1, and on_air_state tests for non-zero, so an unreadable
  // projector counts as showing.
  proc_handler_t* ph = obs_get_proc_handler();
  if (!ph) return 0;
  calldata_t cd = {};
  int p = 0;
  if (proc_handler_call(ph, "korvanel_projector_status", &cd)) {
    const char* json = calldata_string(&cd, "json");
    obs_data_t* data = json && *json ? obs_data_create_from_json(json) : nullptr;
    std::optional<kvplugin::ProjectorStatus> status;
    if (!data) {
      p = -1;
    } else if (!obs_data_has_user_value(data, "window_title")) {
      // A parsed reply without "window_title" means off; one that has it but lacks "active" is
      // treated as unreadable.
      p = 0;
    } else if (!obs_data_has_user_value(data, "active")) {
      p = -1;
    } else {
      p = obs_data_get_bool(data, "active") ? 1 : 0;
    }
    if (data) {
      kvplugin::ProjectorStatus s;
      s.active = obs_data_get_bool(data, "active");
      s.request_done = obs_data_get_int(data, "request_done");
      status = s;
    }
    // A request still pending turns off into showing, so a projector about to open already counts.
    // The guard gets an empty status when the reply could not be parsed.
    if (guard && guard->request_pending(status) && p == 0) p = 1;
    obs_data_release(data);
  }
  // The JSON text belongs to this call data, so it is freed only after the parse.
  calldata_free(&cd);
  return p;
}

// Whether a change of this source (the signal's "source") may change what a sound check on
// `track` hears.
bool audible_change(calldata_t* cd, int track) {
  // A signal without call data or without a source becomes a null source, which counts as audible.
  return route_source_counts(cd ? static_cast<obs_source_t*>(calldata_ptr(cd, "source")) : nullptr, track);
}

// What OBS holds as the data pointer of a connected signal. Disconnecting looks for the same
// function and the same address, so a slot must not move or be freed while it is connected.
struct SignalSlot {
  kvedit::EditorCore* core = nullptr;
  int number = 0;
};
// The position here is the number the core receives, from 0 for source_create to 4 for
// source_update; the scene signals continue at 5.
constexpr const char* kGlobalSignals[] = {"source_create", "source_destroy", "source_remove", "source_rename",
                                          "source_update"};
SignalSlot global_slots[5];

void on_collection_signal(void* data, calldata_t* cd) {
  kvplugin::from_obs("a scene collection signal", [&] {
    auto* slot = static_cast<SignalSlot*>(data);
    // Only a source_update (4) is examined for audibility; the other signals are passed on with
    // false.
    const bool audible = slot->number == 4 && audible_change(cd, slot->core->watched_track.load());
    slot->core->signal(slot->number, audible);
  });
}

// OBS can raise signals on other threads, so this touches nothing but an atomic counter.
void on_route_signal(void* data, calldata_t*) {
  kvplugin::from_obs("a sound route signal",
                     [&] { static_cast<kvedit::EditorCore*>(data)->route_changes.fetch_add(1); });
}

void on_audio_activity(void* data, calldata_t* cd) {
  kvplugin::from_obs("a source's sound activity signal", [&] {
    auto* core = static_cast<kvedit::EditorCore*>(data);
    obs_source_t* source = cd ? static_cast<obs_source_t*>(calldata_ptr(cd, "source")) : nullptr;
    // A plain input that the watched track does not hear is left out: a microphone sent to track 2
    // alone, and not monitored, adds nothing while track 1 is watched.
    if (source && obs_source_get_type(source) == OBS_SOURCE_TYPE_INPUT &&
        !(obs_source_get_output_flags(source) & OBS_SOURCE_COMPOSITE) &&
        !audible_change(cd, core->watched_track.load()))
      return;
    core->route_changes.fetch_add(1);
  });
}

// The routing signals OBS 29 has globally (the filter signals exist only per source there).
constexpr const char* kRouteSignals[] = {"channel_change", "source_transition_start"};
constexpr const char* kAudioSignals[] = {"source_audio_activate", "source_audio_deactivate"};

}  // namespace

// Doubtful cases answer true: no source, scenes and transitions, composites, and monitored inputs.
// False is left for an input without sound or one whose mixer mask misses the track. For track 3
// the tested bit is 1 << 2 = 4, so a mask of 3 (tracks 1 and 2) gives false.
bool route_source_counts(obs_source_t* source, int track) {
  if (!source) return true;
  if (obs_source_get_type(source) != OBS_SOURCE_TYPE_INPUT) return true;
  const std::uint32_t flags = obs_source_get_output_flags(source);
  if (flags & OBS_SOURCE_COMPOSITE) return true;
  if (!(flags & OBS_SOURCE_AUDIO)) return false;
  // This also keeps the shift below valid, since track 0 would shift by -1.
  if (track < 1 || track > 6) return true;
  if (obs_source_get_monitoring_type(source) != OBS_MONITORING_TYPE_NONE) return true;
  return (obs_source_get_audio_mixers(source) & (1u << (track - 1))) != 0;
}

void hook_global_signals(kvedit::EditorCore& core, bool on) {
  // Asking for the present state does nothing. The flag is set only at the end, so a call that
  // finds no signal handler can be repeated later.
  if (core.signals_connected == on) return;
  signal_handler_t* sh = obs_get_signal_handler();
  if (!sh) return;
  for (int i = 0; i < 5; ++i) {
    // The slots exist once per process and so serve one core at a time; connect and disconnect
    // have to use the same element for the same signal.
    global_slots[i] = SignalSlot{&core, i};
    if (on) {
      signal_handler_connect(sh, kGlobalSignals[i], on_collection_signal, &global_slots[i]);
    } else {
      signal_handler_disconnect(sh, kGlobalSignals[i], on_collection_signal, &global_slots[i]);
    }
  }
  for (const char* name : kRouteSignals) {
    if (on) {
      signal_handler_connect(sh, name, on_route_signal, &core);
    } else {
      signal_handler_disconnect(sh, name, on_route_signal, &core);
    }
  }
  for (const char* name : kAudioSignals) {
    if (on) {
      signal_handler_connect(sh, name, on_audio_activity, &core);
    } else {
      signal_handler_disconnect(sh, name, on_audio_activity, &core);
    }
  }
  core.signals_connected = on;
}

// False means a null source. True promises identity, name and size, while the remaining fields are
// filled for text, colour, browser and image sources if their settings can be read.
bool read_source_rec(obs_source_t* source, kvedit::SourceRec& r) {
  if (!source) return false;
  r = kvedit::SourceRec{};
  r.uuid = kvcompat::source_uuid(source);
  r.name = text_of(obs_source_get_name(source));
  r.id = text_of(obs_source_get_id(source));
  r.width = obs_source_get_width(source);
  r.height = obs_source_get_height(source);
  const kvedit::SourceKind kind = kvedit::source_kind_of(r.id);
  if (kind != kvedit::SourceKind::text && kind != kvedit::SourceKind::color && kind != kvedit::SourceKind::browser &&
      kind != kvedit::SourceKind::image)
    return true;
  obs_data_t* s = obs_source_get_settings(source);
  if (!s) return true;
  switch (kind) {
    case kvedit::SourceKind::text: {
      r.text = text_of(obs_data_get_string(s, "text"));
      obs_data_t* font = obs_data_get_obj(s, "font");
      r.font_size = font ? obs_data_get_int(font, "size") : 0;
      obs_data_release(font);
      std::uint32_t abgr = 0;
      // The FreeType text source carries its alpha inside "color1"; the other text kinds keep a
      // separate opacity in percent.
      if (r.id.rfind("text_ft2", 0) == 0) {
        abgr = static_cast<std::uint32_t>(obs_data_get_int(s, "color1"));
      } else {
        long long opacity = obs_data_get_int(s, "opacity");
        opacity = opacity < 0 ? 0 : (opacity > 100 ? 100 : opacity);
        // Percent becomes a byte with the fraction cut off: 50 * 255 / 100 is 127. Masking the
        // colour to 24 bits keeps stray high bits out of the alpha.
        const auto alpha = static_cast<std::uint32_t>(opacity * 255 / 100);
        abgr = (alpha << 24) | (static_cast<std::uint32_t>(obs_data_get_int(s, "color")) & 0xFFFFFFu);
      }
      r.color = swap_bytes(abgr);
      break;
    }
    case kvedit::SourceKind::color:
      r.color = swap_bytes(static_cast<std::uint32_t>(obs_data_get_int(s, "color")));
      r.set_w = obs_data_get_int(s, "width");
      r.set_h = obs_data_get_int(s, "height");
      break;
    case kvedit::SourceKind::browser: {
      r.set_w = obs_data_get_int(s, "width");
      r.set_h = obs_data_get_int(s, "height");
      const char* url = obs_data_get_string(s, "url");
      const char* local = obs_data_get_string(s, "local_file");
      // Only whether a page is set is recorded, not its address: either a non-empty url, or a
      // non-empty local file with the local switch on.
      r.link_set = (url && *url) || (obs_data_get_bool(s, "is_local_file") && local && *local);
      break;
    }
    // The test before the switch lets only images get this far.
    default:
      r.file = text_of(obs_data_get_string(s, "file"));
      break;
  }
  obs_data_release(s);
  return true;
}

// False means there is no usable view, and out may then be partly filled. While the collection is
// changing nothing is read, because scenes and sources are being replaced.
bool ObsHost::snapshot(kvedit::CollectionView& out) {
  if (!core_ || core_->closing.load() || !core_->loaded.load() || core_->collection_changing) return false;
  const std::string collection = frontend_.current_scene_collection();
  if (collection.empty()) return false;
  out = kvedit::CollectionView{};
  out.collection = collection;
  out.host_id = core_->host_id();
  out.change_count = core_->collection_epoch;
  obs_video_info ovi = {};
  if (!obs_get_video_info(&ovi)) return false;
  out.base_w = ovi.base_width;
  out.base_h = ovi.base_height;
  out.out_w = ovi.output_width;
  out.out_h = ovi.output_height;
  // Rounds to the nearest whole rate: 30000 / 1001 is 29.97 and becomes 30. A zero denominator
  // leaves fps at its default.
  if (ovi.fps_den != 0)
    out.fps = static_cast<std::int64_t>(static_cast<double>(ovi.fps_num) / ovi.fps_den + 0.5);
  out.studio = frontend_.preview_program_mode_active();
  if (obs_source_t* program = frontend_.current_scene()) {
    out.program_scene = kvcompat::source_uuid(program);
    obs_source_release(program);
  }
  for (obs_source_t* source : frontend_.scenes()) {
    obs_scene_t* scene = obs_scene_from_source(source);
    if (scene && !obs_source_removed(source)) {
      kvedit::SceneRec rec;
      rec.uuid = kvcompat::source_uuid(source);
      rec.name = text_of(obs_source_get_name(source));
      ItemWalk walk{&rec};
      obs_scene_enum_items(scene, item_cb, &walk);
      out.scenes.push_back(std::move(rec));
    }
    // The list hands over a reference for each scene, so it is released for skipped scenes as
    // well.
    obs_source_release(source);
  }
  obs_enum_sources(source_cb, &out);
  return true;
}

// The caller owns the returned reference. A removed source can still be found while something
// holds on to it, so it is tested and reported as absent.
obs_source_t* live_source(const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  obs_source_t* source = kvcompat::source_by_uuid(uuid.c_str());
  if (source && obs_source_removed(source)) {
    obs_source_release(source);
    return nullptr;
  }
  return source;
}

namespace {

bool count_scene_item(obs_scene_t*, obs_sceneitem_t*, void* param) {
  return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
    ++*static_cast<int*>(param);
    return true;
  });
}

int count_items(obs_scene_t* scene) {
  int n = 0;
  obs_scene_enum_items(scene, count_scene_item, &n);
  return n;
}

int set_browser_url(const kvedit::Change& change) {
  obs_source_t* source = live_source(change.source);
  if (!source) return kvedit::kChangeGone;
  const char* id = obs_source_get_id(source);
  int code = kvedit::kChangeNotDone;
  if (id && std::strcmp(id, "browser_source") == 0) {
    // OBS merges these settings into the existing ones, so size and other options stay as they
    // are. The local file switch must go off too, or the source would keep showing its file
    // instead of the url.
    obs_data_t* settings = obs_data_create();
    obs_data_set_bool(settings, "is_local_file", false);
    obs_data_set_string(settings, "url", change.url.c_str());
    obs_source_update(source, settings);
    obs_data_release(settings);
    code = kvedit::kChangeDone;
  }
  obs_source_release(source);
  return code;
}

// A null scene and an unknown item id both answer kChangeGone. The item found is borrowed from the
// scene, which the caller keeps referenced until this returns.
int change_item(obs_scene_t* scene, const kvedit::Change& change) {
  obs_sceneitem_t* item = scene ? obs_scene_find_sceneitem_by_id(scene, change.item) : nullptr;
  if (!item) return kvedit::kChangeGone;
  switch (change.type) {
    case kvedit::ChangeType::set_visible: obs_sceneitem_set_visible(item, change.value); return kvedit::kChangeDone;
    case kvedit::ChangeType::set_order: {
      // Positions count from 0 at the bottom. With four items the top is 3, so a wanted 9 becomes
      // 3 and -2 becomes 0; clamping in 64 bits comes before the cast to int.
      const std::int64_t top = count_items(scene) - 1;
      const std::int64_t to = std::min<std::int64_t>(std::max<std::int64_t>(change.position, 0), top);
      obs_sceneitem_set_order_position(item, static_cast<int>(to));
      return kvedit::kChangeDone;
    }
    case kvedit::ChangeType::set_position: {
      vec2 pos;
      vec2_set(&pos, static_cast<float>(change.transform.pos_x), static_cast<float>(change.transform.pos_y));
      obs_sceneitem_set_pos(item, &pos);
      return kvedit::kChangeDone;
    }
    default: return kvedit::kChangeNotDone;
  }
}

}  // namespace

// The scene is optional because a browser url needs none; an item change without one ends as
// kChangeGone. If a scene is named but is not live, the whole change is refused, whatever its
// type.
int ObsHost::apply_change(const kvedit::Change& change) {
  obs_source_t* scene_source = nullptr;
  obs_scene_t* scene = nullptr;
  if (!change.scene.empty()) {
    scene_source = kvcompat::source_by_uuid(change.scene.c_str());
    // Only a live scene is changed: a group is edited through its own scene item, never as one.
    if (!scene_source || obs_source_removed(scene_source) || !obs_source_is_scene(scene_source) ||
        obs_source_is_group(scene_source)) {
      if (scene_source) obs_source_release(scene_source);
      return kvedit::kChangeGone;
    }
    scene = obs_scene_from_source(scene_source);
  }
  int code = kvedit::kChangeNotDone;
  switch (change.type) {
    case kvedit::ChangeType::set_browser_url: code = set_browser_url(change); break;
    case kvedit::ChangeType::set_visible:
    case kvedit::ChangeType::set_order:
    case kvedit::ChangeType::set_position: code = change_item(scene, change); break;
    default: break;
  }
  if (scene_source) obs_source_release(scene_source);
  return code;
}

// Returns true only for idle. The tests run in a fixed order and the first match is reported, so a
// stream hides a recording that runs beside it.
bool ObsHost::on_air_state(OnAirState& out) {
  if (!core_ || core_->closing.load() || !core_->loaded.load() || core_->collection_changing) {
    out = OnAirState::obs_closed;
    return false;
  }
  const std::uint64_t now = now_ms();
  // Asked at 10000 ms and still not active at 15000 ms counts as stuck. A starting flag without a
  // recorded time is never treated as stuck.
  const bool record_stuck = core_->record_starting && core_->record_asked_ms != 0 &&
                            now - core_->record_asked_ms >= kStuckStartMs && !frontend_.recording_active();
  const bool replay_stuck = core_->replay_starting && core_->replay_asked_ms != 0 &&
                            now - core_->replay_asked_ms >= kStuckStartMs && !frontend_.replay_buffer_active();
  if (record_stuck || replay_stuck) {
    // The guard's view is refreshed before it is trusted: the starting flags are cleared only if
    // no output is left in it, otherwise the state stays at starting.
    refresh_outputs();
    if (!guard_ || guard_->outputs_state() == 0) {
      if (record_stuck) core_->record_starting = false;
      if (replay_stuck) core_->replay_starting = false;
    }
  }
  out = OnAirState::idle;
  // These flags come before the active checks because OBS does not yet report an output as active
  // while it starts.
  if (core_->stream_starting || core_->record_starting || core_->replay_starting) {
    out = OnAirState::starting;
  } else if (frontend_.streaming_active()) {
    out = OnAirState::live;
  } else if (frontend_.recording_active()) {
    out = OnAirState::recording;
  } else if (frontend_.replay_buffer_active()) {
    out = OnAirState::replay;
  } else if (frontend_.virtualcam_active()) {
    // A requested camera counts as starting for less than five seconds; after that the remaining
    // tests decide, and vcam_start_failed reports the failure.
    out = OnAirState::vcam;
  } else if (core_->vcam_asked_ms != 0 && now - core_->vcam_asked_ms < kStuckStartMs) {
    out = OnAirState::starting;
  } else if (projector_state(guard_) != 0) {
    out = OnAirState::projector;
  } else if (guard_ && guard_->outputs_state() != 0) {
    out = OnAirState::other_output;
  }
  return out == OnAirState::idle;
}

// The buffer is filled either way. False tells the caller that the bytes came from the
// clock-seeded generator below and can be predicted.
bool ObsHost::host_random_bytes(void* buffer, std::size_t length) {
  if (kvcore::random_bytes(buffer, length)) return true;
  // Only names (the run's host id, checkpoint suffixes) may come from here, never a credential.
  std::uint64_t x = clock_.mono_ns() ^ reinterpret_cast<std::uintptr_t>(buffer) ^ 0x9e3779b97f4a7c15ull;
  auto* out = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<unsigned char>(x >> 24);
  }
  return false;
}

namespace {

constexpr int kOutputChannels = 6;
// Index 0 belongs to output channel 1, so AuxAudioDevice1 at index 2 is channel 3. Channel 0
// carries the program and has no key here.
constexpr const char* kDeviceKeys[kOutputChannels] = {"DesktopAudioDevice1", "DesktopAudioDevice2", "AuxAudioDevice1",
                                                      "AuxAudioDevice2",     "AuxAudioDevice3",     "AuxAudioDevice4"};

bool is_channel_source(obs_source_t* source) {
  for (std::uint32_t ch = 1; ch <= kOutputChannels; ++ch) {
    obs_source_t* s = obs_get_output_source(ch);
    // The reference can be dropped before the comparison because only the address is compared.
    obs_source_release(s);
    if (s && s == source) return true;
  }
  return false;
}

// Channel devices are saved under their own keys and groups in their own array, so both are kept
// out of the plain list.
bool plain_source_filter(void*, obs_source_t* source) {
  return !obs_source_is_group(source) && !is_channel_source(source);
}
bool group_filter(void*, obs_source_t* source) { return obs_source_is_group(source); }

// OBS 29 saves no source uuid and no item source uuid: the saved arrays get the plug-in's own,
// looked up from the live objects, so the shape test and a later restore compare real identities.
void add_uuids(obs_data_array_t* array) {
  const std::size_t n = obs_data_array_count(array);
  for (std::size_t i = 0; i < n; ++i) {
    obs_data_t* element = obs_data_array_item(array, i);
    // The saved element is tied to its live source by name, the one identity it is sure to carry.
    // If no source has that name, the element stays unchanged.
    obs_source_t* source = obs_get_source_by_name(obs_data_get_string(element, "name"));
    if (source && !obs_data_has_user_value(element, "uuid"))
      obs_data_set_string(element, "uuid", kvcompat::source_uuid(source).c_str());
    obs_scene_t* scene = source ? obs_scene_from_source(source) : nullptr;
    // A group also has an item list, but OBS returns it only through the group call; the scene
    // call gives null for a group.
    if (!scene && source) scene = obs_group_from_source(source);
    obs_data_t* settings = scene ? obs_data_get_obj(element, "settings") : nullptr;
    obs_data_array_t* items = settings ? obs_data_get_array(settings, "items") : nullptr;
    const std::size_t count = items ? obs_data_array_count(items) : 0;
    for (std::size_t k = 0; k < count; ++k) {
      obs_data_t* item = obs_data_array_item(items, k);
      if (!obs_data_has_user_value(item, "source_uuid")) {
        // The saved item id finds the live item in the same scene. Item and source are borrowed
        // here, unlike the saved data objects, which are released below.
        obs_sceneitem_t* live = obs_scene_find_sceneitem_by_id(scene, obs_data_get_int(item, "id"));
        obs_source_t* item_source = live ? obs_sceneitem_get_source(live) : nullptr;
        if (item_source) obs_data_set_string(item, "source_uuid", kvcompat::source_uuid(item_source).c_str());
      }
      obs_data_release(item);
    }
    obs_data_array_release(items);
    obs_data_release(settings);
    obs_source_release(source);
    obs_data_release(element);
  }
}

}  // namespace

// Collects identities from a saved array: scenes with their ordered pairs of item id and source
// uuid, and everything else, groups included, as a bare uuid. Both arrays of a checkpoint are
// added into one shape.
void add_to_shape(obs_data_array_t* array, kvedit::CollectionShape& shape) {
  const std::size_t n = obs_data_array_count(array);
  for (std::size_t i = 0; i < n; ++i) {
    obs_data_t* element = obs_data_array_item(array, i);
    const std::string id = text_of(obs_data_get_string(element, "id"));
    const std::string uuid = text_of(obs_data_get_string(element, "uuid"));
    if (id == "scene") {
      // Indexing creates the entry, so a scene without items is still part of the shape.
      auto& list = shape.scenes[uuid];
      obs_data_t* settings = obs_data_get_obj(element, "settings");
      obs_data_array_t* items = settings ? obs_data_get_array(settings, "items") : nullptr;
      const std::size_t count = items ? obs_data_array_count(items) : 0;
      for (std::size_t k = 0; k < count; ++k) {
        obs_data_t* item = obs_data_array_item(items, k);
        list.emplace_back(obs_data_get_int(item, "id"), text_of(obs_data_get_string(item, "source_uuid")));
        obs_data_release(item);
      }
      obs_data_array_release(items);
      obs_data_release(settings);
    } else if (!uuid.empty()) {
      shape.sources.insert(uuid);
    }
    obs_data_release(element);
  }
}

// Builds a collection file from the live objects, checks it against a snapshot, and only then
// writes it. out_name is already set when a later step fails, so it names a real checkpoint only
// if the result is true.
bool ObsHost::save_checkpoint(std::string& out_name) {
  out_name.clear();
  kvedit::CollectionView view;
  if (!snapshot(view)) return false;
  unsigned char random4[4];
  host_random_bytes(random4, sizeof random4);  // a name's suffix may come from the fallback
  out_name = kvedit::checkpoint_name_make(wall_clock(), random4);
  if (out_name.empty()) return false;

  obs_data_array_t* sources = obs_save_sources_filtered(plain_source_filter, nullptr);
  obs_data_array_t* groups = obs_save_sources_filtered(group_filter, nullptr);
  if (sources) add_uuids(sources);
  if (groups) add_uuids(groups);
  obs_data_t* data = obs_data_create();
  obs_data_set_string(data, "name", view.collection.c_str());
  obs_data_array_t* order = obs_data_array_create();
  for (const kvedit::SceneRec& scene : view.scenes) {
    obs_data_t* entry = obs_data_create();
    obs_data_set_string(entry, "name", scene.name.c_str());
    obs_data_array_push_back(order, entry);
    obs_data_release(entry);
  }
  obs_data_set_array(data, "scene_order", order);
  obs_data_array_release(order);
  // One scene is stored under both keys: the one the frontend gives as current, not a separate
  // studio preview.
  if (obs_source_t* current = frontend_.current_scene()) {
    obs_data_set_string(data, "current_scene", obs_source_get_name(current));
    obs_data_set_string(data, "current_program_scene", obs_source_get_name(current));
    obs_source_release(current);
  }
  obs_data_set_array(data, "sources", sources);
  obs_data_set_array(data, "groups", groups);
  // The shape is read back from what was saved, so an element that OBS left out shows up as a
  // mismatch with the live view and stops the write.
  kvedit::CollectionShape saved;
  if (sources) add_to_shape(sources, saved);
  if (groups) add_to_shape(groups, saved);
  for (int ch = 0; ch < kOutputChannels; ++ch) {
    obs_source_t* device = obs_get_output_source(static_cast<std::uint32_t>(ch + 1));
    if (!device) continue;
    obs_data_t* saved_device = obs_save_source(device);
    const std::string uuid = kvcompat::source_uuid(device);
    obs_source_release(device);
    if (!saved_device) continue;
    if (!obs_data_has_user_value(saved_device, "uuid")) obs_data_set_string(saved_device, "uuid", uuid.c_str());
    // The filter kept the devices out of the sources array, but the live view lists them, so they
    // are added to the shape here.
    saved.sources.insert(text_of(obs_data_get_string(saved_device, "uuid")));
    obs_data_set_obj(data, kDeviceKeys[ch], saved_device);
    obs_data_release(saved_device);
  }
  std::string mismatch;
  const bool covered = kvedit::shape_covers(saved, kvedit::live_shape(view), mismatch);
  const char* json = obs_data_get_json(data);
  // The JSON text belongs to data, so it is copied before data is released.
  const std::string text = json ? json : "";
  obs_data_release(data);
  obs_data_array_release(sources);
  obs_data_array_release(groups);
  if (!covered || text.empty()) {
    log("edit ck shape mismatch: " + mismatch);
    return false;
  }
  const kvedit::CheckpointWrite written =
      kvedit::checkpoint_write(checkpoint_folder_, out_name, text, wall_clock(), view);
  if (written != kvedit::CheckpointWrite::ok) {
    log(kvedit::checkpoint_write_log(written));
    return false;
  }
  // This copy is an extra: if it fails, the log says so and the checkpoint still counts.
  const bool copied = copy_last_saved_collection(view.collection, out_name);
  log("edit ck ok scenes=" + std::to_string(view.scenes.size()) + " sources=" + std::to_string(view.sources.size()) +
      " last_saved_copy=" + (copied ? "yes" : "no"));
  // Old checkpoints are thinned out only after a successful write, so a failed save costs none of
  // them.
  kvedit::checkpoint_prune(checkpoint_folder_, wall_clock());
  return true;
}

bool ObsHost::copy_last_saved_collection(const std::string& collection, const std::string& name) {
  const std::string profile = frontend_.current_profile_path();
  if (profile.empty()) return false;
  // Two levels up from the profile's own folder is the folder that also holds the scene
  // collections.
  const std::string folder = profile + "/../../scenes";
  for (const kvcore::FileEntry& entry : kvcore::list_files(folder, "*.json")) {
    const std::string path = kvcore::path_join(folder, entry.name);
    if (path.size() > 2048) continue;
    obs_data_t* file = obs_data_create_from_json_file(path.c_str());
    // The match is on the name stored inside the file, because the file name can differ from the
    // collection's name.
    const bool same = file && text_of(obs_data_get_string(file, "name")) == collection;
    obs_data_release(file);
    if (!same) continue;
    try {
      // Never over an existing file: the copy is made new or not at all.
      if (kvcore::copy_file_handles(path, path + kvedit::kLastSavedInfix + name, entry.size)) return true;
    } catch (const std::exception&) {
      // a path the setup check refuses: the next file
    }
  }
  return false;
}

void ObsHost::checkpoint_set_changes(const std::string& name, std::uint64_t count) {
  kvedit::checkpoint_set_changes(checkpoint_folder_, name, count);
}

// --- a session's scene signals ---

namespace {
constexpr const char* kSceneSignals[] = {"item_add",     "item_remove", "reorder",       "refresh",
                                         "item_visible", "item_locked", "item_transform"};
constexpr int kFirstSceneSignal = 5;  // the editor's numbers of these signals start here
// Has to equal the length of kSceneSignals: it sizes each scene's slots and bounds the connect and
// disconnect loops.
constexpr int kSceneSignalCount = 7;
}  // namespace

// Kept behind a unique_ptr, so a growing hooked_ moves the pointers and not the slots whose
// addresses OBS holds. The weak reference lets OBS destroy the scene while it is hooked.
struct ObsHost::HookedScene {
  std::string uuid;
  obs_weak_source_t* weak = nullptr;
  SignalSlot slots[kSceneSignalCount];
};

ObsHost::ObsHost(kvplugin::Frontend& frontend, const kvos::Clock& clock) : frontend_(frontend), clock_(clock) {}
ObsHost::~ObsHost() {
  // Signals go first, since OBS would otherwise call back with slots that no longer exist.
  unhook_scene_signals();
  frame_.reset();
}

// The frame object is made at the first request. True means frames are possible, not that a
// picture exists yet; the mirror is updated on failure too, because it reports the registration
// and not this call's result.
bool ObsHost::show(const std::string& key, const std::string& label, bool program) {
  if (!core_ || core_->closing.load()) return false;
  if (!frame_) frame_ = std::make_unique<EditFrame>(frame_block_name_);
  const bool shown = frame_->show(key, label, program);
  core_->frame_mirror.store(frame_->registered());
  return shown;
}

bool ObsHost::show_frame(const std::string& key, const std::string& label) { return show(key, label, false); }
bool ObsHost::show_program_frame(const std::string& key, const std::string& label) { return show(key, label, true); }

bool ObsHost::read_edit_frame(kvedit::FrameInfo& out) { return core_ && frame_ && frame_->read(out); }

// The frame object and its shared block stay, so a later show can go on with the same block.
void ObsHost::stop_frame() {
  if (frame_) frame_->off();
  if (core_) core_->frame_mirror.store(false);
}

bool ObsHost::frame_expired() { return frame_ && frame_->expired(); }

void ObsHost::frame_label(const std::string& label) {
  if (frame_) frame_->set_label(label);
}

// May be called again with a newer view: scenes already hooked are skipped and only new ones are
// connected. Scenes that have disappeared stay in the list until unhook_scene_signals.
void ObsHost::hook_scene_signals(const kvedit::CollectionView& view) {
  if (!core_) return;
  for (const kvedit::SceneRec& scene : view.scenes) {
    bool known = false;
    for (const auto& h : hooked_) known = known || h->uuid == scene.uuid;
    if (known) continue;
    obs_source_t* source = kvcompat::source_by_uuid(scene.uuid.c_str());
    if (!source) continue;
    auto h = std::make_unique<HookedScene>();
    h->uuid = scene.uuid;
    h->weak = obs_source_get_weak_source(source);
    signal_handler_t* sh = obs_source_get_signal_handler(source);
    for (int i = 0; i < kSceneSignalCount; ++i) {
      h->slots[i] = SignalSlot{core_, kFirstSceneSignal + i};
      signal_handler_connect(sh, kSceneSignals[i], on_collection_signal, &h->slots[i]);
    }
    obs_source_release(source);
    hooked_.push_back(std::move(h));
  }
}

void ObsHost::unhook_scene_signals() {
  for (auto& h : hooked_) {
    obs_source_t* source = obs_weak_source_get_source(h->weak);
    // If the scene is already destroyed, its signal handler and connections went with it, and only
    // the weak reference is left to release.
    if (source) {
      signal_handler_t* sh = obs_source_get_signal_handler(source);
      for (int i = 0; i < kSceneSignalCount; ++i)
        signal_handler_disconnect(sh, kSceneSignals[i], on_collection_signal, &h->slots[i]);
      obs_source_release(source);
    }
    obs_weak_source_release(h->weak);
  }
  hooked_.clear();
}

// The text goes in as an argument, so a percent sign in it is not read as a format.
void ObsHost::log(const std::string& text) { kvplugin::plugin_log_at(LOG_INFO, "%s", text.c_str()); }

namespace {
bool add_source_settings_text(void* param, obs_source_t* source) {
  return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
    obs_data_t* settings = obs_source_get_settings(source);
    const char* json = settings ? obs_data_get_json(settings) : nullptr;
    if (json && *json) {
      std::string text = json;
      // Only the letters A to Z are lowered; the bytes of multi-byte characters stay as they are.
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      static_cast<std::vector<std::string>*>(param)->push_back(std::move(text));
    }
    obs_data_release(settings);
    return true;
  });
}
}  // namespace

int ObsHost::media_tidy(std::int64_t now) {
  kvedit::MediaTidyPlaces places;
  places.media_folder = media_folder_.empty() ? kvedit::edit_media_folder() : media_folder_;
  const std::string profile = frontend_.current_profile_path();
  // Without a profile path the scenes folder stays unset.
  if (!profile.empty()) places.scenes_folder = profile + "/../../scenes";
  places.checkpoint_folder = checkpoint_folder_;
  // The live settings are collected when the tidy asks for them, so they show the state at that
  // moment.
  places.live_settings = [](std::vector<std::string>& texts) { obs_enum_sources(add_source_settings_text, &texts); };
  places.log = [this](const std::string& line) { log(line); };
  return kvedit::edit_media_tidy(places, now);
}

void ObsHost::refresh_outputs() {
  if (guard_) guard_->any_refresh();
}

int ObsHost::on_air_session() { return guard_ ? guard_->generation() : 0; }

bool ObsHost::obs_ready() { return core_ && !core_->closing.load() && core_->loaded.load(); }

// Adds one condition to obs_ready: no change of scene collection is under way.
bool ObsHost::editable() { return obs_ready() && !core_->collection_changing; }

bool ObsHost::grant_valid(std::uint32_t generation) {
  // Zero is refused before the comparison, so a request without a grant cannot match a grant word
  // that is zero.
  if (generation == 0 || !core_ || !core_->channel().mapped()) return false;
  return core_->channel().grant_word() == generation;
}

// True means the switch was requested, not that its transition has finished. A uuid that belongs
// to something other than a scene gives false and changes nothing.
bool ObsHost::switch_scene(const std::string& uuid) {
  if (!obs_ready() || core_->collection_changing) return false;
  obs_source_t* source = kvcompat::source_by_uuid(uuid.c_str());
  if (!source) return false;
  const bool scene = obs_scene_from_source(source) != nullptr;
  if (scene) frontend_.set_current_scene(source);
  obs_source_release(source);
  return scene;
}

// Output channel 0 holds the active transition. It counts as running while it has a second source
// and its time is below 1; a cut is left out because it has no duration.
bool ObsHost::in_transition() {
  obs_source_t* out = obs_get_output_source(0);
  if (!out) return false;
  bool running = false;
  const char* id = obs_source_get_id(out);
  if (obs_source_get_type(out) == OBS_SOURCE_TYPE_TRANSITION && id && std::strcmp(id, "cut_transition") != 0) {
    obs_source_t* b = obs_transition_get_source(out, OBS_TRANSITION_SOURCE_B);
    running = b != nullptr && obs_transition_get_time(out) < 1.0f;
    if (b) obs_source_release(b);
  }
  obs_source_release(out);
  return running;
}

// An input counts if it carries the audio flag, except the plug-in's own source, which also needs
// a track of at least 1. The unversioned id is compared so that a version suffix makes no
// difference.
bool is_audio_source(obs_source_t* source) {
  if (!source || obs_source_removed(source) || obs_source_get_type(source) != OBS_SOURCE_TYPE_INPUT ||
      (obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO) == 0)
    return false;
  const char* id = obs_source_get_unversioned_id(source);
  if (!id || std::strcmp(id, "korvanel_source") != 0) return true;
  obs_data_t* settings = obs_source_get_settings(source);
  const long long track = obs_data_get_int(settings, "track");
  obs_data_release(settings);
  return track >= 1;
}

int volume_to_db(float multiplier) {
  // Written as a negation so that NaN ends here along with zero and negative values.
  if (!(multiplier > 0.0f)) return -100;
  // The lower bound is exactly -100 dB and the upper one 60 dB. In between, 0.5 gives -6.02 and is
  // rounded to -6.
  const double v = std::clamp(static_cast<double>(multiplier), 0.00001, 1000.0);
  return static_cast<int>(std::lround(20.0 * std::log10(v)));
}

float db_to_volume(int db) {
  // -100 stands for silence and becomes exactly zero instead of 0.00001; set_volume_db relies on
  // that when it checks the result.
  if (db == -100) return 0.0f;
  return std::pow(10.0f, static_cast<float>(db) / 20.0f);
}

kvedit::RefusalCode ObsHost::set_muted(const std::string& uuid, bool muted) {
  if (!can_set_mute()) return kvedit::RefusalCode::not_applied;
  obs_source_t* source = kvcompat::source_by_uuid(uuid.c_str());
  if (!source) return kvedit::RefusalCode::gone;
  if (!is_audio_source(source)) {
    obs_source_release(source);
    return kvedit::RefusalCode::gone;
  }
  obs_source_set_muted(source, muted);
  // The state is read back, so ok means that OBS holds the wanted value and not just that it was
  // asked.
  const bool taken = obs_source_muted(source) == muted;
  if (core_) core_->meters_forget();  // the relay shows no level of before the change
  obs_source_release(source);
  return taken ? kvedit::RefusalCode::ok : kvedit::RefusalCode::not_applied;
}

// out_db receives the level OBS really holds, also when the answer is not_applied. It stays
// untouched if the source is missing or has no sound.
kvedit::RefusalCode ObsHost::set_volume_db(const std::string& uuid, int db, int& out_db) {
  obs_source_t* source = kvcompat::source_by_uuid(uuid.c_str());
  if (!is_audio_source(source)) {
    if (source) obs_source_release(source);
    return kvedit::RefusalCode::gone;
  }
  obs_source_set_volume(source, db_to_volume(db));
  const float v = obs_source_get_volume(source);
  out_db = volume_to_db(v);
  if (core_) core_->meters_forget();
  // Asked before the release, while the pointer is still valid: a source removed during the change
  // answers gone.
  const bool removed = obs_source_removed(source);
  obs_source_release(source);
  if (removed) return kvedit::RefusalCode::gone;
  // Silence has to come back as exactly zero. Other levels must be above zero and within 1 dB: for
  // a wanted -6, a reading of -7 is accepted and -8 is not.
  bool taken = false;
  if (db == -100)
    taken = v == 0.0f;
  else
    taken = v > 0.0f && std::abs(out_db - db) <= 1;
  return taken ? kvedit::RefusalCode::ok : kvedit::RefusalCode::not_applied;
}

bool ObsHost::vcam_available() {
  return editable() && frontend_.virtualcam_available();
}

bool ObsHost::vcam_active() { return core_ && !core_->closing.load() && frontend_.virtualcam_active(); }

// True says the request was passed to OBS; whether the camera came up is learned from vcam_active
// and vcam_start_failed. An earlier failure is forgotten first.
bool ObsHost::set_vcam(bool on) {
  if (!vcam_available()) return false;
  core_->vcam_start_failed = false;
  if (on) {
    // The camera shows the program: a sound check running under it would record a false picture
    // of what the stream carries.
    core_->soundcheck_end();
    // Noted before the start, because on_air_state and vcam_start_failed both measure from this
    // time; switching off sets it to zero, which ends both waits.
    core_->vcam_asked_ms = now_ms();
    frontend_.start_virtualcam();
  } else {
    core_->vcam_asked_ms = 0;
    frontend_.stop_virtualcam();
  }
  return true;
}

bool ObsHost::vcam_start_failed() {
  if (!core_ || core_->closing.load() || frontend_.virtualcam_active()) return false;
  if (core_->vcam_start_failed) return true;
  // Asked at 20000 ms, the start counts as failed from 25000 ms on, unless the camera is active by
  // then.
  return core_->vcam_asked_ms != 0 && now_ms() - core_->vcam_asked_ms >= kStuckStartMs;
}

}  // namespace kvedit_obs
