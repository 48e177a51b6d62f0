#pragma once
// Putting the Gaming PC source into OBS without the user building a scene: once on the first run
// and on request. It never changes the program scene and adds nothing while OBS streams or records.
// OBS's UI thread only.
#include <obs.h>

#include <string>

#include "plugin/core/frontend.h"

namespace kvplugin {

inline constexpr char kAutoScene[] = "Korvanel";
inline constexpr char kGamingPcSourceName[] = "Korvanel Play PC";
inline constexpr char kCameraSourceName[] = "Korvanel: Camera";
// The plug-in's own SRT source: its type and the name auto setup gives it.
inline constexpr char kSrtGameKind[] = "korvanel_source";
inline constexpr char kSrtGameSourceName[] = "Korvanel Game";
inline constexpr char kAutoMark[] = "kv_auto";
inline constexpr int kNestedSceneDepth = 8;

enum class AddResult { failed = 0, added = 1, already_there = 2 };

// The name itself when no source has it, else "<name> 2" .. "<name> 19"; empty when all are taken
// (reusing a taken name would make two sources answer to one name in the scene collection).
std::string unique_source_name(const std::string& name);

// The top-level item of that name whose source's unversioned id is `id`, or null (no new reference).
obs_sceneitem_t* scene_find_dorezo(obs_scene_t* scene, const char* name, const char* id);

// True when a source of that unversioned id is in the scene, its nested scenes or groups
// (`kNestedSceneDepth` levels).
bool scene_holds_kind(obs_scene_t* scene, const char* id, int depth = kNestedSceneDepth);

// Adds the Gaming PC source to the scene (null: failed).
AddResult dorezo_add_to_scene(obs_scene_t* scene);

// The source of that id and name: the existing one (a new reference) when its id matches, none when
// the name belongs to another kind, else a new one (`*created` set).
obs_source_t* named_source_for(const char* id, const char* name, bool* created);

// auto.json: whether the first-run setup happened; and marking it done.
bool auto_setup_done(const std::string& auto_json_path);
bool auto_setup_mark_done(const std::string& auto_json_path);

// `kind` "Gaming PC" (first run) or "SRT". True when a source was added.
bool auto_setup_add_source(Frontend& frontend, const std::string& kind, const std::string& auto_json_path);

}  // namespace kvplugin
