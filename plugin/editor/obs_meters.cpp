// The meters over OBS: which sound sources are on air (output channels, the program scene and
// its nested scenes and groups, a running transition's sides), one volume meter on each of up to
// 16 of them and a peak probe on the mix of the stream's sound track.
#include <obs-frontend-api.h>
#include <util/config-file.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/core/obs_compat.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/output_config.h"
#include "plugin/editor/edit_json.h"
#include "plugin/editor/meters.h"
#include "plugin/editor/obs_host.h"

namespace kvedit_obs {

namespace {

// Rows made from these entries are numbered 0 to 63, and meters_sample shifts 1ull by the row
// number to set bits in mm and gg. A larger limit would allow a shift by 64 or more, which is
// undefined.
constexpr std::size_t kTreeMax = 64;
// The item budget is shared by all scenes walked for one sample, not renewed per scene. The walk
// starts at depth 0, so a scene met at depth 32 is still added itself, but its items are not read.
constexpr int kItemBudget = 512, kEnumBudget = 512, kDepthMax = 32;

enum class Role { none, game, mic, music, track_source };

Role role_of(obs_source_t* source) {
  const char* id = obs_source_get_unversioned_id(source);
  const std::string_view v = id ? id : "";
  if (v == "korvanel_dorezo") return Role::game;
  if (v == "korvanel_dorezo_mic") return Role::mic;
  if (v == "korvanel_source" || v == "korvanel_audio_track") return Role::track_source;
  if (v == "korvanel_dorezo_app") {
    obs_data_t* s = obs_source_get_settings(source);
    const char* app = obs_data_get_string(s, "app");
    // The string belongs to the settings object, so the comparison has to be finished before the
    // release below.
    const bool music = app && std::strcmp(app, "Music") == 0;
    obs_data_release(s);
    return music ? Role::music : Role::none;
  }
  return Role::none;
}

struct TreeEntry {
  obs_source_t* source = nullptr;  // one reference
  bool on_air = false, global = false;
  Role role = Role::none;
};

// Built afresh for each sample. The destructor gives back the one reference held by each entry, so
// a copy of a filled tree would release them twice. The pointers in visited carry no reference and
// are only compared.
struct AudioTree {
  std::map<std::string, TreeEntry> entries;  // by uuid, byte order
  std::set<obs_source_t*> visited;
  int item_budget = kItemBudget;
  bool overflow = false;
  ~AudioTree() {
    for (auto& [uuid, e] : entries) obs_source_release(e.source);
  }
};

// A source met again is merged, not added twice: its flags are combined with "or", so they can
// only be raised. A microphone added from an output channel as on air and global stays so when the
// later listing of all inputs offers it with both flags false.
void audio_tree_add(AudioTree& tree, obs_source_t* source, bool on_air, bool global) {
  if (!is_audio_source(source)) return;
  const std::string u = kvcompat::source_uuid(source);
  if (u.size() != 36 || !kvedit::clean_text(u, false)) return;
  auto found = tree.entries.find(u);
  if (found != tree.entries.end()) {
    found->second.on_air = found->second.on_air || on_air;
    found->second.global = found->second.global || global;
    return;
  }
  // Tested after the lookup, so a full tree still updates the sources it already holds; only a
  // 65th uuid sets overflow.
  if (tree.entries.size() >= kTreeMax) {
    tree.overflow = true;
    return;
  }
  obs_source_t* ref = obs_source_get_ref(source);
  if (!ref) return;
  tree.entries.emplace(u, TreeEntry{ref, on_air, global, Role::none});
}

struct ItemCollect {
  AudioTree* tree;
  std::vector<obs_source_t*> sources;
};

// Goes depth first through visible items. Marking the source as visited before descending ends
// loops and lets a source shared by the program and a transition's side be walked just once. A
// null source is accepted and ignored.
void audio_tree_walk(AudioTree& tree, obs_source_t* source, int depth) {
  if (!source || obs_source_removed(source) || tree.visited.count(source)) return;
  tree.visited.insert(source);
  audio_tree_add(tree, source, true, false);
  obs_scene_t* scene = obs_scene_from_source(source);
  // OBS does not return a group from obs_scene_from_source, so groups need their own lookup. A
  // source that is neither has no items and ends the branch.
  if (!scene) scene = obs_group_from_source(source);
  if (!scene) return;
  if (depth >= kDepthMax || tree.item_budget <= 0) {
    tree.overflow = true;
    return;
  }
  // The items are gathered first and walked after the enumeration, because OBS holds the scene's
  // locks while it calls back. The references taken in the callback keep the sources alive until
  // the loop below has walked and released them.
  ItemCollect collect{&tree, {}};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto& c = *static_cast<ItemCollect*>(param);
          if (c.tree->item_budget <= 0) {
            c.tree->overflow = true;
            return false;
          }
          // Hidden items use up budget too, since the limit is on the work done. The 512th item is
          // still taken; a further item, or a further scene, sets overflow.
          --c.tree->item_budget;
          if (obs_sceneitem_visible(item)) {
            obs_source_t* s = obs_source_get_ref(obs_sceneitem_get_source(item));
            if (s) c.sources.push_back(s);
          }
          return true;
        });
      },
      &collect);
  for (obs_source_t* s : collect.sources) {
    audio_tree_walk(tree, s, depth + 1);
    obs_source_release(s);
  }
}

