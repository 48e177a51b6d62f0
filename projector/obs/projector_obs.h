#pragma once
// korvanel-projector inside OBS: the module's load and unload, the proc handlers, Tools menu
// items, toggle hotkey and projector.json, the sessions (source hooks, window thread, OBS
// display, draw callback) and the mailbox on OBS's UI task queue.
#include <obs-module.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/projector_window.h"
#include "plugin/core/frontend.h"

namespace kvproj_obs {

inline constexpr char kModuleDescription[] = "Korvanel: send OBS to TikTok LIVE Studio as a full-quality window";
inline constexpr char kMenuSend[] = "Korvanel: Send to LIVE Studio";
inline constexpr char kMenuSendSelected[] = "Korvanel: Send only the selected scene or source to LIVE Studio";
inline constexpr char kMenuStop[] = "Korvanel: Stop sending to LIVE Studio";
inline constexpr char kHotkeyName[] = "korvanel_projector.toggle";
inline constexpr char kHotkeyDescription[] = "Korvanel: Send to LIVE Studio (on/off)";

// Window messages between the plug-in's threads.
inline constexpr unsigned kMsgResize = 0x8001;   // param: session number
inline constexpr unsigned kMsgRestore = 0x8003;  // show a minimised window again
inline constexpr unsigned kMsgStopWake = 0x8005; // the session's stop was set

void set_module_pointer(obs_module_t* module);
bool module_load(kvplugin::Frontend& frontend);
void module_unload();

// The window layer each window thread makes (the system's by default).
using WindowFactory = std::function<std::unique_ptr<kvos::ProjectorWindow>()>;
void set_window_factory(WindowFactory factory);

}  // namespace kvproj_obs
