// The NVIDIA driver's CUDA library as this system finds it.
#include "platform/gpu_driver.h"

#include "platform/d3d11_textures.h"

#include <gtest/gtest.h>

namespace kvos {
namespace {

// This machine (and Wine) has no NVIDIA driver: nothing is ready, and the dongle decodes on the CPU.
TEST(CudaDriver, WithoutTheDriverNothingIsReady) {
  const CudaDriver d = load_cuda_driver();
#ifdef _WIN32
  EXPECT_EQ(d.file, "nvcuda.dll");
#else
  EXPECT_EQ(d.file, "libcuda.so.1");
#endif
  if (d.loaded) GTEST_SKIP() << "this machine has an NVIDIA driver (" << d.library.path() << ")";
  EXPECT_FALSE(d.library.valid());
  EXPECT_FALSE(d.initialised);
  EXPECT_FALSE(d.ready);
}

// A library without the driver's entry points is refused by name of the first one missing.
TEST(CudaDriver, ALibraryWithoutTheEntryPointsIsNotReady) {
  CudaDriver d;
#ifdef _WIN32
  d.library = DynamicLibrary::open("kernel32.dll");
#else
  d.library = DynamicLibrary::open("libc.so.6");
#endif
  ASSERT_TRUE(d.library.valid());
  check_cuda_driver(d, true);
  EXPECT_TRUE(d.loaded);
  EXPECT_EQ(d.missing, "cuInit");
  EXPECT_FALSE(d.ready);
  EXPECT_EQ(d.entry.cuInit, nullptr) << "nothing of a refused library is kept";
}

// Without a Direct3D 11 device (or without the driver's interop entry point) no CUDA device is
// named, and no texture is filled: the dongle then decodes and uploads on the CPU's side.
TEST(CudaDriver, NoDeviceNamesNoCudaDeviceAndFillsNoTexture) {
  const CudaDriver d = load_cuda_driver();
  EXPECT_EQ(cuda_device_of_d3d11(d.entry, nullptr), -1);
  EXPECT_EQ(cuda_device_of_d3d11(CudaEntryPoints{}, nullptr), -1);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  int not_a_texture = 0;
  const D3d11Plane plane{&not_a_texture, bytes, 4};
  EXPECT_FALSE(d3d11_update_textures(nullptr, &plane, 1));
  const D3d11Plane no_bytes{&not_a_texture, nullptr, 4};
  int not_a_device = 0;
  EXPECT_FALSE(d3d11_update_textures(&not_a_device, &no_bytes, 1)) << "a plane without bytes is refused before any call";
}

}  // namespace
}  // namespace kvos
