#include "platform/gpu_driver.h"

namespace kvos {

CudaDriver load_cuda_driver() {
  CudaDriver d;
  d.file = "libcuda.so.1";
  d.library = DynamicLibrary::open(d.file);
  // No Direct3D here: the interop entry points are Windows' alone.
  check_cuda_driver(d, nullptr);
  return d;
}

}  // namespace kvos
