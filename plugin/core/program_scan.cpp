/*
 * Walks a scene with its nested scenes and groups and condenses it into flags and a hash for the
 * record and, on request, a list of referenced sources. live_state_compose sets up one ScanState,
 * which program_scene_walk and program_item_visit share while they call each other, and afterwards
 * adds the output channels to the list. The two hashes differ in reach: the record's covers the
 * scene, the flags and the visible items, the list's also hidden items, sound settings and the
 * card selection. Limits on depth, items and sources mark the result incomplete when they cut
 * something off.
 */
#include "plugin/core/program_scan.h"

#include <cstdio>
#include <cstring>

#include "plugin/core/fnv.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/obs_compat.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"

namespace kvplugin {
namespace {

struct ScanState {
  const CardSelection* card;
  SourceList* list;
  std::uint32_t visible_hash = kFnvBasis;
  int items = 0;
  bool items_exhausted = false;
  bool incomplete = false;
  // The scenes being walked right now, outermost first, which shows cycles and gives the depth.
  // `visited` outlives the descent and prevents repeated walks. Both only compare the pointers and
  // hold no references.
  std::vector<obs_source_t*> path;
  struct Visited {
    obs_source_t* scene;
    bool visible;
  };
  std::vector<Visited> visited;
  bool visible = true;  // of the item's parent
  bool has_gaming_pc = false, has_dongle = false;
  bool gaming_pc_visible = false, dongle_visible = false, card_visible = false;
};

std::uint32_t fnv_text(std::uint32_t h, std::string_view text) { return fnv_separate(fnv1a(h, text)); }

bool is_gaming_pc_kind(std::string_view kind) {
  return kind == kGamingPcKind || kind == kGamingPcCameraKind || kind == kGamingPcMicKind ||
         kind == kGamingPcAppKind;
}

std::string_view kind_of(obs_source_t* source) {
  const char* id = obs_source_get_unversioned_id(source);
  return id ? id : "";
}

std::string id_or_name(obs_source_t* source) {
  std::string uuid = kvcompat::source_uuid(source);
  if (!uuid.empty()) return uuid;
  const char* name = obs_source_get_name(source);
  return name ? name : "";
}

void program_scene_walk(obs_source_t* scene_source, bool visible, ScanState& s);

bool program_item_visit(obs_scene_t*, obs_sceneitem_t* item, void* param) {
  return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
    auto& s = *static_cast<ScanState*>(param);
    if (s.items_exhausted) return false;
    // Exactly kScanMaxItems items pass with the scan still complete; the next one sets the mark.
    // Items of a scene that is walked twice count twice.
    if (++s.items > kScanMaxItems) {
      s.items_exhausted = true;
      s.incomplete = true;
      return false;
    }
    obs_source_t* source = obs_sceneitem_get_source(item);
    if (!source) return true;
    bool own_visible = obs_sceneitem_visible(item);
    bool visible = s.visible && own_visible;
    std::string_view kind = kind_of(source);
    std::string uuid = kvcompat::source_uuid(source);

    if (s.list) {
      char text[64];
      // own_visible goes in, not the inherited state: hiding a group changes the hash through the
      // group's own text. Item 7, shown and with its source enabled, gives "7/1/1".
      std::snprintf(text, sizeof text, "%lld/%d/%d", static_cast<long long>(obs_sceneitem_get_id(item)),
                    own_visible ? 1 : 0, obs_source_enabled(source) ? 1 : 0);
      std::uint32_t h = fnv_text(s.list->hash, text);
      h = fnv_text(h, uuid);
      h = fnv_text(h, kind);
      s.list->hash = source_audio_hash(source, h);
      s.list->add(source, true, visible);
    }
    if (kind == kGamingPcKind) {
      s.has_gaming_pc = true;
      if (visible) s.gaming_pc_visible = true;
    } else if (kind == kDongleKind) {
      s.has_dongle = true;
      if (visible) s.dongle_visible = true;
    }
    if (visible) {
      const char* name = obs_source_get_name(source);
      // The id decides when the selection has one, and the name isn't tried then. A selection with
      // neither matches nothing.
      if (!s.card->id.empty() ? s.card->id == uuid : (!s.card->name.empty() && name && s.card->name == name))
        s.card_visible = true;
      s.visible_hash = fnv_separate(fnv1a(s.visible_hash, uuid.empty() ? (name ? name : "") : uuid));
    }
    // Hidden ones are walked too, since has_gaming_pc, has_dongle and the list cover hidden items.
    // The nested walk changes s.visible, so it is put back for the items that follow here.
    if (obs_group_or_scene_from_source(source)) {
      bool parent_visible = s.visible;
      program_scene_walk(source, visible, s);
      s.visible = parent_visible;
    }
    return !s.items_exhausted;
  });
}

