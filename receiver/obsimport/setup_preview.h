#pragma once
// The setup preview: the bundle's (already cleaned) scene collection gets free names on this PC, its
// media and script paths point at the copies the stage will hold, the gaming PC's screen, window,
// game and app-sound captures become the Gaming PC's sources, device settings are checked against
// this PC's devices, its profile is imported, and every finding becomes a check message. Nothing is
// written to disk here.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_checks.h"

namespace kvobsimport {

// Throws "The setup's collection is not an OBS scene collection.", "Invalid version number.",
// "No free name", "No free file name", "No media folder on this PC.", "Unsupported OBS profile
// encoding.". The collection is edited and moved into the result.
SetupPreview preview_collection(const SetupManifest& manifest, Json collection,
                                const std::vector<ProfileFile>& profile_files, const ObsInventory& inventory);

// --- the media walk ---
struct RelinkContext {
  SetupPreview& preview;
  std::map<std::string, const SetupMediaEntry*> media;  // keyed by setup_path_key of "original"
  const ObsInventory& inventory;
  std::set<std::string> relinked;
};
void relink_collection_media(Json& collection, RelinkContext& context);
void relink_source_settings(Json& object, RelinkContext& context);
void media_relink(RelinkContext& context, Json& value);
std::string relink_join(std::string_view folder, std::string_view name);
// A file URL of a path: of this PC ("/x" gives "file:///x"), a drive path ("file:///C:/x") or a
// network path ("file://server/x"); every byte but letters, digits and -./:_~ percent-encoded.
std::string path_to_file_url(std::string_view path);

// --- the item walk ---
struct SetupItemsContext {
  SetupPreview& preview;
  const ObsInventory& inventory;
  bool picture_sound = false;
  bool desktop_audio = false;
  std::set<std::string> lacking;
};
void setup_items(Json& object, std::string_view role, SetupItemsContext& context);
void replace_with_dorezo(Json& object, std::string_view base_type, SetupPreview& preview);
// The executable named by a window capture's "window" setting (title:class:exe, with "#3A" for ':'
// and "#22" for '#' inside a part), or empty when it names none.
std::string capture_targets(const Json& settings);

}  // namespace kvobsimport
