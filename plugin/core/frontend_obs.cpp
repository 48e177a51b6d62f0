#include "plugin/core/frontend.h"

#include <util/bmem.h>

namespace kvplugin {
namespace {

class ObsFrontend final : public Frontend {
 public:
  void add_event_callback(EventCallback callback, void* param) override {
    obs_frontend_add_event_callback(callback, param);
  }
  void remove_event_callback(EventCallback callback, void* param) override {
    obs_frontend_remove_event_callback(callback, param);
  }
  void add_tools_menu_item(const char* text, MenuCallback callback, void* param) override {
    obs_frontend_add_tools_menu_item(text, callback, param);
  }
  obs_source_t* current_scene() override { return obs_frontend_get_current_scene(); }
  bool streaming_active() override { return obs_frontend_streaming_active(); }
  bool recording_active() override { return obs_frontend_recording_active(); }
  obs_output_t* streaming_output() override { return obs_frontend_get_streaming_output(); }
  obs_service_t* streaming_service() override { return obs_frontend_get_streaming_service(); }
  std::string current_profile_path() override {
    char* path = obs_frontend_get_current_profile_path();
    std::string out = path ? path : "";
    bfree(path);
    return out;
  }
  config_t* profile_config() override { return obs_frontend_get_profile_config(); }
  bool virtualcam_active() override { return obs_frontend_virtualcam_active(); }
  bool virtualcam_available() override {
    obs_output_t* output = obs_frontend_get_virtualcam_output();
    if (output) obs_output_release(output);
    return output != nullptr;
  }
  bool replay_buffer_active() override { return obs_frontend_replay_buffer_active(); }
  obs_output_t* replay_buffer_output() override { return obs_frontend_get_replay_buffer_output(); }
  void replay_buffer_start() override { obs_frontend_replay_buffer_start(); }
  void replay_buffer_stop() override { obs_frontend_replay_buffer_stop(); }
  void streaming_start() override { obs_frontend_streaming_start(); }
  void streaming_stop() override { obs_frontend_streaming_stop(); }
  void save() override { obs_frontend_save(); }
  void add_save_callback(SaveCallback callback, void* param) override { obs_frontend_add_save_callback(callback, param); }
  void remove_save_callback(SaveCallback callback, void* param) override {
    obs_frontend_remove_save_callback(callback, param);
  }
  std::string current_scene_collection() override {
    char* name = obs_frontend_get_current_scene_collection();
    std::string out = name ? name : "";
    bfree(name);
    return out;
  }
  std::string current_profile() override {
    char* name = obs_frontend_get_current_profile();
    std::string out = name ? name : "";
    bfree(name);
    return out;
  }
  bool preview_program_mode_active() override { return obs_frontend_preview_program_mode_active(); }
  obs_source_t* current_preview_scene() override { return obs_frontend_get_current_preview_scene(); }
  std::vector<obs_source_t*> scenes() override {
    struct obs_frontend_source_list list = {};
    obs_frontend_get_scenes(&list);
    std::vector<obs_source_t*> out(list.sources.array, list.sources.array + list.sources.num);
    da_free(list.sources);  // the references now belong to the caller
    return out;
  }
  std::vector<std::string> profiles() override { return names(obs_frontend_get_profiles()); }
  std::vector<std::string> scene_collections() override { return names(obs_frontend_get_scene_collections()); }
  void set_current_scene(obs_source_t* scene) override { obs_frontend_set_current_scene(scene); }
  void set_current_profile(const char* name) override { obs_frontend_set_current_profile(name); }
  void set_current_scene_collection(const char* name) override { obs_frontend_set_current_scene_collection(name); }
  bool add_scene_collection(const char* name) override { return obs_frontend_add_scene_collection(name); }
  void start_virtualcam() override { obs_frontend_start_virtualcam(); }
  void stop_virtualcam() override { obs_frontend_stop_virtualcam(); }

 private:
  // Takes a null-terminated list of names that OBS allocated.
  static std::vector<std::string> names(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.emplace_back(*p);
    bfree(list);
    return out;
  }
};

}  // namespace

Frontend& obs_frontend() {
  static ObsFrontend frontend;
  return frontend;
}

}  // namespace kvplugin
