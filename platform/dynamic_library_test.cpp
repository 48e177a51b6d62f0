#include "platform/dynamic_library.h"

#include <gtest/gtest.h>

namespace kvos {
namespace {

TEST(DynamicLibrary, OpensBySearchFindsLoadedAndResolves) {
  std::string error;
  DynamicLibrary missing = DynamicLibrary::open("/nonexistent/libnothing.so.1", &error);
  EXPECT_FALSE(missing.valid());
  EXPECT_NE(error.find("libnothing"), std::string::npos);
  EXPECT_EQ(missing.symbol("strlen"), nullptr);

  // Not loaded yet, so nothing is found and nothing gets loaded.
  EXPECT_FALSE(DynamicLibrary::find_loaded("libnothing.so.1").valid());
  EXPECT_TRUE(DynamicLibrary::loaded_path("libnothing.so.1").empty());

  DynamicLibrary libm = DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(libm.valid());
  EXPECT_NE(libm.symbol("cos"), nullptr);
  EXPECT_EQ(libm.symbol("no_such_symbol_here"), nullptr);
  EXPECT_NE(libm.path().find("libm.so.6"), std::string::npos);
  EXPECT_EQ(DynamicLibrary::loaded_path("libm.so.6"), libm.path());
  DynamicLibrary again = DynamicLibrary::find_loaded("libm.so.6");
  EXPECT_TRUE(again.valid());
  EXPECT_EQ(again.symbol("cos"), libm.symbol("cos"));
  again.close();
  EXPECT_FALSE(again.valid());
}

}  // namespace
}  // namespace kvos
