#pragma once
// The NVIDIA driver's CUDA library, which GPU decoding of the dongle's pictures (NVDEC) and their
// copy into OBS's Direct3D 11 textures need. The driver API's types are declared here as its
// documentation gives them: no SDK header is needed to build, and none is taken.
#include <cstddef>
#include <string>

#include "platform/dynamic_library.h"

namespace kvos {

namespace cuda {
using Result = int;  // CUresult: 0 is success
using Device = int;  // CUdevice: the device's ordinal
struct ContextRec;
using Context = ContextRec*;  // CUcontext
struct GraphicsResourceRec;
using GraphicsResource = GraphicsResourceRec*;  // CUgraphicsResource
struct ArrayRec;
using Array = ArrayRec*;  // CUarray
struct StreamRec;
using Stream = StreamRec*;                // CUstream; null is the default stream
using DevicePointer = unsigned long long;  // CUdeviceptr of the 64-bit driver
enum class MemoryType : int { host = 1, device = 2, array = 3, unified = 4 };  // CUmemorytype
// CUDA_MEMCPY2D, field for field.
struct Memcpy2D {
  std::size_t srcXInBytes = 0, srcY = 0;
  MemoryType srcMemoryType = MemoryType::host;
  const void* srcHost = nullptr;
  DevicePointer srcDevice = 0;
  Array srcArray = nullptr;
  std::size_t srcPitch = 0;
  std::size_t dstXInBytes = 0, dstY = 0;
  MemoryType dstMemoryType = MemoryType::host;
  void* dstHost = nullptr;
  DevicePointer dstDevice = 0;
  Array dstArray = nullptr;
  std::size_t dstPitch = 0;
  std::size_t WidthInBytes = 0, Height = 0;
};
}  // namespace cuda

// The driver entry points the dongle uses, by their exported names. The Direct3D 11 ones take the
// Direct3D objects as plain pointers (IDXGIAdapter*, ID3D11Resource*); they exist only on Windows.
// Windows builds are 64-bit only, where the driver's __stdcall is the one calling convention.
struct CudaEntryPoints {
  cuda::Result (*cuInit)(unsigned int flags) = nullptr;
  cuda::Result (*cuD3D11GetDevice)(cuda::Device* device, void* dxgi_adapter) = nullptr;
  cuda::Result (*cuDevicePrimaryCtxRetain)(cuda::Context* context, cuda::Device device) = nullptr;
  cuda::Result (*cuDevicePrimaryCtxRelease_v2)(cuda::Device device) = nullptr;
  cuda::Result (*cuCtxPushCurrent_v2)(cuda::Context context) = nullptr;
  cuda::Result (*cuCtxPopCurrent_v2)(cuda::Context* context) = nullptr;
  cuda::Result (*cuGraphicsD3D11RegisterResource)(cuda::GraphicsResource* resource, void* d3d11_resource,
                                                  unsigned int flags) = nullptr;
  cuda::Result (*cuGraphicsUnregisterResource)(cuda::GraphicsResource resource) = nullptr;
  cuda::Result (*cuGraphicsMapResources)(unsigned int count, cuda::GraphicsResource* resources,
                                         cuda::Stream stream) = nullptr;
  cuda::Result (*cuGraphicsUnmapResources)(unsigned int count, cuda::GraphicsResource* resources,
                                           cuda::Stream stream) = nullptr;
  cuda::Result (*cuGraphicsSubResourceGetMappedArray)(cuda::Array* array, cuda::GraphicsResource resource,
                                                      unsigned int array_index, unsigned int mip_level) = nullptr;
  cuda::Result (*cuMemcpy2D_v2)(const cuda::Memcpy2D* copy) = nullptr;
};

struct CudaDriver {
  DynamicLibrary library;     // kept loaded for the life of the process once ready
  std::string file;           // the library's file name on this system
  std::string missing;        // the first entry point it lacks; empty when it has them all
  CudaEntryPoints entry;      // every one found (those this system has); all null unless loaded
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
// every system needs and, when `interop`, the Direct3D 11 ones, fills `d.entry`, then initialises it.
void check_cuda_driver(CudaDriver& d, bool interop);

// The CUDA device of the adapter that a Direct3D 11 device (ID3D11Device*) draws on, asked of the
// driver's cuD3D11GetDevice; -1 when no device is given, it has no adapter, the driver lacks the
// entry point or does not know the adapter (another maker's GPU), and on a system without Direct3D.
int cuda_device_of_d3d11(const CudaEntryPoints& cuda, void* d3d11_device);

}  // namespace kvos
