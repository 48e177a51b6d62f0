#include "projector/obs/obs_window.h"

namespace kvproj_obs {

// The Win32 layer hands out its window handle as the native display.
void describe_window(const kvos::ProjectorWindow& window, gs_window* out) { out->hwnd = window.native_display(); }

}  // namespace kvproj_obs
