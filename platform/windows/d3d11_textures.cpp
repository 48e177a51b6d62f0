#include "platform/d3d11_textures.h"

#include <windows.h>

#include <d3d11.h>

namespace kvos {

bool d3d11_update_textures(void* d3d11_device, const D3d11Plane* planes, std::size_t count) {
  if (!d3d11_device || (count && !planes)) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (!planes[i].texture || !planes[i].bytes) return false;
  ID3D11DeviceContext* context = nullptr;
  static_cast<ID3D11Device*>(d3d11_device)->GetImmediateContext(&context);
  if (!context) return false;
  // Non-dynamic textures take whole-subresource copies from memory without a staging texture.
  for (std::size_t i = 0; i < count; ++i)
    context->UpdateSubresource(static_cast<ID3D11Resource*>(static_cast<ID3D11Texture2D*>(planes[i].texture)), 0,
                               nullptr, planes[i].bytes, planes[i].row_pitch, 0);
  context->Release();
  return true;
}

}  // namespace kvos
