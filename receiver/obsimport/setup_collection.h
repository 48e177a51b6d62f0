#pragma once
// The walk over a setup bundle's scene collection and the cleaning that runs before it is
// previewed: every source, group, transition, global audio device and filter (filters of filters
// too) is visited in one fixed order; the visitors here strip settings that point at the gaming
// PC's pages, files and streams, drop plug-in settings that cannot travel and list what they
// dropped. (The local import's rewrite has its own walk with other rules for an item's kind.)
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"

namespace kvobsimport {

// The role of a visited object: "source" (an element of "sources" or "groups"), "transition",
// "global" (a top-level DesktopAudioDevice*/AuxAudioDevice* member) or "filter".
using SourceVisitor = std::function<void(Json& object, std::string_view role)>;

// Visits "sources", "groups", "transitions", then the global devices; after each object its filters,
// depth first. Lists of other kinds and elements that are not objects are skipped.
void collection_for_each_source(Json& collection, const SourceVisitor& visit);

// "versioned_id" when it is a non-empty string, else "id" as text.
std::string source_type_id(const Json& object);
// A top-level member name that OBS uses for a global audio device.
bool is_global_audio_member(std::string_view name);

// The visitors.
void collect_source_names(const Json& object, std::set<std::string>& names);
void media_source_settings(Json& object);
void filter_settings(Json& object, std::vector<std::string>& removed, const std::set<std::string>& names);
// Removes every string not in names, at any depth.
void keep_source_names(Json& value, const std::set<std::string>& names);

// Removes the top-level keys and "modules" entries that are not carried and the plug-in settings of
// items; returns what it removed, in the order found.
std::vector<std::string> strip_keys_not_carried(Json& collection);
// The user's message for that list (twelve names at most, then ", ...").
std::string plugin_settings_note(const std::vector<std::string>& names);

// Secrets, "modules"/"scripts-tool", settings not carried and local media settings removed in
// place; returns the names of the settings not carried.
std::vector<std::string> setup_collection_prepare(Json& collection);

}  // namespace kvobsimport
