#pragma once
// Calls of OBS 30/31 that the plug-in uses, in one place. Each goes to the real function when the
// running libobs (or obs-frontend-api) exports it, resolved by name at run time, and otherwise to
// the closest form that OBS 29 offers; the behaviour on 29 is given with each call.
#include <obs.h>

#include <string>

namespace kvcompat {

// --- source identity ---

// The private-settings key that holds the plug-in's own source UUID on an OBS without UUIDs.
inline constexpr char kUuidKey[] = "korvanel_uuid";

// The source's UUID: obs_source_get_uuid where it exists. On 29: a lower-case RFC 4122 version 4
// UUID kept in the source's private settings (so it is saved with the scene collection and
// survives restarts), made on first use. A duplicate of a source (which OBS copies together with
// its private settings) gets a fresh one the first time it is asked while the original still
// exists. Empty for a null source.
std::string source_uuid(obs_source_t* source);

// The source's UUID as it stands, never made: obs_source_get_uuid where it exists; on 29 the
// plug-in-made UUID in its private settings, empty when it has none (the projector only compares).
std::string source_stored_uuid(obs_source_t* source);

// A new reference to the source with that UUID, or null: obs_get_source_by_uuid where it exists.
// On 29: every source (scenes and groups included) is enumerated and compared.
obs_source_t* source_by_uuid(const char* uuid);

// True when the running libobs has real source UUIDs.
bool has_native_uuids();

// Lets go of the record of which source holds which plug-in-made UUID (at module unload).
void forget_uuids();

// A fresh lower-case RFC 4122 version 4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string make_uuid();

// --- filter order ---

// The filter's position among the source's filters (0 first), or -1 when it is not one of them:
// obs_source_filter_get_index where it exists. On 29: the filters are enumerated and counted.
int source_filter_get_index(obs_source_t* source, obs_source_t* filter);
// Moves the filter to that position (the last place when past the end): obs_source_filter_set_index
// where it exists. On 29: one step at a time with obs_source_filter_set_order, which gives the
// same order.
void source_filter_set_index(obs_source_t* source, obs_source_t* filter, std::size_t index);

// --- main "rendered" callback ---

using RenderedCallback = void (*)(void* param);

// Called once per frame after OBS has rendered its main texture: obs_add_main_rendered_callback
// where it exists. On 29: a tick callback (obs_add_tick_callback) on the graphics thread, run in
// OBS's graphics context before each frame is rendered; obs_get_main_texture there holds the
// previous frame's picture, as it does on 30 after the frame. (29's main render callbacks run after
// the main texture was cleared for the new frame and would read black.) Callers only read the main
// texture, so the picture's frame is the only difference.
void add_main_rendered_callback(RenderedCallback callback, void* param);
void remove_main_rendered_callback(RenderedCallback callback, void* param);

// --- scene item transform ---

// obs_sceneitem_get_info2 where it exists (it adds crop-to-bounds). On 29: obs_sceneitem_get_info,
// with crop_to_bounds reported false, which is what 29 draws.
struct TransformInfo {
  obs_transform_info info;  // without crop-to-bounds
  bool crop_to_bounds = false;
};
void sceneitem_get_info2(const obs_sceneitem_t* item, TransformInfo* out);

// --- docks ---

// obs_frontend_add_dock_by_id where it exists. On 29 there is no id form: nothing is added and
// false is returned; the caller keeps its panel reachable from the Tools menu instead.
bool frontend_add_dock_by_id(const char* id, const char* title, void* widget);

// --- services ---

// obs_service_get_connect_info(service, server) where it exists; on 29 obs_service_get_url.
std::string service_server_url(const obs_service_t* service);

}  // namespace kvcompat
