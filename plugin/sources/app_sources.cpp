/*
 * Puts a source for each app track of the default receiver's feed into an OBS scene. A caller
 * queues the task from any thread, the task runs on the UI thread, looks for the Gaming PC source
 * in the current scene, and adds the role-named tracks there. An atomic mark shared by the queue
 * and the task keeps at most one task waiting.
 */
#include "plugin/sources/app_sources.h"

#include "plugin/core/auto_setup.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/program_scan.h"
#include "plugin/sources/obs_sources.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/core/text.h"

namespace kvsources {

namespace {

constexpr std::size_t kSourceNameBytes = 79;

// A group is one level below its scene; a group inside a group is not something OBS makes, but a
// collection file could hold one, so the walk is bounded.
constexpr int kGroupDepth = 4;

obs_sceneitem_t* find_play_pc_in(obs_scene_t* scene, int depth) {
  if (!scene || depth <= 0) return nullptr;
  if (obs_sceneitem_t* top = kvplugin::scene_find_dorezo(scene, kvplugin::kGamingPcSourceName, kvplugin::kGamingPcKind))
    return top;
  // Carries the remaining depth and the result through the C callback's single pointer.
  struct Walk {
    int depth;
    obs_sceneitem_t* found;
  } w{depth, nullptr};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* w = static_cast<Walk*>(p);
          if (obs_sceneitem_is_group(item))
            w->found = find_play_pc_in(obs_sceneitem_group_get_scene(item), w->depth - 1);
          // Returning false ends the enumeration at the first match.
          return w->found == nullptr;
        });
      },
      &w);
  return w.found;
}

// A source made here reads the default receiver's track of that name.
void set_app_track(obs_source_t* source, const std::string& track) {
  // Holds only the "app" key; the update merges it, so the source's other settings stay as they
  // are.
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "app", track.c_str());
  obs_source_update(source, settings);
  obs_data_release(settings);
}

std::atomic<std::uint32_t> pending{0};

}  // namespace

std::string app_source_name(std::string_view track) {
  const std::string lower = kvcore::ascii_lower(track);
  // Only the whole name counts: "MIC" gets the suffix, "Mic check" does not.
  const bool looks_like_ours = lower == "camera" || lower == "mic";
  std::string name = "Korvanel: ";
  name += track;
  if (looks_like_ours) name += " (app sound)";
  return kvcore::clip_utf8(name, kSourceNameBytes);
}

obs_sceneitem_t* find_play_pc_item(obs_scene_t* scene) { return find_play_pc_in(scene, kGroupDepth); }

int app_sources_add(obs_scene_t* scene, bool roles_only) {
  if (!scene) return 0;
  kvbridge::RxMapping block;
  if (!kvbridge::open_rx_mapping(block, kvbridge::kDefaultReceiverName, false, false)) return 0;
  if (!kvbridge::rx_block_usable(block.header)) return 0;
  int added = 0;
  for (const std::string& track : kvbridge::rx_read_tracks(block.header)) {
    if (track.empty() || (roles_only && !app_role_name(track))) continue;
    const std::string name = app_source_name(track);
    // Searches groups too, and also skips a track name that the feed lists twice.
    if (obs_scene_find_source_recursive(scene, name.c_str())) continue;
    bool created = false;
    obs_source_t* source = kvplugin::named_source_for(kAppSourceId, name.c_str(), &created);
    if (!source) continue;  // the name belongs to a source of another kind
    // A reused source keeps its own track and offset, which the user may have changed.
    if (created) {
      set_app_track(source, track);
      // The app's sound stays in step with the game sound the user already lined up.
      if (obs_sceneitem_t* play = find_play_pc_item(scene))
        obs_source_set_sync_offset(source, obs_source_get_sync_offset(obs_sceneitem_get_source(play)));
    }
    if (obs_scene_add(scene, source)) ++added;
    // The scene item holds its own reference, so this one is released whether or not the add
    // worked.
    obs_source_release(source);
  }
  return added;
}

std::atomic<std::uint32_t>& app_sources_pending() { return pending; }

void app_sources_task(void* param) {
  kvplugin::from_obs("adding the app sound sources", [&] {
    // Cleared before any early return, or no later task could be queued. A change that arrives
    // while this one runs can queue the next.
    pending.store(0);
    auto* m = static_cast<kvplugin::Module*>(param);
    if (!m || m->obs_closing.load() || !m->frontend) return;
    obs_source_t* current = m->frontend->current_scene();
    // Borrowed from `current`, which must therefore be released last.
    obs_scene_t* scene = obs_scene_from_source(current);
    if (scene && find_play_pc_item(scene)) app_sources_add(scene, true);
    obs_source_release(current);
  });
}

bool app_sources_queue(kvplugin::Module& m) {
  if (m.obs_closing.load()) return false;
  std::uint32_t expected = 0;
  // Of several threads calling at once, only the one that changes 0 to 1 queues the task.
  if (!pending.compare_exchange_strong(expected, 1)) return false;
  obs_queue_task(OBS_TASK_UI, app_sources_task, &m, false);
  return true;
}

}  // namespace kvsources
