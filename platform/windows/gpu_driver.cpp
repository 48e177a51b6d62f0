#include "platform/gpu_driver.h"

#include <windows.h>

namespace kvos {

CudaDriver load_cuda_driver() {
  CudaDriver d;
  d.file = "nvcuda.dll";
  // The driver installs itself in the system folder; nowhere else counts.
  if (HMODULE m = LoadLibraryExW(L"nvcuda.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    d.library = DynamicLibrary::find_loaded(d.file);
    FreeLibrary(m);  // find_loaded took its own reference
  }
  static const char* const kInterop[] = {"cuD3D11GetDevice",
                                         "cuGraphicsD3D11RegisterResource",
                                         "cuGraphicsUnregisterResource",
                                         "cuGraphicsMapResources",
                                         "cuGraphicsUnmapResources",
                                         "cuGraphicsSubResourceGetMappedArray",
                                         nullptr};
  check_cuda_driver(d, kInterop);
  return d;
}

}  // namespace kvos
