// The NVIDIA driver's CUDA library as this system finds it.
#include "platform/gpu_driver.h"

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
  static const char* const extra[] = {"cuD3D11GetDevice", nullptr};
  check_cuda_driver(d, extra);
  EXPECT_TRUE(d.loaded);
  EXPECT_EQ(d.missing, "cuInit");
  EXPECT_FALSE(d.ready);
}

}  // namespace
}  // namespace kvos
