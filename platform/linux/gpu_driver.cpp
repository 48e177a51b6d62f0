#include "platform/gpu_driver.h"

namespace kvos {

CudaDriver load_cuda_driver() {
  CudaDriver d;
  d.file = "libcuda.so.1";
  d.library = DynamicLibrary::open(d.file);
  // No Direct3D here: the interop entry points are Windows' alone.
  check_cuda_driver(d, false);
  return d;
}

int cuda_device_of_d3d11(const CudaEntryPoints&, void*) { return -1; }

}  // namespace kvos
