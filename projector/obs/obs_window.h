#pragma once
// What OBS needs to draw into a projector window: each window system names its windows in its own
// way (an X11 window and OBS's X connection; a Win32 window handle).
#include <obs.h>

#include "platform/projector_window.h"

namespace kvproj_obs {

void describe_window(const kvos::ProjectorWindow& window, gs_window* out);

}  // namespace kvproj_obs