struct EnumCollect {
  int budget = kEnumBudget;
  bool overflow = false;
  std::vector<obs_source_t*> sources;
};

// The pointer is only sure to be valid during the callback, so a reference is kept for each audio
// input and meters_sample must release it. Sources without audio also count against the budget.
bool audio_inputs_collect(void* param, obs_source_t* source) {
  return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
    auto& c = *static_cast<EnumCollect*>(param);
    if (c.budget <= 0) {
      c.overflow = true;
      return false;
    }
    --c.budget;
    if (obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO) {
      obs_source_t* ref = obs_source_get_ref(source);
      if (ref) c.sources.push_back(ref);
    }
    return true;
  });
}

int fader_db(obs_source_t* source) { return volume_to_db(obs_source_get_volume(source)); }

// A layout not listed here gives 0, and meters_sample then installs no mix callback at all.
int speaker_channels(enum speaker_layout layout) {
  switch (layout) {
    case SPEAKERS_MONO: return 1;
    case SPEAKERS_STEREO: return 2;
    case SPEAKERS_2POINT1: return 3;
    case SPEAKERS_4POINT0: return 4;
    case SPEAKERS_4POINT1: return 5;
    case SPEAKERS_5POINT1: return 6;
    case SPEAKERS_7POINT1: return 8;
    default: return 0;
  }
}

}  // namespace

// OBS is given the addresses of the slots and of this object as callback parameters, so the object
// must stay where it is, and alive, until release() has removed the callbacks.
struct ObsHost::Meters {
  struct Slot {
    obs_source_t* source = nullptr;
    obs_volmeter_t* meter = nullptr;
    kvedit::HeldLevel level;
  };
  Slot slots[kvedit::kMeterSlots];
  kvedit::HeldLevel mix;
  // Track numbers count from 1 and 0 means none; OBS's mix index counts from 0, hence the "- 1"
  // where the callback is added and removed.
  std::uint32_t installed_track = 0, stream_track = 0;
  int channels = 0;
  int callbacks = 0;  // meter and mix callbacks installed now (tests count them)