void program_scene_walk(obs_source_t* scene_source, bool visible, ScanState& s) {
  obs_scene_t* scene = obs_group_or_scene_from_source(scene_source);
  if (!scene) return;
  for (obs_source_t* on_path : s.path) {
    if (on_path == scene_source) {
      s.incomplete = true;  // a scene that contains itself
      return;
    }
  }
  if (static_cast<int>(s.path.size()) >= kScanMaxDepth) {
    s.incomplete = true;
    return;
  }
  ScanState::Visited* seen = nullptr;
  for (auto& v : s.visited) {
    if (v.scene == scene_source) seen = &v;
  }
  if (seen) {
    // Walking it again only matters when it was hidden then and is visible now.
    if (seen->visible || seen->visible == visible) return;
    seen->visible = visible;
  } else if (static_cast<int>(s.visited.size()) < kScanMaxVisited) {
    s.visited.push_back({scene_source, visible});
  }
  s.path.push_back(scene_source);
  s.visible = visible;
  obs_scene_enum_items(scene, program_item_visit, &s);
  s.path.pop_back();
}

}  // namespace

// Keeps one entry for each source pointer and only ever turns flags on: a source hidden in one
// scene and shown in another ends up visible. A new entry takes its own reference, which release()
// gives back. A source past kScanMaxSources, or one that yields no reference, is left out and
// marks the list incomplete.
void SourceList::add(obs_source_t* source, bool in_scene, bool visible, bool global) {
  for (auto& e : entries) {
    if (e.source != source) continue;
    if (in_scene) e.in_scene = true;
    if (visible) e.visible = true;
    if (global) e.global = true;
    return;
  }
  obs_source_t* ref = static_cast<int>(entries.size()) < kScanMaxSources ? obs_source_get_ref(source) : nullptr;
  if (!ref) {
    incomplete = true;
    return;
  }
  entries.push_back({ref, in_scene, visible, global || !in_scene});
}

void SourceList::release() {
  for (auto& e : entries) obs_source_release(e.source);
  entries.clear();
}

// The 0xFF step marks the end of the id before the bits go in, and visible_hash follows lowest
// byte first. A result of 0 is turned into 1, so a computed hash is never 0.
std::uint32_t program_hash(std::string_view scene_id, std::uint32_t bits, std::uint32_t visible_hash) {
  std::uint32_t h = fnv_step(fnv1a(kFnvBasis, scene_id), 0xFF);
  std::uint32_t y = (h ^ bits) * 0x502C3F11u;
  for (int i = 0; i < 4; ++i) y = fnv_step(y, (visible_hash >> (8 * i)) & 0xFF);
  return y == 0 ? 1 : y;
}

