/*
 * Defines OBS's frontend C functions and forwards each call to one installed C++ frontend. The
 * installed pointer is the only state here; callbacks, menu items and answers live in the frontend
 * itself. Without a frontend, actions do nothing and questions get false, null or an empty list.
 * Text answers are copied into OBS's allocator, because a C caller cannot hold the C++ strings.
 * Install the frontend before the module makes calls that must reach it.
 */
#include "testing/obs/frontend_api.h"

#include <util/bmem.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace kvtest {
namespace {

// Each function loads this once and uses that one value for both the null test and the call, so a
// change to null in between cannot make it call through null. The frontend is not owned and must
// outlive any call under way.
std::atomic<kvplugin::Frontend*> installed{nullptr};

}  // namespace

// Only the pointer changes: callbacks registered with the former frontend stay there and are not
// carried over.
void set_frontend_api(kvplugin::Frontend* frontend) { installed.store(frontend); }

}  // namespace kvtest

using kvtest::installed;

// The functions the plug-in calls, with the signatures of obs-frontend-api.h.
extern "C" {

// With no frontend installed the registration is dropped, not kept for a later one.
void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void* private_data) {
  if (auto* f = installed.load()) f->add_event_callback(callback, private_data);
}

// Removal goes to the frontend installed now, so it must be the one that took the registration.
void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void* private_data) {
  if (auto* f = installed.load()) f->remove_event_callback(callback, private_data);
}

void obs_frontend_add_tools_menu_item(const char* name, obs_frontend_cb callback, void* private_data) {
  if (auto* f = installed.load()) f->add_tools_menu_item(name, callback, private_data);
}

obs_source_t* obs_frontend_get_current_scene(void) {
  auto* f = installed.load();
  // The reference the frontend took passes on to the caller, who releases it.
  return f ? f->current_scene() : nullptr;
}

bool obs_frontend_streaming_active(void) {
  auto* f = installed.load();
  return f && f->streaming_active();
}

bool obs_frontend_recording_active(void) {
  auto* f = installed.load();
  return f && f->recording_active();
}

bool obs_frontend_virtualcam_active(void) {
  auto* f = installed.load();
  return f && f->virtualcam_active();
}

bool obs_frontend_replay_buffer_active(void) {
  auto* f = installed.load();
  return f && f->replay_buffer_active();
}

obs_output_t* obs_frontend_get_streaming_output(void) {
  auto* f = installed.load();
  return f ? f->streaming_output() : nullptr;
}

obs_output_t* obs_frontend_get_replay_buffer_output(void) {
  auto* f = installed.load();
  // As with the current scene, FakeFrontend adds a reference here that the caller must release.
  return f ? f->replay_buffer_output() : nullptr;
}

obs_service_t* obs_frontend_get_streaming_service(void) {
  auto* f = installed.load();
  // FakeFrontend returns this pointer without adding a reference, so the caller has none to
  // release.
  return f ? f->streaming_service() : nullptr;
}

char* obs_frontend_get_current_profile_path(void) {
  auto* f = installed.load();
  if (!f) return nullptr;
  const std::string path = f->current_profile_path();
  // The local string ends with this call, so the caller gets its own copy to free with bfree; an
  // empty path becomes null.
  return path.empty() ? nullptr : bstrdup(path.c_str());
}

config_t* obs_frontend_get_profile_config(void) {
  auto* f = installed.load();
  return f ? f->profile_config() : nullptr;
}

void obs_frontend_streaming_start(void) {
  if (auto* f = installed.load()) f->streaming_start();
}

void obs_frontend_streaming_stop(void) {
  if (auto* f = installed.load()) f->streaming_stop();
}

void obs_frontend_save(void) {
  if (auto* f = installed.load()) f->save();
}

void obs_frontend_add_save_callback(obs_frontend_save_cb callback, void* private_data) {
  if (auto* f = installed.load()) f->add_save_callback(callback, private_data);
}

void obs_frontend_remove_save_callback(obs_frontend_save_cb callback, void* private_data) {
  if (auto* f = installed.load()) f->remove_save_callback(callback, private_data);
}

char* obs_frontend_get_current_scene_collection(void) {
  auto* f = installed.load();
  if (!f) return nullptr;
  const std::string name = f->current_scene_collection();
  return name.empty() ? nullptr : bstrdup(name.c_str());
}

bool obs_frontend_preview_program_mode_active(void) {
  auto* f = installed.load();
  return f && f->preview_program_mode_active();
}

obs_source_t* obs_frontend_get_current_preview_scene(void) {
  auto* f = installed.load();
  return f ? f->current_preview_scene() : nullptr;
}

void obs_frontend_get_scenes(struct obs_frontend_source_list* sources) {
  auto* f = installed.load();
  if (!f || !sources) return;
  // Appends to the caller's array, which must be initialised already. Each scene's reference moves
  // into the list, and the caller releases it when freeing the list.
  for (obs_source_t* s : f->scenes()) da_push_back(sources->sources, &s);
}

char* obs_frontend_get_current_profile(void) {
  auto* f = installed.load();
  if (!f) return nullptr;
  const std::string name = f->current_profile();
  return name.empty() ? nullptr : bstrdup(name.c_str());
}

// A null-terminated array of names in one allocation, as OBS hands them out (freed with bfree).
static char** name_list(const std::vector<std::string>& names) {
  // Room for the pointers and their closing null, then the texts with their terminators. With
  // 8-byte pointers, "ab" and "c" need 3 * 8 + 3 + 2 = 29 bytes.
  std::size_t bytes = (names.size() + 1) * sizeof(char*);
  for (const std::string& n : names) bytes += n.size() + 1;
  // Zeroed memory supplies the closing null pointer, which the loop below never writes.
  auto** list = static_cast<char**>(bzalloc(bytes));
  // The texts start right after the closing null pointer, so one bfree of the list releases them
  // too.
  char* text = reinterpret_cast<char*>(list + names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    list[i] = text;
    std::memcpy(text, names[i].c_str(), names[i].size() + 1);
    text += names[i].size() + 1;
  }
  return list;
}

char** obs_frontend_get_profiles(void) {
  auto* f = installed.load();
  // Without a frontend the result is still an allocated array, holding just the closing null, so a
  // caller can walk and free it as usual.
  return name_list(f ? f->profiles() : std::vector<std::string>{});
}

char** obs_frontend_get_scene_collections(void) {
  auto* f = installed.load();
  return name_list(f ? f->scene_collections() : std::vector<std::string>{});
}

void obs_frontend_set_current_scene(obs_source_t* scene) {
  if (auto* f = installed.load()) f->set_current_scene(scene);
}

void obs_frontend_set_current_profile(const char* profile) {
  if (auto* f = installed.load()) f->set_current_profile(profile);
}

void obs_frontend_set_current_scene_collection(const char* collection) {
  if (auto* f = installed.load()) f->set_current_scene_collection(collection);
}

bool obs_frontend_add_scene_collection(const char* name) {
  auto* f = installed.load();
  return f && f->add_scene_collection(name);
}

void obs_frontend_start_virtualcam(void) {
  if (auto* f = installed.load()) f->start_virtualcam();
}

void obs_frontend_stop_virtualcam(void) {
  if (auto* f = installed.load()) f->stop_virtualcam();
}

}  // extern "C"
