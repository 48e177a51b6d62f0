// The built korvanel-projector module in the libobs test host under Xvfb, driven as the receiver's
// plug-in drives it: the proc handlers by name, the status read back, the window checked with the
// X server's own tools.
#include <obs-frontend-api.h>
#include <obs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/core/json.h"
#include "testing/child.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace {

const std::string kModulePath = KV_PROJECTOR_MODULE_PATH;

// A config folder of this test program only: projector.json lands in it.
class OwnConfig : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      dirs_.push_back(std::make_unique<kvtest::TempDir>());
      env_.push_back(std::make_unique<kvtest::ScopedEnv>(name, dirs_.back()->path()));
    }
  }

 private:
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs_;
  std::vector<std::unique_ptr<kvtest::ScopedEnv>> env_;
};
[[maybe_unused]] const auto* const own_config = ::testing::AddGlobalTestEnvironment(new OwnConfig);

kvtest::FakeFrontend& frontend() {
  static kvtest::FakeFrontend* f = new kvtest::FakeFrontend();
  return *f;
}

obs_module_t* the_module = nullptr;

struct StartAnswer {
  bool ok = false;
  std::string error, session;
  long long request = 0;
};

StartAnswer call_start(const char* target, const char* placement = "", const char* uuid = "") {
  calldata_t cd;
  calldata_init(&cd);
  calldata_set_string(&cd, "target", target);
  calldata_set_string(&cd, "placement", placement);
  calldata_set_string(&cd, "uuid", uuid);
  StartAnswer a;
  EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "korvanel_projector_start", &cd));
  a.ok = calldata_bool(&cd, "ok");
  const char* e = calldata_string(&cd, "error");
  a.error = e ? e : "";
  a.request = calldata_int(&cd, "request");
  const char* s = calldata_string(&cd, "session");
  a.session = s ? s : "";
  calldata_free(&cd);
  return a;
}

long long call_stop() {
  calldata_t cd;
  calldata_init(&cd);
  EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "korvanel_projector_stop", &cd));
  const long long n = calldata_bool(&cd, "ok") ? calldata_int(&cd, "request") : 0;
  calldata_free(&cd);
  return n;
}

std::string status_text() {
  calldata_t cd;
  calldata_init(&cd);
  EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "korvanel_projector_status", &cd));
  const char* j = calldata_string(&cd, "json");
  std::string out = j ? j : "";
  calldata_free(&cd);
  return out;
}

kvobsimport::Json status() { return kvobsimport::json_try_parse(status_text()); }

long long num(const kvobsimport::Json& j, const char* key) {
  std::uint64_t v = 0;
  return j.member(key).as_int(v) ? static_cast<long long>(v) : -1;
}
bool flag(const kvobsimport::Json& j, const char* key) { return j.member(key).as_bool(); }
std::string str(const kvobsimport::Json& j, const char* key) { return j.member(key).as_string(); }

struct WindowInfo {
  bool found = false;
  int x = 0, y = 0, width = 0, height = 0, border = -1;
  std::string map_state;
};

WindowInfo xwininfo() {
  std::vector<std::string> lines;
  WindowInfo w;
  if (kvtest::run_program({"/usr/bin/xwininfo", "-name", "Korvanel for LIVE Studio"}, &lines) != 0) return w;
  for (const std::string& line : lines) {
    int v = 0;
    char text[64] = {};
    if (std::sscanf(line.c_str(), " Absolute upper-left X: %d", &v) == 1) w.x = v;
    if (std::sscanf(line.c_str(), " Absolute upper-left Y: %d", &v) == 1) w.y = v;
    if (std::sscanf(line.c_str(), " Width: %d", &v) == 1) w.width = v;
    if (std::sscanf(line.c_str(), " Height: %d", &v) == 1) w.height = v;
    if (std::sscanf(line.c_str(), " Border width: %d", &v) == 1) w.border = v;
    if (std::sscanf(line.c_str(), " Map State: %63s", text) == 1) w.map_state = text;
  }
  w.found = w.width > 0;
  return w;
}

