#include "platform/d3d11_textures.h"

namespace kvos {

// OBS draws with OpenGL here: there is never a Direct3D 11 texture to fill.
bool d3d11_update_textures(void*, const D3d11Plane*, std::size_t) { return false; }

}  // namespace kvos
