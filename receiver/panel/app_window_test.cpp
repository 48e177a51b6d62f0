// The app window's addresses, its size on small screens and the launcher page.
#include "receiver/panel/app_window.h"

#include <gtest/gtest.h>

namespace kvpanel {
namespace {

// The wanted size shrinks to the work area less 48 in each direction, and a floor of 420 by 480
// wins over that. 1000x700 gives 952x652, while 400x500 would give 352x452 and so ends at the
// floor. 1164x808 is the smallest area that still fits the full 1116x760; one less each way
// already takes one off.
TEST(AppWindow, SizeFollowsTheWorkArea) {
  struct Case {
    bool known;
    int w, h;
    int want_w, want_h;
  };
  const Case cases[] = {
      {true, 1000, 700, 952, 652},   {true, 400, 500, 420, 480},   {true, 1920, 1080, 1116, 760},
      {true, 1164, 808, 1116, 760},  {true, 1163, 807, 1115, 759}, {false, 10, 10, 1116, 760},
  };
  for (const Case& c : cases) {
    // With known false the measured 10x10 is ignored and the default size comes back.
    const WindowSize s = fit_window(WindowSize{}, c.known, c.w, c.h);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(AppWindow, AddressesCarryTheKeyAndTheTelemetryAsk) {
  kvhttp::Server s;
  s.port = 50123;
  s.visit_key = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(panel_url(s, "/live.html"), "http://127.0.0.1:50123/live.html?k=0123456789abcdef0123456789abcdef");
  // The key has already opened the query here, so the telemetry ask must join with "&"; a second
  // "?" would become part of the key's value.
  EXPECT_EQ(telemetry_url(s), "http://127.0.0.1:50123/live.html?k=0123456789abcdef0123456789abcdef&telemetry=1");
  // Without a key (a failed random source) the telemetry ask starts the query itself.
  s.visit_key.clear();
  EXPECT_EQ(panel_url(s, "/live.html"), "http://127.0.0.1:50123/live.html");
  EXPECT_EQ(telemetry_url(s), "http://127.0.0.1:50123/live.html?telemetry=1");
}

TEST(AppWindow, LauncherPageForwardsWithoutReferrer) {
  const std::string page = launcher_page("http://127.0.0.1:5/live.html?k=ab");
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:5/live.html?k=ab\">"),
            std::string::npos);
  EXPECT_NE(page.find("location.replace(\"http://127.0.0.1:5/live.html?k=ab\")"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);
}

TEST(AppWindow, NoBrowserMeansNoWindow) {
  WindowPlaces none;
  none.data_dir = "/nonexistent-kv";
  std::vector<kvos::Process> started;
  // Both halves matter: the caller learns from false that there is no window, and the process list
  // stays empty, so there is no child to wait for or stop.
  EXPECT_FALSE(open_app_window(none, "http://127.0.0.1:5/live.html", WindowSize{}, started));
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace kvpanel