std::uint32_t source_audio_hash(obs_source_t* source, std::uint32_t h) {
  if (!source) return h;
  std::string_view kind = kind_of(source);
  bool gaming = is_gaming_pc_kind(kind);
  std::uint32_t flags = obs_source_get_output_flags(source);
  bool audio = (flags & OBS_SOURCE_AUDIO) != 0;
  bool scene_like = obs_group_or_scene_from_source(source) != nullptr;
  // Gaming PC kinds are hashed even without sound, because their name and app settings count too.
  // Other sources without sound, and other groups and scenes, leave h as it was.
  if (!gaming && (!audio || scene_like)) return h;

  char text[96];
  // Nine significant digits tell any two float volumes apart, so even the smallest fader move
  // changes the text.
  std::snprintf(text, sizeof text, "%u/%d/%d/%.9g/%d", obs_source_get_audio_mixers(source),
                static_cast<int>(obs_source_get_monitoring_type(source)), obs_source_muted(source) ? 1 : 0,
                static_cast<double>(obs_source_get_volume(source)), audio ? 1 : 0);
  h = fnv_separate(fnv1a(h, text));
  std::string name = kvbridge::kDefaultReceiverName;
  std::string app;
  if (gaming) {
    obs_data_t* settings = obs_source_get_settings(source);
    const char* n = settings ? obs_data_get_string(settings, "name") : "";
    // An empty name is hashed as the default one, so leaving it out and writing it in full give
    // the same result.
    if (n && *n) name = n;
    if (kind == kGamingPcAppKind) {
      const char* a = settings ? obs_data_get_string(settings, "app") : "";
      if (a && std::strlen(a) <= 47) app = a;
    }
    obs_data_release(settings);
  }
  h = fnv_separate(fnv1a(h, name));
  h = fnv_separate(fnv1a(h, app));
  return h;
}

void live_state_compose(obs_source_t* scene_source, const CardSelection& card, ProgramRecord* record,
                        SourceList* list) {
  CardSelection copy;
  copy.name = card.name.substr(0, 127);
  copy.id = card.id.substr(0, 63);
  copy.showing_picture = card.showing_picture;

  ScanState s;
  s.card = &copy;
  s.list = list;
  if (list) {
    list->release();
    list->incomplete = false;
    list->hash = fnv_text(fnv_text(kFnvBasis, copy.id), copy.name);
  }
  if (scene_source) program_scene_walk(scene_source, true, s);

  *record = ProgramRecord{};
  record->has_gaming_pc = s.has_gaming_pc;
  record->has_dongle = s.has_dongle;
  record->gaming_pc_visible = s.gaming_pc_visible;
  record->dongle_visible = s.dongle_visible;
  record->card_visible = s.card_visible;
  record->flags = kvbridge::kProgramAlways | (s.incomplete ? kvbridge::kProgramIncomplete : 0) |
                  (s.card_visible && copy.showing_picture ? kvbridge::kProgramCardPicture : 0);
  // With no scene the hash keeps ProgramRecord's default. As an example of the bits, one visible
  // kGamingPcKind item in a complete scan without the card gives 1 + 8 = 9, a hidden one gives 8.
  if (scene_source) {
    std::uint32_t bits = (s.gaming_pc_visible ? 1u : 0) | (s.dongle_visible ? 2u : 0) |
                         (s.card_visible ? 4u : 0) | (s.has_gaming_pc ? 8u : 0) | (s.has_dongle ? 16u : 0) |
                         (s.incomplete ? 32u : 0);
    record->hash = program_hash(id_or_name(scene_source), bits, s.visible_hash);
  }

  if (list) {
    // Only sets the mark and never clears it, since add() may have set it already for lack of
    // room.
    if (s.incomplete) list->incomplete = true;
    // OBS's frontend puts its global audio devices on these channels, outside any scene.
    // obs_get_output_source returns a new reference and add() takes its own, so this one is
    // released in each round.
    for (std::uint32_t channel = 1; channel <= 6; ++channel) {
      obs_source_t* source = obs_get_output_source(channel);
      if (!source) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%u/%d", channel, obs_source_enabled(source) ? 1 : 0);
      std::uint32_t h = fnv_text(list->hash, text);
      h = fnv_text(h, kvcompat::source_uuid(source));
      list->hash = source_audio_hash(source, h);
      list->add(source, false, false, true);
      obs_source_release(source);
    }
  }
}

}  // namespace kvplugin
