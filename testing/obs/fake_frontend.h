#pragma once
// A stand-in for OBS's frontend: keeps the callbacks and menu items the plug-in registers, fires
// frontend events when a test asks, and answers the frontend's questions from fields the test sets.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/core/frontend.h"
#include "testing/temp_dir.h"

namespace kvtest {

class FakeFrontend final : public kvplugin::Frontend {
 public:
  // A profile folder that is not there (as a test that sets none has it), inside a folder of this
  // test program's own: one at a fixed place that another test made would be found and written to.
  static std::string absent_profile_path() {
    static const TempDir own;
    return own.file("basic/profiles/Untitled");
  }

  struct MenuItem {
    std::string text;
    MenuCallback callback;
    void* param;
  };

  ~FakeFrontend() override { set_scene(nullptr); }

  void add_event_callback(EventCallback callback, void* param) override {
    callbacks.emplace_back(callback, param);
  }
  void remove_event_callback(EventCallback callback, void* param) override {
    auto it = std::find(callbacks.begin(), callbacks.end(), std::make_pair(callback, param));
    if (it != callbacks.end()) callbacks.erase(it);
  }
  void add_tools_menu_item(const char* text, MenuCallback callback, void* param) override {
    menu.push_back({text, callback, param});
  }
  obs_source_t* current_scene() override { return scene ? obs_source_get_ref(scene) : nullptr; }
  bool streaming_active() override { return streaming; }
  bool recording_active() override { return recording; }
  obs_output_t* streaming_output() override { return nullptr; }
  obs_service_t* streaming_service() override { return service; }
  std::string current_profile_path() override { return profile_path; }
  config_t* profile_config() override { return profile_settings; }
  bool virtualcam_active() override { return virtualcam; }
  bool replay_buffer_active() override { return replay_buffer; }
  obs_output_t* replay_buffer_output() override { return replay_output ? obs_output_get_ref(replay_output) : nullptr; }
  void streaming_start() override { ++streaming_starts; }
  // Like OBS, the replay buffer follows at once; the test fires the events it wants to see.
  void replay_buffer_start() override {
    ++replay_starts;
    replay_buffer = true;
  }
  void replay_buffer_stop() override {
    ++replay_stops;
    replay_buffer = false;
  }
  void streaming_stop() override {
    ++streaming_stops;
    streaming = false;
  }
  void save() override {
    ++saves;
    if (on_save) on_save();
  }
  void add_save_callback(SaveCallback callback, void* param) override { save_callbacks.emplace_back(callback, param); }
  void remove_save_callback(SaveCallback callback, void* param) override {
    auto it = std::find(save_callbacks.begin(), save_callbacks.end(), std::make_pair(callback, param));
    if (it != save_callbacks.end()) save_callbacks.erase(it);
  }
  // OBS saving (saving true) or loading (false) a collection: every save callback gets `data`.
  void run_save_callbacks(obs_data_t* data, bool saving) {
    auto copy = save_callbacks;
    for (auto& [cb, param] : copy) cb(data, saving, param);
  }
  std::string current_scene_collection() override { return collection; }
  bool preview_program_mode_active() override { return studio_mode; }
  obs_source_t* current_preview_scene() override {
    return studio_mode && preview_scene ? obs_source_get_ref(preview_scene) : nullptr;
  }
  std::string current_profile() override { return profile; }
  std::vector<obs_source_t*> scenes() override {
    std::vector<obs_source_t*> out;
    for (obs_source_t* s : scene_list) out.push_back(obs_source_get_ref(s));
    return out;
  }

  std::vector<std::string> profiles() override { return profile_list; }
  std::vector<std::string> scene_collections() override { return collection_list; }
  void set_current_scene(obs_source_t* source) override { set_scene(source); }
  // OBS switches only to a list entry; a name that is not there leaves things as they are.
  void set_current_profile(const char* name) override {
    if (std::find(profile_list.begin(), profile_list.end(), name) != profile_list.end()) profile = name;
  }
  void set_current_scene_collection(const char* name) override {
    if (on_set_collection) return on_set_collection(name);
    if (std::find(collection_list.begin(), collection_list.end(), name) != collection_list.end()) collection = name;
  }
  // OBS's "Add" of a collection; without a hook the name is listed and made current.
  bool add_scene_collection(const char* name) override {
    ++collection_adds;
    if (on_add_collection) return on_add_collection(name);
    collection_list.emplace_back(name);
    collection = name;
    return true;
  }
  bool virtualcam_available() override { return virtualcam_there; }
  // Like OBS without a virtual camera device: the camera stays off unless the test allows it.
  void start_virtualcam() override {
    ++virtualcam_starts;
    if (virtualcam_works) virtualcam = true;
  }
  void stop_virtualcam() override {
    ++virtualcam_stops;
    virtualcam = false;
  }

  // Fires an event to every callback, in registration order, as OBS does.
  void fire(enum obs_frontend_event event) {
    auto copy = callbacks;
    for (auto& [cb, param] : copy) cb(event, param);
  }
  // Takes its own reference to the scene's source (null clears).
  void set_scene(obs_source_t* source) {
    if (scene) obs_source_release(scene);
    scene = source ? obs_source_get_ref(source) : nullptr;
  }

  std::vector<std::pair<EventCallback, void*>> callbacks;
  std::vector<std::pair<SaveCallback, void*>> save_callbacks;
  std::vector<MenuItem> menu;
  obs_source_t* scene = nullptr;
  obs_service_t* service = nullptr;
  bool streaming = false;
  bool recording = false;
  bool virtualcam = false;
  bool replay_buffer = false;
  obs_output_t* replay_output = nullptr;  // not owned
  int streaming_starts = 0;
  int replay_starts = 0, replay_stops = 0;
  int streaming_stops = 0;
  int saves = 0;
  std::string profile_path = absent_profile_path();
  std::string collection = "Untitled";
  std::string profile = "Untitled";
  config_t* profile_settings = nullptr;  // the profile's basic.ini; not owned, null: none
  bool studio_mode = false;
  obs_source_t* preview_scene = nullptr;  // not owned
  std::vector<obs_source_t*> scene_list;  // not owned: the test keeps its scenes alive
  std::vector<std::string> profile_list = {"Untitled"};
  std::vector<std::string> collection_list = {"Untitled"};
  bool virtualcam_works = false;
  bool virtualcam_there = false;  // OBS made a virtual camera output
  std::function<bool(const std::string&)> on_add_collection;
  // OBS's own work behind a save and a switch of collections, when a test models it.
  std::function<void()> on_save;
  std::function<void(const std::string&)> on_set_collection;
  int collection_adds = 0;
  int virtualcam_starts = 0;
  int virtualcam_stops = 0;
};

}  // namespace kvtest