  static void level_cb(void* param, const float*, const float peak[MAX_AUDIO_CHANNELS], const float*) {
    kvplugin::from_obs("a scene editor meter's level", [&] {
      static_assert(MAX_AUDIO_CHANNELS == 8);
      static_cast<Slot*>(param)->level.raise(kvedit::meter_peak_level(peak));
    });
  }
  // Called by OBS's audio output, not by the sampler; the level object is where the two meet. The
  // channel count is capped at MAX_AV_PLANES, the length of the plane array in audio_data.
  static void mix_cb(void* param, size_t, struct audio_data* data) {
    kvplugin::from_obs("a scene editor meter's mix audio", [&] {
      auto& self = *static_cast<Meters*>(param);
      if (!data || data->frames == 0) return;
      self.mix.raise(kvedit::mix_packet_level(data->data, std::min(self.channels, MAX_AV_PLANES), data->frames));
    });
  }

  // The callback goes first, with the same function and parameter it was added with, and the level
  // is reset last, when no callback can raise it again. An empty slot passes through unharmed.
  void empty(Slot& s) {
    if (s.meter) {
      obs_volmeter_remove_callback(s.meter, level_cb, &s);
      obs_volmeter_detach_source(s.meter);
      obs_volmeter_destroy(s.meter);
      --callbacks;
    }
    if (s.source) obs_source_release(s.source);
    s.source = nullptr;
    s.meter = nullptr;
    s.level.reset();
  }
  // Expects an empty slot and leaves it empty if the meter can't be made or attached. The slot
  // takes its own reference because the tree drops its one at the end of the sample. The level is
  // cleared before the callback can write to it.
  void fill(Slot& s, obs_source_t* source) {
    s.meter = obs_volmeter_create(OBS_FADER_LOG);
    if (!s.meter) return;
    if (!obs_volmeter_attach_source(s.meter, source)) {
      obs_volmeter_destroy(s.meter);
      s.meter = nullptr;
      return;
    }
    s.source = obs_source_get_ref(source);
    s.level.reset();
    obs_volmeter_add_callback(s.meter, level_cb, &s);
    ++callbacks;
  }
  void remove_mix() {
    if (installed_track != 0) {
      obs_remove_raw_audio_callback(installed_track - 1, mix_cb, this);
      --callbacks;
    }
    installed_track = 0;
    mix.reset();
  }
  void release() {
    for (Slot& s : slots) empty(s);
    remove_mix();
  }
};

namespace {

// The profile's streaming track by the rule the sound check also uses (a profile without a mode
// streams as the simple output does); 0 when the profile names no single one.
std::uint32_t profile_stream_track(kvplugin::Frontend& frontend) {
  return static_cast<std::uint32_t>(kvplugin::obs_output_config(frontend.profile_config(), false));
}

}  // namespace

// OBS still holds pointers into the object, so the callbacks are removed before the memory goes.
void ObsHost::MetersDeleter::operator()(Meters* m) const {
  m->release();
  delete m;
}

ObsHost::Meters& ObsHost::meters_state() {
  if (!meters_) meters_.reset(new Meters);
  return *meters_;
}

int ObsHost::meter_callbacks() const { return meters_ ? meters_->callbacks : 0; }

void ObsHost::meters_release() {
  if (meters_) meters_->release();
}

void ObsHost::meters_forget_levels() {
  if (!meters_) return;
  for (Meters::Slot& s : meters_->slots) s.level.reset();
  meters_->mix.reset();
}

// The track is noted when the stream starts, so a profile edited during the stream doesn't move
// the probe.
void ObsHost::meters_stream(bool started) { meters_state().stream_track = started ? profile_stream_track(frontend_) : 0; }

