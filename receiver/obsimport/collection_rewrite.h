#pragma once
// The local import's rewrite of an OBS scene collection picked on this PC: every source that
// captures something here (a game, a window, a screen, a camera, a microphone, the desktop sound,
// one application's sound) becomes the matching source of the gaming PC's feed, the plug-in's
// older SRT sources are upgraded the same way, every local file the collection uses goes into the
// media cache with its setting pointing at the cached copy, and module settings that would act on
// this PC's windows are switched off. The result is the changed collection and the manifest of
// what was replaced and which files travel with it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/core/json.h"
#include "receiver/obsimport/import_records.h"

namespace kvobsimport {

// One source-like object of a collection, in walk order.
struct CollectionEntry {
  std::string location;  // JSON pointer within the collection
  std::string kind;      // "id" (else "versioned_id") without its "_v<digits>" suffix
  std::string role;      // "source", "global" or "item_transition"
};

// What replaces a local capture: the gaming PC's source, its feed and the settings kept for the
// report.
struct ReplacementRow {
  std::string id;
  std::string feed;
  std::vector<std::string> keys;
};

// The row for a local capture kind, or nullptr. Windows' capture kinds and this platform's
// (X11 and PipeWire screen and window captures, V4L2 cameras, PulseAudio input and output).
const ReplacementRow* capture_kind_row(std::string_view kind);

// Appends the entries found under the node; the top call passes the whole collection, an empty
// location, an empty role and depth 0.
void collection_walk(const Json& node, const std::string& location, std::string_view role, int depth,
                     std::vector<CollectionEntry>& out);

// The row for an upgraded korvanel_source or korvanel_audio_track (by its "track" setting).
ReplacementRow source_tracks_map(std::string_view kind, const Json& settings);

// (`capture_targets`, the executable named by a window capture's "window", is in setup_preview.h.)

// Appends the picture-hiding colour filter to a source.
void hide_desktop_audio_filter(Json& source);

// The changed collection and the manifest {"version":1,"cache_folder","collection",
// "sources_replaced","files"}. Throws "Expected OBS collection" for anything but an object with a
// non-blank "name" and a "sources" array; errors of the media cache pass through.
std::pair<Json, Json> collection_rewrite(RewriteContext& ctx, Json collection);

}  // namespace kvobsimport