class ProjectorModule : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    kvtest::ObsHostTest::SetUp();
    if (IsSkipped()) return;
    if (!the_module) {
      kvtest::set_frontend_api(&frontend());
      const std::string why = host_->load_module(kModulePath, &the_module);
      ASSERT_EQ(why, "");
      host_->pump(50);
    }
  }
  // Pumps OBS's UI thread until the status says request `n` finished.
  kvobsimport::Json wait_done(long long n) {
    kvobsimport::Json s;
    host_->pump_until(
        [&] {
          s = status();
          return num(s, "request_done") >= n;
        },
        20000);
    return s;
  }
  bool wait_status(const std::function<bool(const kvobsimport::Json&)>& pred, int ms = 20000) {
    return host_->pump_until([&] { return pred(status()); }, ms);
  }
};

TEST_F(ProjectorModule, LoadsWithItsHandlersMenusAndAnEmptyStatus) {
  EXPECT_GE(host_->find_log("[korvanel-projector] loaded (Tools > Korvanel: Send to LIVE Studio)"), 0);
  ASSERT_GE(frontend().menu.size(), 3u);
  const std::size_t first = frontend().menu.size() - 3;
  EXPECT_EQ(frontend().menu[first].text, "Korvanel: Send to LIVE Studio");
  EXPECT_EQ(frontend().menu[first + 1].text, "Korvanel: Send only the selected scene or source to LIVE Studio");
  EXPECT_EQ(frontend().menu[first + 2].text, "Korvanel: Stop sending to LIVE Studio");
  const kvobsimport::Json s = status();
  EXPECT_EQ(num(s, "request"), 0);
  EXPECT_EQ(flag(s, "active"), false);
  EXPECT_EQ(str(s, "window_title"), "Korvanel for LIVE Studio");
  const std::string session = str(s, "session");
  EXPECT_EQ(session.size(), 16u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(obs_get_module_description(the_module),
            std::string("Korvanel: send OBS to TikTok LIVE Studio as a full-quality window"));
}

TEST_F(ProjectorModule, ProgramOpensAWindowAtTheCanvasSizeAndStopCloses) {
  const StartAnswer a = call_start("program");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.request, 1);
  EXPECT_EQ(a.session, str(status(), "session"));
  kvobsimport::Json s = wait_done(a.request);
  ASSERT_TRUE(flag(s, "request_ok")) << status_text();
  EXPECT_TRUE(flag(s, "active"));
  EXPECT_EQ(str(s, "target"), "program");
  EXPECT_EQ(str(s, "placement"), "auto");
  EXPECT_EQ(num(s, "width"), 640);
  EXPECT_EQ(num(s, "height"), 360);
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return flag(j, "exact"); })) << status_text();
  EXPECT_EQ(str(status(), "color_space"), "sRGB 8-bit");
  const WindowInfo w = xwininfo();
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.width, 640);
  EXPECT_EQ(w.height, 360);
  EXPECT_EQ(w.border, 0);
  EXPECT_EQ(w.map_state, "IsViewable");
  // One monitor (the 1280x720 screen): centred on it, behind.
  EXPECT_EQ(w.x, 320);
  EXPECT_EQ(w.y, 180);
  EXPECT_GE(host_->find_log("sending program to LIVE Studio at 640x360 (landscape), placement auto"), 0);
  EXPECT_GE(host_->find_log("no second monitor fits: behind on the main monitor; dpi mode 0, 1:1 yes"), 0);

  const long long stop = call_stop();
  ASSERT_GT(stop, 0);
  s = wait_done(stop);
  EXPECT_TRUE(flag(s, "request_ok"));
  EXPECT_FALSE(flag(s, "active"));
  EXPECT_FALSE(xwininfo().found);
  EXPECT_GE(host_->find_log("[korvanel-projector] stopped"), 0);
}

TEST_F(ProjectorModule, StartFailuresAreReportedByRequestNumber) {
  struct Case {
    const char* target;
    const char* placement;
    const char* error;
  } cases[] = {
      {"scene:nowhere", "", "no scene named 'nowhere'"},
      {"source:nothing", "", "no source named 'nothing'"},
      {"bogus", "", "unknown target 'bogus'"},
      {"program", " monitor:1", "unknown placement ' monitor:1'"},
  };
  for (const Case& c : cases) {
    const StartAnswer a = call_start(c.target, c.placement);
    ASSERT_TRUE(a.ok) << c.target;
    const kvobsimport::Json s = wait_done(a.request);
    EXPECT_FALSE(flag(s, "request_ok")) << c.target;
    EXPECT_EQ(str(s, "request_error"), c.error);
  }
  const StartAnswer too_long = call_start(std::string(288, 'x').c_str());
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.request, 0);
  EXPECT_EQ(too_long.error, "target or placement too long");
}

}  // namespace