// Gathers the sources, brings the slots in line with them, picks the mix track, then writes the
// rows. Rows are appended and mask bits are only set, so fresh must come in with no rows and clear
// masks. Slots without a listed source are left in fresh as they came.
bool ObsHost::meters_sample(kvedit::MeterSnapshot& fresh, std::uint64_t now, bool in_transition) {
  Meters& m = meters_state();
  AudioTree tree;
  for (std::uint32_t ch = 1; ch <= 6; ++ch) {
    obs_source_t* s = obs_get_output_source(ch);
    audio_tree_add(tree, s, true, true);
    if (s) obs_source_release(s);
  }
  if (obs_source_t* program = frontend_.current_scene()) {
    audio_tree_walk(tree, program, 0);
    obs_source_release(program);
  }
  // During a transition output channel 0 holds the transition itself, and both the outgoing and
  // the incoming scene may be heard, so both sides are walked.
  if (in_transition) {
    obs_source_t* out = obs_get_output_source(0);
    if (out && obs_source_get_type(out) == OBS_SOURCE_TYPE_TRANSITION) {
      for (auto side : {OBS_TRANSITION_SOURCE_A, OBS_TRANSITION_SOURCE_B}) {
        obs_source_t* s = obs_transition_get_source(out, side);
        audio_tree_walk(tree, s, 0);
        if (s) obs_source_release(s);
      }
    }
    if (out) obs_source_release(out);
  }
  // The remaining audio inputs come last, as off air, so that on-air sources get the tree's 64
  // places first.
  EnumCollect all;
  obs_enum_sources(audio_inputs_collect, &all);
  for (obs_source_t* s : all.sources) {
    audio_tree_add(tree, s, false, false);
    obs_source_release(s);
  }
  for (auto& [uuid, e] : tree.entries) e.role = role_of(e.source);

  // The metered set: on-air entries, the gaming PC's game, mic and music first.
  std::vector<TreeEntry*> metered;
  for (auto& [uuid, e] : tree.entries)
    if (e.on_air) metered.push_back(&e);
  // The order by uuid is kept within both halves, so the same sources keep their meters from
  // sample to sample. With 18 on air and the mic last by uuid, the mic moves to the front and the
  // last two others go without a slot; they still get rows.
  std::stable_partition(metered.begin(), metered.end(), [](const TreeEntry* e) {
    return e->role == Role::game || e->role == Role::mic || e->role == Role::music;
  });
  bool slots_overflow = false;
  if (metered.size() > kvedit::kMeterSlots) {
    metered.resize(kvedit::kMeterSlots);
    slots_overflow = true;
  }
  const auto is_metered = [&](obs_source_t* s) {
    for (const TreeEntry* e : metered)
      if (e->source == s) return true;
    return false;
  };
  // Slots are freed before any is filled, so the at most 16 metered sources find room. A source
  // that stays metered keeps its slot and its held level. If fill fails, the slot stays empty and
  // the next sample tries again.
  for (Meters::Slot& s : m.slots)
    if (s.source && !is_metered(s.source)) m.empty(s);
  for (const TreeEntry* e : metered) {
    bool has = false;
    for (const Meters::Slot& s : m.slots) has = has || s.source == e->source;
    if (has) continue;
    for (Meters::Slot& s : m.slots) {
      if (s.source || s.meter) continue;
      m.fill(s, e->source);
      break;
    }
  }

  // The mix probe on the stream's track.
  std::uint32_t c = 0, track_from = 0;
  // While streaming, the track noted at the start counts (track_from 2); otherwise the profile's
  // present one does (1). If neither is known, c stays 0 and track 1 is probed with track_from 0.
  if (frontend_.streaming_active() && m.stream_track != 0) {
    c = m.stream_track;
    track_from = 2;
  } else if (!frontend_.streaming_active()) {
    c = profile_stream_track(frontend_);
    track_from = c != 0 ? 1 : 0;
  }
  const std::uint32_t track = c != 0 ? c : 1;
  if (track != m.installed_track) {
    m.remove_mix();
    obs_audio_info info;
    if (obs_get_audio_info(&info)) {
      // Set before the callback is added, since mix_cb reads it. If the audio info or the layout
      // is unusable, installed_track stays 0 and the next sample tries again.
      m.channels = speaker_channels(info.speakers);
      if (m.channels > 0) {
        m.installed_track = track;
        obs_add_raw_audio_callback(track - 1, nullptr, Meters::mix_cb, &m);
        ++m.callbacks;
      }
    }
  }
  m.mix.take(now);
  fresh.mix = {track, track_from, m.mix.reported(now), m.mix.age_ms(now)};

  // Has to be settled before the rows are written, because it decides between 1 and 2 in each
  // metered row's stream value.
  fresh.u = in_transition;
  for (const auto& [uuid, e] : tree.entries)
    if (e.on_air && obs_source_get_monitoring_type(e.source) != OBS_MONITORING_TYPE_NONE) fresh.u = true;

  int role_row[3] = {-1, -1, -1}, role_count[3] = {0, 0, 0};
  bool track_source_listed = false;
  // The first pass writes the on-air rows, the second the others, each in uuid order.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [uuid, e] : tree.entries) {
      if (e.on_air != (pass == 0)) continue;
      const int r = static_cast<int>(fresh.rows.size());
      int slot = -1;
      for (std::size_t i = 0; i < kvedit::kMeterSlots; ++i)
        if (m.slots[i].source == e.source) slot = static_cast<int>(i);
      const std::uint32_t mixers = obs_source_get_audio_mixers(e.source) & 0x3F;
      const auto type = obs_source_get_monitoring_type(e.source);
      const int monitoring = type == OBS_MONITORING_TYPE_MONITOR_ONLY ? 1
                             : type == OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT ? 2
                                                                              : 0;
      const int fader = fader_db(e.source);
      const bool muted = obs_source_muted(e.source);
      if (muted) fresh.mm |= 1ull << r;
      if (e.global) fresh.gg |= 1ull << r;
      fresh.fd.push_back(fader);
      const int ri = e.role == Role::game ? 0 : e.role == Role::mic ? 1 : e.role == Role::music ? 2 : -1;
      if (ri >= 0) {
        role_row[ri] = r;
        ++role_count[ri];
      }
      if (e.role == Role::track_source) track_source_listed = true;
      const char* name = obs_source_get_name(e.source);
      fresh.rows.push_back(kvedit::meter_row(uuid, name ? name : "", slot, e.on_air, mixers, monitoring));
      if (slot < 0) continue;
      Meters::Slot& s = m.slots[slot];
      // Written as a negated "greater than" so that a volume that is not a number counts as silent
      // too.
      const bool silent = muted || !(obs_source_get_volume(e.source) > 0.0f);
      if (silent)
        s.level.take_silent(now);
      else
        s.level.take(now);
      // Bit 0 of mixers is track 1: with c = 2 the test is mixers & 2. A source that is muted, at
      // zero volume or set to monitor only gets 0, as does every source when the track is unknown.
      std::uint32_t stream = 0;
      if (c != 0 && !silent && monitoring != 1 && (mixers & (1u << (c - 1)))) stream = fresh.u ? 2 : 1;
      // Bit 0 is muted, bit 1 is zero volume, and the stream value sits from bit 2 up. Muted at
      // zero volume gives 1 + 2 = 3; audible on the stream's track with u set gives 2 * 4 = 8.
      const std::uint32_t flags =
          (muted ? 1u : 0u) | (obs_source_get_volume(e.source) > 0.0f ? 0u : 2u) | stream * 4;
      fresh.s[slot] = {s.level.reported(now), fader, flags, s.level.age_ms(now)};
    }
  }
  const bool tree_overflow = tree.overflow;
  // A role names a row only when exactly one source has it: two mics give -1. An overflowed tree
  // may hide a second one, so the next line then clears all three.
  for (int i = 0; i < 3; ++i) fresh.tk[i] = role_count[i] == 1 ? role_row[i] : -1;
  if (tree_overflow || track_source_listed) fresh.tk = {-1, -1, -1};
  fresh.cap = tree_overflow || slots_overflow || all.overflow;
  return true;
}

}  // namespace kvedit_obs
