#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kvos {
namespace {

// A system library every process of the host can load, one of its exports, and names that exist nowhere.
struct HostNames {
  const char* missing_path;
  const char* missing_name;
  const char* system_library;
  const char* system_symbol;
};
#ifdef _WIN32
constexpr HostNames k_host{"C:/nonexistent/libnothing.dll", "libnothing.dll", "msvcrt.dll", "cos"};
#else
constexpr HostNames k_host{"/nonexistent/libnothing.so.1", "libnothing.so.1", "libm.so.6", "cos"};
#endif

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(DynamicLibrary, OpensBySearchFindsLoadedAndResolves) {
  std::string error;
  DynamicLibrary missing = DynamicLibrary::open(k_host.missing_path, &error);
  EXPECT_FALSE(missing.valid());
  EXPECT_NE(error.find("libnothing"), std::string::npos);
  EXPECT_EQ(missing.symbol("strlen"), nullptr);

  // Not loaded yet, so nothing is found and nothing gets loaded.
  EXPECT_FALSE(DynamicLibrary::find_loaded(k_host.missing_name).valid());
  EXPECT_TRUE(DynamicLibrary::loaded_path(k_host.missing_name).empty());

  DynamicLibrary lib = DynamicLibrary::open(k_host.system_library);
  ASSERT_TRUE(lib.valid());
  EXPECT_NE(lib.symbol(k_host.system_symbol), nullptr);
  EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
  // Windows file names keep the case the system gives them.
  EXPECT_NE(lower(lib.path()).find(k_host.system_library), std::string::npos);
  EXPECT_EQ(DynamicLibrary::loaded_path(k_host.system_library), lib.path());
  DynamicLibrary again = DynamicLibrary::find_loaded(k_host.system_library);
  EXPECT_TRUE(again.valid());
  EXPECT_EQ(again.symbol(k_host.system_symbol), lib.symbol(k_host.system_symbol));
  again.close();
  EXPECT_FALSE(again.valid());
}

TEST(DynamicLibrary, PinsTheLibraryOfAnAddress) {
  DynamicLibrary lib = DynamicLibrary::open(k_host.system_library);
  ASSERT_TRUE(lib.valid());
  EXPECT_TRUE(pin_library_of(lib.symbol(k_host.system_symbol)));
  // A stack address lies in no library.
  int local = 0;
  EXPECT_FALSE(pin_library_of(&local));
}

}  // namespace
}  // namespace kvos
