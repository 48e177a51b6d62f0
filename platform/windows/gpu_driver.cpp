/*
 * Loads the CUDA driver library from the system folder, and finds the CUDA ordinal of the adapter
 * behind a Direct3D 11 device.
 */
#include "platform/gpu_driver.h"

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

namespace kvos {

CudaDriver load_cuda_driver() {
  CudaDriver d;
  d.file = "nvcuda.dll";
  // The driver installs itself in the system folder; nowhere else counts.
  if (HMODULE m = LoadLibraryExW(L"nvcuda.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    d.library = DynamicLibrary::find_loaded(d.file);
    FreeLibrary(m);  // find_loaded took its own reference
  }
  // Runs after a failed load too, with d.library still as constructed.
  check_cuda_driver(d, true);
  return d;
}

int cuda_device_of_d3d11(const CudaEntryPoints& cuda, void* d3d11_device) {
  if (!d3d11_device || !cuda.cuD3D11GetDevice) return -1;
  auto* device = static_cast<ID3D11Device*>(d3d11_device);
  IDXGIDevice* dxgi = nullptr;
  if (FAILED(device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(&dxgi))) || !dxgi) return -1;
  IDXGIAdapter* adapter = nullptr;
  const HRESULT got = dxgi->GetAdapter(&adapter);
  // Released before the result is checked, so the failure return leaks nothing.
  dxgi->Release();
  if (FAILED(got) || !adapter) return -1;
  cuda::Device ordinal = -1;
  const cuda::Result r = cuda.cuD3D11GetDevice(&ordinal, adapter);
  adapter->Release();
  // Ordinal 0 is a valid device; only -1 means none.
  return r == 0 ? ordinal : -1;
}

}  // namespace kvos
