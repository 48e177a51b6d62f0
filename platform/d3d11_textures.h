#pragma once
// Filling Direct3D 11 textures that another component made (OBS's graphics) from memory. The
// device and the textures come as the plain pointers OBS hands out (ID3D11Device*,
// ID3D11Texture2D*); a system without Direct3D has none and every call fails.
#include <cstddef>

namespace kvos {

struct D3d11Plane {
  void* texture = nullptr;       // ID3D11Texture2D*, one mip level, not dynamic
  const void* bytes = nullptr;   // the rows, top first
  unsigned int row_pitch = 0;    // bytes from one row to the next
};
// Copies each plane into subresource 0 of its texture (the whole texture) through the device's
// immediate context, in order. False, with nothing copied, when no device or no immediate context
// is there, or a plane lacks its texture or bytes.
bool d3d11_update_textures(void* d3d11_device, const D3d11Plane* planes, std::size_t count);

}  // namespace kvos
