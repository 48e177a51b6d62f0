#pragma once
// The plug-in reaches OBS's frontend (its window, menus and frontend events) only through this
// interface. In OBS it is obs-frontend-api; a host without OBS's window never fires frontend
// events, so tests drive the plug-in through a fake that fires them by hand.
#include <obs-frontend-api.h>
#include <obs.h>

#include <string>
#include <vector>

namespace kvplugin {

class Frontend {
 public:
  using EventCallback = void (*)(enum obs_frontend_event event, void* param);
  using MenuCallback = void (*)(void* param);

  virtual ~Frontend() = default;

  virtual void add_event_callback(EventCallback callback, void* param) = 0;
  virtual void remove_event_callback(EventCallback callback, void* param) = 0;
  virtual void add_tools_menu_item(const char* text, MenuCallback callback, void* param) = 0;

  // A new reference to the program scene's source, or null.
  virtual obs_source_t* current_scene() = 0;
  virtual bool streaming_active() = 0;
  virtual bool recording_active() = 0;
  // A new reference to the streaming output, or null.
  virtual obs_output_t* streaming_output() = 0;
  // The streaming service (not a new reference), or null.
  virtual obs_service_t* streaming_service() = 0;
  // The folder of the current profile; empty without one.
  virtual std::string current_profile_path() = 0;
  // The current profile's configuration as OBS holds it (not a new reference), or null: callers
  // then open the profile folder's basic.ini themselves.
  virtual config_t* profile_config() { return nullptr; }

  // Outputs and the collection, for the on-air guard and the receiver's requests (defaults: a
  // frontend without them).
  virtual bool virtualcam_active() { return false; }
  virtual bool replay_buffer_active() { return false; }
  // A new reference to the replay buffer's output, or null.
  virtual obs_output_t* replay_buffer_output() { return nullptr; }
  virtual void streaming_start() {}
  virtual void replay_buffer_start() {}
  virtual void replay_buffer_stop() {}
  virtual void streaming_stop() {}
  // Saves the scene collection.
  virtual void save() {}
  // OBS's save callbacks: run with the collection's data when OBS saves it (saving true) and when
  // it loads one (saving false).
  using SaveCallback = void (*)(obs_data_t* save_data, bool saving, void* param);
  virtual void add_save_callback(SaveCallback callback, void* param) { (void)callback, (void)param; }
  virtual void remove_save_callback(SaveCallback callback, void* param) { (void)callback, (void)param; }

  // The collection as the scene editor reads it (defaults: a frontend without one).
  // The current scene collection's name; empty without one.
  virtual std::string current_scene_collection() { return {}; }
  // The current profile's name; empty without one.
  virtual std::string current_profile() { return {}; }
  virtual bool preview_program_mode_active() { return false; }
  // A new reference to the studio mode's preview scene, or null.
  virtual obs_source_t* current_preview_scene() { return nullptr; }
  // New references to the frontend's scenes in its order; the caller releases them.
  virtual std::vector<obs_source_t*> scenes() { return {}; }

  // What the gaming PC's panel reads and switches (defaults: a frontend without them).
  virtual std::vector<std::string> profiles() { return {}; }
  virtual std::vector<std::string> scene_collections() { return {}; }
  virtual void set_current_scene(obs_source_t* scene) { (void)scene; }
  virtual void set_current_profile(const char* name) { (void)name; }
  virtual void set_current_scene_collection(const char* name) { (void)name; }
  // Makes a new, empty scene collection and switches to it, as OBS's own "Add" does; false when
  // OBS did not make it.
  virtual bool add_scene_collection(const char* name) {
    (void)name;
    return false;
  }
  // Whether OBS has a virtual camera output to start (false without a camera device).
  virtual bool virtualcam_available() { return false; }
  virtual void start_virtualcam() {}
  virtual void stop_virtualcam() {}
};

// obs-frontend-api; one object for the process.
Frontend& obs_frontend();

}  // namespace kvplugin
