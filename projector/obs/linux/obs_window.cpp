#include "projector/obs/obs_window.h"

#include <obs-nix-platform.h>

namespace kvproj_obs {

// OBS draws through its own X connection, to the same server the window thread's connection uses.
void describe_window(const kvos::ProjectorWindow& window, gs_window* out) {
  out->id = window.native_id();
  out->display = obs_get_nix_platform_display();
}

}  // namespace kvproj_obs
