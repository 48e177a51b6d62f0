#pragma once
// The receiver's web panel as an OBS dock ("korvanel-dock", titled "Korvanel"): a browser panel
// made by OBS's obs-browser module that opens obs-dock.html, a small page written into the
// plug-in's data folder. The page waits until the receiver's panel server answers, checks that it
// is the receiver that wrote the panel files (its dock picture has the size named in panel.dock)
// and then replaces itself with the panel. Everything Qt-specific is found at run time by its
// exported name, so the plug-in has no link-time tie to Qt.
#include <obs-frontend-api.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvplugin {

inline constexpr char kDockId[] = "korvanel-dock";
inline constexpr char kDockTitle[] = "Korvanel";
inline constexpr char kDockPageName[] = "obs-dock.html";
inline constexpr char kDockShownMarker[] = "dock-shown";

// The page, byte for byte as it is written.
std::string_view dock_page();

// The address under which obs-browser opens a local file: "http://absolute/" and the path's
// UTF-8 bytes, with the letters, digits and "-._~/:" as they are, a backslash as '/', every other
// byte as %XX. Empty for a path over 1,040 bytes.
std::string file_url(std::string_view path);

// Writes the page into `folder` through a temporary file moved over the old page; false with the
// error when it could not be written.
bool dock_write_page(const std::string& folder, kvos::ErrorCode* error);

// The folder the page is written into: the user's application data folder as the session's
// environment names it, with "Korvanel" below it (created when missing); the receiver writes its
// panel files there. Empty when it cannot be named or made.
std::string dock_folder();

// The Qt steps, resolved from the Qt libraries loaded in this process by the names OBS's Qt exports
// them under on this system; a missing one skips only the step that needs it.
struct QtSteps {
  void (*set_minimum_size)(void* widget, int w, int h) = nullptr;
  void* (*window)(const void* widget) = nullptr;
  void (*set_visible)(void* widget, bool visible) = nullptr;
  void (*resize)(void* widget, const void* size) = nullptr;  // size: a QSize {int w, h}
  void (*delete_later)(void* object) = nullptr;
};
QtSteps qt_steps_resolve();

// The dock's life: made after all modules loaded, shown the first time at FINISHED_LOADING (a
// "dock-shown" marker in `config_dir` keeps it from being forced visible again), its panel's
// deletion queued at EXIT, forgotten at unload.
struct Dock {
  void* widget = nullptr;  // the obs-browser panel, owned by OBS once accepted
  bool accepted = false;   // OBS took it as a dock
};
void dock_create(Dock& dock, const std::string& folder);
// `main_window`: OBS's main window (the dock's top window when it is docked).
void dock_first_show(Dock& dock, const std::string& config_dir, void* main_window);
// The frontend callback added when OBS accepted the dock (param: the Dock).
void dock_frontend_event(enum obs_frontend_event event, void* param);
void dock_forget(Dock& dock);

}  // namespace kvplugin
