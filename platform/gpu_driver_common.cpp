/*
 * Binds the CUDA entry points of an already opened library into a local table, copies it to the
 * driver record only when none is missing, then runs cuInit.
 */
#include "platform/gpu_driver.h"

namespace kvos {

void check_cuda_driver(CudaDriver& d, bool interop) {
  d.loaded = d.library.valid();
  // Returns before any lookup, so an empty d.missing alone does not mean the driver is usable.
  if (!d.loaded) return;
  CudaEntryPoints e;
  // Each entry point by its exported name; the first one missing is named and nothing is kept.
  auto need = [&](const char* name, auto& slot) {
    // Skips the remaining lookups after a failure, so d.missing keeps the first name.
    if (!d.missing.empty()) return;
    d.library.bind(name, slot);
    if (!slot) d.missing = name;
  };
  need("cuInit", e.cuInit);
  need("cuDevicePrimaryCtxRetain", e.cuDevicePrimaryCtxRetain);
  need("cuDevicePrimaryCtxRelease_v2", e.cuDevicePrimaryCtxRelease_v2);
  need("cuCtxPushCurrent_v2", e.cuCtxPushCurrent_v2);
  need("cuCtxPopCurrent_v2", e.cuCtxPopCurrent_v2);
  need("cuMemcpy2D_v2", e.cuMemcpy2D_v2);
  if (interop) {
    need("cuD3D11GetDevice", e.cuD3D11GetDevice);
    need("cuGraphicsD3D11RegisterResource", e.cuGraphicsD3D11RegisterResource);
    need("cuGraphicsUnregisterResource", e.cuGraphicsUnregisterResource);
    need("cuGraphicsMapResources", e.cuGraphicsMapResources);
    need("cuGraphicsUnmapResources", e.cuGraphicsUnmapResources);
    need("cuGraphicsSubResourceGetMappedArray", e.cuGraphicsSubResourceGetMappedArray);
  }
  if (!d.missing.empty()) return;
  d.entry = e;
  d.initialised = e.cuInit(0) == 0;
  d.ready = d.initialised;
}

}  // namespace kvos
