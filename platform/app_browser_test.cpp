// Finding the app-mode browser among the places the system's search gives.
#include "platform/app_browser.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace kvos {
namespace {

TEST(AppBrowser, FirstExistingProgramWins) {
  kvtest::TempDir dir;
  const std::string first = dir.file("first"), second = dir.file("second"), folder = dir.file("folder");
  kvtest::write_file(second, "x");
  kvtest::write_file(first, "x");
  ASSERT_TRUE(make_dir(folder));
  EXPECT_EQ(find_app_browser({{}, {dir.file("missing"), folder, second, first}}), second);
  EXPECT_EQ(find_app_browser({{}, {first, second}}), first);
  EXPECT_EQ(find_app_browser({{}, {dir.file("missing"), folder}}), "");
  EXPECT_EQ(find_app_browser({}), "");
}

}  // namespace
}  // namespace kvos
