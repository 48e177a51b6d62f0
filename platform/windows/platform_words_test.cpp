// The Windows build speaks of Windows' own settings and parts, where a Linux user reads the words
// of the desktop and its services.
#include <gtest/gtest.h>

#include <string>

#include "platform/adapters.h"
#include "platform/install_words.h"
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
  // A network is trusted, and no longer trusted, in Windows' own network settings.
  const std::string trust = kvos::system_network_category_steps(true);
  const std::string forget = kvos::system_network_category_steps(false);
  EXPECT_NE(trust.find("Settings > Network & internet"), std::string::npos) << trust;
  EXPECT_NE(trust.find("to Private."), std::string::npos) << trust;
  EXPECT_NE(forget.find("to Public."), std::string::npos) << forget;
}

TEST(WindowsWords, WhatIsMissingIsPutBackBySetupAndTheServiceManager) {
  // Every step the receiver names for a missing part is one a Windows user can take.
  const std::string steps[] = {kvos::reinstall_hint_html(), kvos::camera_install_hint(),
                               kvos::camera_broker_start_hint()};
  for (const std::string& step : steps) {
    EXPECT_EQ(step.find("install.sh"), std::string::npos) << step;
    EXPECT_EQ(step.find("sudo"), std::string::npos) << step;
    EXPECT_EQ(step.find("systemctl"), std::string::npos) << step;
  }
  EXPECT_NE(std::string(kvos::reinstall_hint_html()).find("Korvanel-Setup.exe"), std::string::npos);
  EXPECT_NE(kvos::camera_broker_start_hint().find("KorvanelCameraBroker"), std::string::npos);
  // The Windows camera reaches applications through the system's camera service, not a loopback node.
  EXPECT_FALSE(kvos::camera_uses_v4l2_loopback());
  // The run's Wine prefix has no broker service installed.
  EXPECT_FALSE(kvos::camera_broker_installed());
}

}  // namespace
