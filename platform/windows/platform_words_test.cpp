// The Windows build speaks of Windows' own settings and parts, where a Linux user reads the words
// of the desktop and its services.
#include <gtest/gtest.h>

#include <string>

#include "platform/adapters.h"
#include "platform/sign_in_start.h"

namespace {

TEST(WindowsWords, TheSignInSwitchIsStartWithWindowsOfTheInstalledCopy) {
  EXPECT_STREQ(kvos::sign_in_start_name(), "Start with Windows");
  const std::string only = kvos::sign_in_start_installed_only();
  EXPECT_EQ(only,
            "Start with Windows is only for the Korvanel Receiver installed with the OBS plug-in (the copy OBS "
            "starts). Install the plug-in, then change this in the panel that OBS opens.");
  // Linux's install script and sign-in wording have no place here.
  EXPECT_EQ(only.find("install.sh"), std::string::npos);
  EXPECT_EQ(only.find("sign-in"), std::string::npos);
}

TEST(WindowsWords, WindowsIsWhatAnswersForTheNetworks) {
  EXPECT_STREQ(kvos::network_answerer_name(), "Windows");
}

}  // namespace
