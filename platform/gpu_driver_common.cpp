#include "platform/gpu_driver.h"

namespace kvos {

// The entry points every system's driver must have; the system's own file adds its extra ones.
void check_cuda_driver(CudaDriver& d, const char* const* extra) {
  static const char* const kCommon[] = {"cuInit",          "cuDevicePrimaryCtxRetain", "cuDevicePrimaryCtxRelease_v2",
                                        "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2",   "cuMemcpy2D_v2", nullptr};
  d.loaded = d.library.valid();
  if (!d.loaded) return;
  for (const char* const* list : {kCommon, extra})
    for (const char* const* n = list; n && *n; ++n)
      if (!d.library.symbol(*n)) {
        d.missing = *n;
        return;
      }
  using CuInit = int (*)(unsigned int);
  auto init = reinterpret_cast<CuInit>(d.library.symbol("cuInit"));
  d.initialised = init(0) == 0;
  d.ready = d.initialised;
}

}  // namespace kvos
