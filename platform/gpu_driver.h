#pragma once
// The NVIDIA driver's CUDA library, which GPU decoding of the dongle's pictures (NVDEC) needs.
#include <string>

#include "platform/dynamic_library.h"

namespace kvos {

struct CudaDriver {
  DynamicLibrary library;     // kept loaded for the life of the process once ready
  std::string file;           // the library's file name on this system
  std::string missing;        // the first entry point it lacks; empty when it has them all
  bool loaded = false;
  bool initialised = false;   // cuInit(0) gave 0
  bool ready = false;         // loaded, every entry point there and initialised
};
// Looks for the driver once per call: Windows: nvcuda.dll from the system folder only (a DLL
// planted beside a program is never taken), with the entry points of the Direct3D 11 interop
// among those required; Linux: libcuda.so.1 through the loader's search. A driver that does not
// answer cuInit with success is not ready.
CudaDriver load_cuda_driver();

// Used by each system's load_cuda_driver: checks the loaded library of `d` for the entry points
// every system needs and the null-ended list `extra`, then initialises it.
void check_cuda_driver(CudaDriver& d, const char* const* extra);

}  // namespace kvos
