#pragma once
// The Windows OBS test host: an obs.dll and an obs-frontend-api.dll of the test kit that export the
// functions the plug-in modules import, record what a module registers and answer like libobs where
// the tests need it. A test program links both, loads a module with LoadLibrary (its imports bind to
// these two DLLs, which sit beside the program) and reads the records back through this C interface.
//
// Records are lines of text, one kind at a time, so that no C++ object crosses a DLL boundary:
//   obs.dll          "proc"        one declaration per proc handler added, in order
//                    "hotkey"      "register <id> <name>|<description>", "load <id> <json>",
//                                  "save <id>", "unregister <id>"
//                    "log"         "<level> <text>" per blog call
//                    "task"        "<type> queued" / "<type> ran" per obs_queue_task and its run
//                    "unexpected"  the name of each function the host does not implement, per call
//   frontend         "menu"        one Tools menu item text per line, in order
//                    "event"       "add" / "remove" per event callback change
//                    "save"        "add" / "remove" per save callback change
//   obs.dll          "source"      "<id> type=<n> size=<sizeof info> flags=0x<output flags>" per source
//                    "callback"    "<main_render|tick|raw_audio> add" / "... remove" per main loop callback
//                    "signal"      "connect <signal>" / "disconnect <signal>" on OBS's own signal handler
//   frontend         "dock"        "add <id>|<title>" per dock added by id
//   stand-ins        "browser"     what the stand-in obs-browser's factory was asked
//                    "qt"          each Qt member function called on the stand-in Qt libraries
#include <cstddef>

#include <callback/calldata.h>

#ifdef KVTEST_OBS_HOST_BUILD
#define KVTEST_OBS_API extern "C" __declspec(dllexport)
#else
#define KVTEST_OBS_API extern "C" __declspec(dllimport)
#endif
#ifdef KVTEST_FRONTEND_HOST_BUILD
#define KVTEST_FRONTEND_API extern "C" __declspec(dllexport)
#else
#define KVTEST_FRONTEND_API extern "C" __declspec(dllimport)
#endif

// Copies the records of `kind`, newline-separated, into out (cut to cap - 1 bytes, always ended by a
// NUL when cap > 0); returns the full length.
KVTEST_OBS_API std::size_t kvtest_obs_records(const char* kind, char* out, std::size_t cap);
KVTEST_OBS_API void kvtest_obs_clear_records();
// The folder obs_module_get_config_path answers in (UTF-8, no trailing slash).
KVTEST_OBS_API void kvtest_obs_set_config_dir(const char* dir);
// The module's data folder obs_find_module_file looks in (UTF-8, no trailing slash; empty: none).
KVTEST_OBS_API void kvtest_obs_set_module_data_dir(const char* dir);
// Runs the UI tasks queued so far on the calling thread, which counts as OBS's UI thread from its first
// call on; returns how many ran.
KVTEST_OBS_API std::size_t kvtest_obs_run_ui_tasks();
// Calls the proc handler whose declaration names `name`; false when none does.
KVTEST_OBS_API bool kvtest_obs_proc_call(const char* name, calldata_t* data);
// Calls the function a stub stands for: records its name under "unexpected".
KVTEST_OBS_API void kvtest_obs_unexpected(const char* function);
// Adds a line to the records of `kind` (the test kit's stand-ins of OBS's other libraries record
// what they are called with here).
KVTEST_OBS_API void kvtest_obs_record(const char* kind, const char* line);
// Loads the library (UTF-8 path) that the host then answers as the obs-browser module, through
// obs_get_module, obs_get_module_lib and os_dlsym; null or empty: an OBS without obs-browser again.
// False when the library could not be loaded.
KVTEST_OBS_API bool kvtest_obs_set_browser_module(const char* path);

KVTEST_FRONTEND_API std::size_t kvtest_frontend_records(const char* kind, char* out, std::size_t cap);
// Fires a frontend event at every registered callback, as OBS does on its UI thread.
KVTEST_FRONTEND_API void kvtest_frontend_fire(int event);
// Runs a Tools menu item's action by its text; false when there is no such item.
KVTEST_FRONTEND_API bool kvtest_frontend_menu_click(const char* text);
// Forgets the records, menu items and event callbacks, as a new OBS window would start without them.
KVTEST_FRONTEND_API void kvtest_frontend_reset();
// Event callbacks registered now.
KVTEST_FRONTEND_API std::size_t kvtest_frontend_event_callbacks();
