// The built korvanel-projector module in the libobs test host under Xvfb, driven as the receiver's
// plug-in drives it: the proc handlers by name, the status read back, the window checked with the
// X server's own tools.
#include <obs-frontend-api.h>
#include <obs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "plugin/core/obs_compat.h"
#include "receiver/core/json.h"
#include "testing/child.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/frontend_api.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"
#include "testing/xserver.h"

namespace {

// The path is compiled in from a build definition, so the tests load the module as built by the
// same build rather than an installed copy.
const std::string kModulePath = KV_PROJECTOR_MODULE_PATH;

// A config folder of this test program only: projector.json lands in it.
class OwnConfig : public ::testing::Environment {
 public:
  // googletest runs this before the first test, and so before any SetUp loads the module. Both
  // variables therefore point at fresh folders by the time the module first asks for its config
  // path.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      dirs_.push_back(std::make_unique<kvtest::TempDir>());
      env_.push_back(std::make_unique<kvtest::ScopedEnv>(name, dirs_.back()->path()));
    }
  }

 private:
  // Members are destroyed in reverse order, so the environment entries in env_ go before the
  // folders whose paths they hold. Swapping the two declarations would turn that round.
  std::vector<std::unique_ptr<kvtest::TempDir>> dirs_;
  std::vector<std::unique_ptr<kvtest::ScopedEnv>> env_;
};
// Registration happens while the program's globals are initialised, ahead of the test run.
// googletest takes ownership of the object and deletes it, so nothing here may do so; the pointer
// exists to give the call a place to run.
[[maybe_unused]] const auto* const own_config = ::testing::AddGlobalTestEnvironment(new OwnConfig);

// Created on first use and never deleted: the module keeps calling into this object, so it has to
// outlive every test and the exit-time destructors.
kvtest::FakeFrontend& frontend() {
  static kvtest::FakeFrontend* f = new kvtest::FakeFrontend();
  return *f;
}

// Set by the first test that runs and then shared, because the module is loaded once per process.
// Request numbers, the log and the closing state thus carry over between tests: the first test
// expects request 0, the second expects its start to be request 1, and the last one fires OBS's
// exit event, after which starts are refused. Keep that order when adding tests.
obs_module_t* the_module = nullptr;

// What the start handler answers at once. `ok` means that the request was queued, not that a
// window opened; the outcome is read later from the status under the number in `request`, which is
// 0 after a refusal.
struct StartAnswer {
  bool ok = false;
  std::string error, session;
  long long request = 0;
};

// An empty placement asks for the automatic one, and an empty uuid turns off the identity check on
// the target.
StartAnswer call_start(const char* target, const char* placement = "", const char* uuid = "") {
  calldata_t cd;
  calldata_init(&cd);
  calldata_set_string(&cd, "target", target);
  calldata_set_string(&cd, "placement", placement);
  calldata_set_string(&cd, "uuid", uuid);
  StartAnswer a;
  EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "korvanel_projector_start", &cd));
  a.ok = calldata_bool(&cd, "ok");
  // The returned text lies inside the calldata buffer, so it is copied into the answer before
  // calldata_free. A missing value comes back as null and is turned into an empty string.
  const char* e = calldata_string(&cd, "error");
  a.error = e ? e : "";
  a.request = calldata_int(&cd, "request");
  const char* s = calldata_string(&cd, "session");
  a.session = s ? s : "";
  calldata_free(&cd);
  return a;
}

// Returns the request number, or 0 when the stop was refused. Test for 0 before passing the number
// to wait_done: any status with a finished count of 0 or more already satisfies a wait for 0.
long long call_stop() {
  calldata_t cd;
  calldata_init(&cd);
  EXPECT_TRUE(proc_handler_call(obs_get_proc_handler(), "korvanel_projector_stop", &cd));
  const long long n = calldata_bool(&cd, "ok") ? calldata_int(&cd, "request") : 0;
  calldata_free(&cd);
  return n;
}

// The text is copied out before the calldata is freed. Besides feeding the parser, it is printed
// raw in failure messages, so a failing check shows the whole status.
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

// Gives -1 when the key is missing or does not hold an integer, which keeps a broken status apart
// from a real 0. In wait_done, -1 is below every request number, so such a status means further
// waiting and not success.
long long num(const kvobsimport::Json& j, const char* key) {
  std::uint64_t v = 0;
  return j.member(key).as_int(v) ? static_cast<long long>(v) : -1;
}
bool flag(const kvobsimport::Json& j, const char* key) { return j.member(key).as_bool(); }
std::string str(const kvobsimport::Json& j, const char* key) { return j.member(key).as_string(); }

using WindowInfo = kvtest::XWindowDetails;

// Looks the window up by its title, since each session makes a new window with a new X id. The
// title must stay equal to the module's own, which the first test compares with the status.
WindowInfo xwininfo() { return kvtest::x_window_details("", "-name", "Korvanel for LIVE Studio"); }

// The projector window's X id, via xdotool.
std::string window_id() {
  std::vector<std::string> lines;
  kvtest::run_program({"/usr/bin/xdotool", "search", "--name", "Korvanel for LIVE Studio"}, &lines);
  return lines.empty() ? std::string() : lines.front();
}

// A 640x360 picture of 1-pixel black and white squares, white at (0,0).
std::uint8_t checker(int x, int y) { return ((x + y) % 2 == 0) ? 255 : 0; }

// Four bytes a pixel, rows without padding: pixel (1,0) starts at byte 4 and pixel (0,1) at byte
// 640 * 4 = 2560, and both are black because x + y is odd. Alpha is 255 throughout, so blending
// cannot alter the greys that are compared later.
std::string write_checkerboard(const std::string& folder) {
  const std::string path = folder + "/checker.png";
  std::vector<std::uint8_t> rgba(640 * 360 * 4);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * 640 + x) * 4];
      p[0] = p[1] = p[2] = checker(x, y);
      p[3] = 255;
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 640;
  image.height = 360;
  image.format = PNG_FORMAT_RGBA;
  // The row stride of 0 tells libpng that the rows are tightly packed, as they are in this buffer.
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr), 0);
  return path;
}

// The screen's pixels under the window (ffmpeg's X11 grab), RGB; empty when the grab failed.
std::vector<std::uint8_t> grab(const WindowInfo& w) {
  // The folder goes away when the function returns, after the raw file has been read into the
  // result.
  kvtest::TempDir dir;
  const std::string out = dir.path() + "/grab.rgb";
  const char* display = std::getenv("DISPLAY");
  // x11grab takes the display and the corner in one string: display ":0" with the window at
  // 320,180 gives ":0+320,180". The size travels separately in -video_size.
  const std::string input = std::string(display ? display : ":0") + "+" + std::to_string(w.x) + "," + std::to_string(w.y);
  std::vector<std::string> lines;
  kvtest::run_program({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                       "-video_size", std::to_string(w.width) + "x" + std::to_string(w.height), "-i", input,
                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out},
                      &lines);
  // A grab that failed leaves no file, the stream then yields nothing, and the caller gets an
  // empty vector. A good 640x360 grab has 640 * 360 * 3 = 691200 bytes.
  std::ifstream f(out, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// How many pixels of a w by h grab differ from the expected grey by more than 2 per channel.
int mismatches(const std::vector<std::uint8_t>& rgb, int w, int h, const std::function<int(int, int)>& want) {
  // A grab of the wrong length counts as wholly wrong, 230400 pixels at 640x360. An empty grab
  // therefore makes the polling callers try again and can never pass for a match.
  if (rgb.size() != static_cast<std::size_t>(w) * h * 3) return w * h;
  int bad = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        if (std::abs(rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] - want(x, y)) > 2) {
          ++bad;
          // One bad channel condemns the pixel, so leaving the channel loop here makes the result
          // a count of pixels and not of channels.
          break;
        }
  return bad;
}

using kvtest::reset_canvas;

// Loads the module for whichever test runs first and gives all of them polling helpers. The
// projector does its queued work in OBS UI tasks, so a test has to pump the host while it waits; a
// plain sleep would let no request finish.
class ProjectorModule : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    kvtest::ObsHostTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be asked for
    // here before the host is used.
    if (IsSkipped()) return;
    if (!the_module) {
      // The front end has to be in place before the load, because the module adds its menu items
      // and its event callback while loading.
      kvtest::set_frontend_api(&frontend());
      const std::string why = host_->load_module(kModulePath, &the_module);
      ASSERT_EQ(why, "");
      // The module marks its request queue ready from a UI task that it queues during the load.
      // This short pump lets that task run before the first request.
      host_->pump(50);
    }
  }
  // Pumps OBS's UI thread until the status says request `n` finished.
  kvobsimport::Json wait_done(long long n) {
    kvobsimport::Json s;
    host_->pump_until(
        [&] {
          s = status();
          // Compared with >= because a later request may have finished too by the time the status
          // is read. On a timeout the last status is still returned, so the caller's own checks
          // report what was wrong.
          return num(s, "request_done") >= n;
        },
        20000);
    return s;
  }
  // Takes a fresh status on every poll and tells whether the condition came true in time. It suits
  // changes that have no request number, such as a stop caused by the window or by a removed
  // source.
  bool wait_status(const std::function<bool(const kvobsimport::Json&)>& pred, int ms = 20000) {
    return host_->pump_until([&] { return pred(status()); }, ms);
  }
  // The window thread reports its placement after the start request is done, once the window is
  // shown: a line it writes is waited for, not looked up at once.
  bool logged(const std::string& text, int from = 0, int ms = 20000) {
    // `from` is the log length noted before the action. Lines of earlier tests stay in the log,
    // and searching from 0 could find one of those instead.
    return host_->pump_until([&] { return host_->find_log(text, from) >= 0; }, ms);
  }
};

TEST_F(ProjectorModule, LoadsWithItsHandlersMenusAndAnEmptyStatus) {
  EXPECT_GE(host_->find_log("[korvanel-projector] loaded (Tools > Korvanel: Send to LIVE Studio)"), 0);
  ASSERT_GE(frontend().menu.size(), 3u);
  // The module's three items are the last three in the list, so they are addressed from its end,
  // whatever else was added before them.
  const std::size_t first = frontend().menu.size() - 3;
  EXPECT_EQ(frontend().menu[first].text, "Korvanel: Send to LIVE Studio");
  EXPECT_EQ(frontend().menu[first + 1].text, "Korvanel: Send only the selected scene or source to LIVE Studio");
  EXPECT_EQ(frontend().menu[first + 2].text, "Korvanel: Stop sending to LIVE Studio");
  const kvobsimport::Json s = status();
  EXPECT_EQ(num(s, "request"), 0);
  EXPECT_EQ(flag(s, "active"), false);
  EXPECT_EQ(str(s, "window_title"), "Korvanel for LIVE Studio");
  const std::string session = str(s, "session");
  // The id is a 64-bit number printed with leading zeros, hence always 16 lower-case hexadecimal
  // digits.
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
  // Waited for and not read once: the window thread reports itself ready before it shows the
  // window and measures its client area, so the request can be done while the status is not exact
  // yet.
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
  // The centre of a 1280x720 screen for a 640x360 window: (1280 - 640) / 2 = 320 across and (720 -
  // 360) / 2 = 180 down.
  EXPECT_EQ(w.y, 180);
  EXPECT_GE(host_->find_log("sending program to LIVE Studio at 640x360 (landscape), placement auto"), 0);
  EXPECT_TRUE(logged("no second monitor fits: behind on the main monitor; dpi mode 0, 1:1 yes"));

  const long long stop = call_stop();
  // Has to hold before the wait, since a refused stop has number 0 and wait_done(0) would end on
  // the status of an earlier request.
  ASSERT_GT(stop, 0);
  s = wait_done(stop);
  EXPECT_TRUE(flag(s, "request_ok"));
  EXPECT_FALSE(flag(s, "active"));
  // The window is already gone when the stop is reported done, because the stop waits for the
  // window thread and that thread destroys its window before it signals that it has finished.
  EXPECT_FALSE(xwininfo().found);
  EXPECT_GE(host_->find_log("[korvanel-projector] stopped"), 0);
}

TEST_F(ProjectorModule, PlacementsOnTheOneScreenMonitor) {
  struct Case {
    const char* placement;
    int x, y;
    const char* description;
  } cases[] = {
      {"offscreen", 1280 + 64, 0, "off-screen test mode"},
      {"monitor:1001", 320, 180, "chosen monitor missing: behind on the main monitor"},
      {"MONITOR:1", 320, 180, "the chosen monitor"},
  };
  for (const Case& c : cases) {
    // Two of the cases land on the same spot, so the position cannot tell them apart. The
    // description in the log does, searched from this mark on.
    const int from = static_cast<int>(host_->log_lines().size());
    const StartAnswer a = call_start("program", c.placement);
    ASSERT_TRUE(flag(wait_done(a.request), "request_ok")) << status_text();
    // The status repeats the placement as it was given, capitals included, although MONITOR:1 is
    // understood like monitor:1. No stop is needed between the cases, since a start replaces the
    // running session.
    EXPECT_EQ(str(status(), "placement"), c.placement);
    const WindowInfo w = xwininfo();
    EXPECT_EQ(w.x, c.x) << c.placement;
    EXPECT_EQ(w.y, c.y) << c.placement;
    EXPECT_TRUE(logged(c.description, from)) << c.placement;
  }
  wait_done(call_stop());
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
    // These starts are accepted and fail later, when the UI thread runs them. The error therefore
    // has to be read from the status of that request and is not in the answer.
    ASSERT_TRUE(a.ok) << c.target;
    const kvobsimport::Json s = wait_done(a.request);
    EXPECT_FALSE(flag(s, "request_ok")) << c.target;
    EXPECT_EQ(str(s, "request_error"), c.error);
  }
  // Text of this length is turned away before it gets a number, unlike the errors above. A
  // 262-character target in a later test is still accepted and fails when it runs.
  const StartAnswer too_long = call_start(std::string(288, 'x').c_str());
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(too_long.request, 0);
  EXPECT_EQ(too_long.error, "target or placement too long");
}

TEST_F(ProjectorModule, TheProgramIsCopiedPixelForPixelAndFollowsTheCanvas) {
  std::string why;
  // The image plug-in stays loaded for the whole process, so repeating the test, for example with
  // --gtest_repeat, must not load it a second time.
  static bool image_module = false;
  if (!image_module) {
    why = host_->load_module("/usr/lib/x86_64-linux-gnu/obs-plugins/image-source.so");
    if (!why.empty()) GTEST_SKIP() << "OBS's image source is not installed: " << why;
    image_module = true;
  }
  kvtest::TempDir dir;
  const std::string png = write_checkerboard(dir.path());
  kvtest::MadeSources made;
  obs_scene_t* scene = made.scene("Checker scene");
  obs_source_t* image = made.make("image_source", "Checker", ("{\"file\":\"" + png + "\"}").c_str());
  ASSERT_NE(image, nullptr);
  obs_scene_add(scene, image);
  obs_set_output_source(0, obs_scene_get_source(scene));
  // The image source reads its file on its own time and has no width until then. Waiting for 640
  // keeps the later comparison from racing the load.
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_get_width(image) == 640; }, 20000));

  // Blanks around the target and its letter case do not matter: this has to start the same session
  // as "program".
  const StartAnswer a = call_start("  PROGRAM \t");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(flag(wait_done(a.request), "request_ok")) << status_text();
  ASSERT_TRUE(wait_status([](const kvobsimport::Json& j) { return flag(j, "exact"); })) << status_text();
  WindowInfo w = xwininfo();
  ASSERT_EQ(w.width, 640);
  ASSERT_EQ(w.height, 360);
  // Any scaling or filtering blurs 1-pixel squares; the grab must equal the picture.
  int bad = 0;
  host_->pump_until(
      [&] {
        bad = mismatches(grab(w), 640, 360, [](int x, int y) { return checker(x, y); });
        return bad == 0;
      },
      20000);
  EXPECT_EQ(bad, 0);

  // The canvas turns to portrait: one resize, the window follows, exact again.
  const int from = static_cast<int>(host_->log_lines().size());
  ASSERT_TRUE(reset_canvas(360, 640));
  EXPECT_TRUE(host_->pump_until([&] { return host_->find_log("size changed: now 360x640 (portrait)", from) >= 0; },
                                20000));
  ASSERT_TRUE(wait_status([](const kvobsimport::Json& j) {
    return flag(j, "exact") && num(j, "width") == 360 && num(j, "height") == 640;
  })) << status_text();
  w = xwininfo();
  EXPECT_EQ(w.width, 360);
  EXPECT_EQ(w.height, 640);
  // The window keeps its place, so its lower part is below the 720-pixel screen: the visible rows.
  WindowInfo on_screen = w;
  // The window still starts at y = 180, so min(640, 720 - 180) = 540 rows lie on the screen.
  // Asking ffmpeg for more would reach past the edge.
  on_screen.height = std::min(w.height, 720 - w.y);
  host_->pump_until(
      [&] {
        // The picture is 640x360 on a canvas that is now 360x640: its first 360 columns are
        // visible, and from row 360 down there is nothing but black.
        bad = mismatches(grab(on_screen), 360, on_screen.height, [](int x, int y) { return y < 360 ? checker(x, y) : 0; });
        return bad == 0;
      },
      20000);
  EXPECT_EQ(bad, 0);
  // Counts over the whole log that the canvas change led to a single resize. No other test turns
  // the canvas to portrait, so older lines cannot add to the number.
  int changes = 0;
  for (const std::string& line : host_->log_lines())
    if (line.find("size changed: now 360x640 (portrait)") != std::string::npos) ++changes;
  EXPECT_EQ(changes, 1);

  const long long stop = call_stop();
  // The session ends before the canvas goes back to 640x360, so no running window has to follow
  // that change. The output source is cleared as well, since later tests share this OBS host.
  wait_done(stop);
  EXPECT_TRUE(reset_canvas(640, 360));
  obs_set_output_source(0, nullptr);
}

TEST_F(ProjectorModule, TheWindowAnswersOutsideResizesUnmapsAndEscape) {
  if (access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
  const StartAnswer a = call_start("program");
  ASSERT_TRUE(flag(wait_done(a.request), "request_ok")) << status_text();
  ASSERT_TRUE(wait_status([](const kvobsimport::Json& j) { return flag(j, "exact"); })) << status_text();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  std::vector<std::string> focus_before, focus_after;
  // The focused window is noted here and compared after the window was unmapped and came back: the
  // projector must not take the keyboard from whatever had it.
  kvtest::run_program({"/usr/bin/xdotool", "getwindowfocus"}, &focus_before);

  int from = static_cast<int>(host_->log_lines().size());
  // A resize from outside, as a window manager could do it. The projector should notice that
  // 500x400 is not the size it asked for, go black, and set 640x360 again by itself.
  kvtest::run_program({"/usr/bin/xdotool", "windowsize", id, "500", "400"});
  EXPECT_TRUE(host_->pump_until(
      [&] {
        return host_->find_log("window client became 500x400 outside the projector (wanted 640x360): black until corrected",
                               from) >= 0;
      },
      20000));
  EXPECT_TRUE(host_->pump_until([&] { return host_->find_log("size changed: now 640x360 (landscape)", from) >= 0; },
                                20000));
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return flag(j, "exact") && num(j, "width") == 640; }));
  EXPECT_EQ(xwininfo().width, 640);

  from = static_cast<int>(host_->log_lines().size());
  // Hides the window behind the projector's back. The log must first show the capture as suspended
  // and then the window visible again, without any call from the test.
  kvtest::run_program({"/usr/bin/xdotool", "windowunmap", id});
  EXPECT_TRUE(host_->pump_until(
      [&] { return host_->find_log("window now 640x360 client, minimised/hidden (capture suspended), 1:1 NO", from) >= 0; },
      20000));
  EXPECT_TRUE(host_->pump_until(
      [&] { return host_->find_log("window now 640x360 client, visible, 1:1 yes", from) >= 0; }, 20000));
  EXPECT_EQ(xwininfo().map_state, "IsViewable");
  kvtest::run_program({"/usr/bin/xdotool", "getwindowfocus"}, &focus_after);
  EXPECT_EQ(focus_before, focus_after);

  // Escape makes the window thread queue a stop that has no request number, so the test watches
  // the active flag instead of using wait_done.
  kvtest::run_program({"/usr/bin/xdotool", "key", "--window", id, "Escape"});
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return !flag(j, "active"); })) << status_text();
  EXPECT_FALSE(xwininfo().found);
}

// Starts `target` and waits for its outcome; the error text (empty after a success).
std::string start_outcome(kvtest::ObsHost* host, const std::string& target, const std::string& uuid = "") {
  const StartAnswer a = call_start(target.c_str(), "", uuid.c_str());
  // The prefix keeps a start that was turned away at once apart from one that was queued and
  // failed, so the table below cannot mix up the two kinds of error.
  if (!a.ok) return "refused: " + a.error;
  kvobsimport::Json s;
  host->pump_until(
      [&] {
        s = status();
        return num(s, "request_done") >= a.request;
      },
      20000);
  return flag(s, "request_ok") ? std::string() : str(s, "request_error");
}

TEST_F(ProjectorModule, EveryStartCheckWithRealScenesGroupsAndSources) {
  kvtest::register_pattern_source();
  kvtest::MadeSources made;
  obs_scene_t* scene = made.scene("Stage");
  obs_source_t* pic = made.make(kvtest::kTestPatternKind, "Pic", "{\"width\":64,\"height\":32}");
  obs_source_t* empty = made.make(kvtest::kTestPatternKind, "Empty", "{\"width\":0,\"height\":0}");
  obs_source_t* mic = made.make(kvtest::kTestAudioKind, "Mic");
  // Made but put into no scene, which is what the "not used in any scene" case needs. Mic and
  // Empty are in the scene, so their own errors are reached.
  made.make(kvtest::kTestPatternKind, "Loose", "{\"width\":8,\"height\":8}");
  obs_scene_add(scene, pic);
  obs_scene_add(scene, empty);
  obs_scene_add(scene, mic);
  // A source only inside a group counts as used.
  obs_source_t* inner = made.make(kvtest::kTestPatternKind, "Inner", "{\"width\":32,\"height\":32}");
  obs_sceneitem_t* inner_item = obs_scene_add(scene, inner);
  obs_sceneitem_t* g = obs_scene_insert_group(scene, "Group", &inner_item, 1);
  ASSERT_NE(g, nullptr);
  const std::string stage_uuid = kvcompat::source_uuid(obs_scene_get_source(scene));
  // A group takes its size from its items on OBS's next frames.
  ASSERT_TRUE(host_->pump_until([&] { return obs_source_get_width(obs_sceneitem_get_source(g)) == 32; }, 20000));

  struct Case {
    std::string target, uuid, error;
  } cases[] = {
      {"scene:Nowhere", "", "no scene named 'Nowhere'"},
      {"scene:Pic", "", "'Pic' is not a scene"},
      {"source:Nothing", "", "no source named 'Nothing'"},
      {"source:Mic", "", "'Mic' has no picture"},
      {"source:Empty", "", "the target has no picture size yet"},
      {"source:Loose", "", "'Loose' is not used in any scene"},
      {"scene:Stage", "00000000-0000-4000-8000-000000000000", "'Stage' changed in OBS. Pick again."},
      {"source:Pic", "", ""},
      {"source:Inner", "", ""},
      {"scene:Group", "", ""},
      {"scene:Stage", stage_uuid, ""},
      {"preview", "", "no preview scene"},
      {"scene:", "", "unknown target 'scene:'"},
      // Stored cut to 127 bytes.
      {"scene:" + std::string(256, 'n'), "", ("unknown target 'scene:" + std::string(256, 'n')).substr(0, 127)},
  };
  for (const Case& c : cases) {
    // The cases build on each other: a good start replaces the session, while a failed check
    // leaves it alone. The order matters for the checks after the loop, which expect the last good
    // case, scene:Stage, to be running still.
    EXPECT_EQ(start_outcome(host_, c.target, c.uuid), c.error) << c.target;
  }
  // The last good start still runs after the failures that followed it.
  EXPECT_EQ(str(status(), "target"), "scene:Stage");
  EXPECT_TRUE(flag(status(), "active"));
  EXPECT_EQ(num(status(), "width"), 640) << "a scene's size is the canvas: " << status_text();

  // Studio mode: the preview is the preview scene.
  frontend().studio_mode = true;
  frontend().preview_scene = obs_scene_get_source(scene);
  EXPECT_EQ(start_outcome(host_, "Preview"), "");
  EXPECT_EQ(str(status(), "target"), "preview");
  // Both settings are put back because the fake front end is shared by all tests and outlives the
  // scene made here.
  frontend().studio_mode = false;
  frontend().preview_scene = nullptr;

  // A scene start queued before a collection change goes stale; the change stops a scene session.
  ASSERT_EQ(start_outcome(host_, "scene:Stage"), "");
  // From another thread, as another plug-in calls: the start waits in the queue for OBS's UI thread.
  const StartAnswer queued = std::async(std::launch::async, [] { return call_start("scene:Stage"); }).get();
  ASSERT_TRUE(queued.ok);
  // Fired without pumping in between, so the queued start is still waiting when the collection
  // begins to change. Pumping first would run it and test something else.
  frontend().fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
  EXPECT_FALSE(flag(status(), "active"));
  EXPECT_TRUE(flag(status(), "switching"));
  const StartAnswer refused = call_start("scene:Stage");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "OBS is switching scene collections. Pick again.");
  frontend().fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  kvobsimport::Json after = wait_done(queued.request);
  EXPECT_EQ(str(after, "request_error"), "OBS switched scene collections. Pick again.") << status_text();
  EXPECT_FALSE(flag(after, "switching"));
  // This is the only collection change fired in the whole program, hence 1.
  EXPECT_EQ(num(after, "coll_gen"), 1);

  // Deleted and made again under its name: the old uuid no longer matches.
  obs_source_t* again = made.make(kvtest::kTestPatternKind, "Again", "{\"width\":16,\"height\":16}");
  obs_scene_add(scene, again);
  const std::string old_uuid = kvcompat::source_uuid(again);
  // Removing the source frees its name, so the next one can be called "Again" too. A lookup by
  // name then finds the new source, and the uuid alone reveals the exchange.
  obs_source_remove(again);
  obs_source_t* remade = made.make(kvtest::kTestPatternKind, "Again", "{\"width\":16,\"height\":16}");
  obs_scene_add(scene, remade);
  EXPECT_EQ(start_outcome(host_, "source:Again", old_uuid), "'Again' changed in OBS. Pick again.");
  EXPECT_EQ(start_outcome(host_, "source:Again", kvcompat::source_uuid(remade)), "");

  // Removing the shown source stops the session.
  obs_source_remove(remade);
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return !flag(j, "active"); })) << status_text();

  // The scene check stops a source no scene uses any more.
  ASSERT_EQ(start_outcome(host_, "source:Pic"), "");
  obs_sceneitem_t* item = obs_scene_find_source(scene, "Pic");
  ASSERT_NE(item, nullptr);
  // Only the scene item goes; the source itself lives on and sends no remove signal. The window
  // thread's regular scene check has to find this out, which is why the log is polled.
  obs_sceneitem_remove(item);
  EXPECT_TRUE(host_->pump_until_log("'Pic' is no longer used in any scene: stopping", 20000));
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return !flag(j, "active"); })) << status_text();
  call_stop();
}

std::string config_file(const char* name) {
  // An empty name gives the module's config folder itself. libobs allocates the path, so it is
  // released with bfree after copying.
  char* path = obs_module_get_config_path(the_module, name);
  std::string out = path ? path : "";
  bfree(path);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(ProjectorModule, MenusHotkeyAndProjectorJson) {
  const std::string json = config_file("projector.json");
  ASSERT_FALSE(json.empty());
  // A stored empty placement is read back empty and starts with the automatic placement.
  {
    kvtest::TempDir unused;
    std::string folder = config_file("");
    std::filesystem::create_directories(folder);
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the menu reads it. It also gives the next save an old file to keep as the .bak that
    // is checked below.
    std::ofstream(json) << "{\"target\":\"program\",\"placement\":\"\"}";
  }
  ASSERT_GE(frontend().menu.size(), 3u);
  const std::size_t first = frontend().menu.size() - 3;
  frontend().menu[first].callback(frontend().menu[first].param);  // Send to LIVE Studio
  // Read without pumping: the menu callback starts the session before it returns, unlike the proc
  // handler, which queues a request.
  kvobsimport::Json s = status();
  EXPECT_TRUE(flag(s, "active")) << status_text();
  EXPECT_EQ(str(s, "placement"), "auto");
  const kvobsimport::Json stored = kvobsimport::json_try_parse(read_file(json));
  EXPECT_EQ(str(stored, "target"), "program");
  // The file keeps the empty text although the session ran with "auto", so the automatic placement
  // is a reading of the empty value and is not written back.
  EXPECT_EQ(str(stored, "placement"), "");
  EXPECT_TRUE(stored.has("hotkey")) << read_file(json);
  EXPECT_TRUE(std::filesystem::exists(json + ".bak"));
  EXPECT_FALSE(std::filesystem::exists(json + ".tmp"));
  frontend().menu[first + 2].callback(frontend().menu[first + 2].param);  // Stop sending
  EXPECT_FALSE(flag(status(), "active"));

  // Send only the selected: one selected item sends that source.
  kvtest::register_pattern_source();
  kvtest::MadeSources made;
  obs_scene_t* scene = made.scene("Selected scene");
  obs_source_t* pic = made.make(kvtest::kTestPatternKind, "Chosen", "{\"width\":48,\"height\":24}");
  obs_sceneitem_t* item = obs_scene_add(scene, pic);
  obs_sceneitem_select(item, true);
  frontend().set_scene(obs_scene_get_source(scene));
  frontend().menu[first + 1].callback(frontend().menu[first + 1].param);
  EXPECT_EQ(str(status(), "target"), "source:Chosen");
  EXPECT_EQ(num(status(), "width"), 48);
  obs_sceneitem_select(item, false);
  // With nothing selected the same menu item falls back to the whole scene.
  frontend().menu[first + 1].callback(frontend().menu[first + 1].param);
  EXPECT_EQ(str(status(), "target"), "scene:Selected scene");
  frontend().menu[first + 2].callback(frontend().menu[first + 2].param);
  frontend().set_scene(nullptr);

  // The hotkey: a press toggles through the mailbox, a release does nothing.
  struct Found {
    obs_hotkey_id id = OBS_INVALID_HOTKEY_ID;
    std::string description;
  } found;
  obs_enum_hotkeys(
      [](void* data, obs_hotkey_id hid, obs_hotkey_t* key) {
        auto* f = static_cast<Found*>(data);
        if (std::string(obs_hotkey_get_name(key)) == "korvanel_projector.toggle") {
          f->id = hid;
          f->description = obs_hotkey_get_description(key);
        }
        return true;
      },
      &found);
  const obs_hotkey_id id = found.id;
  ASSERT_NE(id, OBS_INVALID_HOTKEY_ID);
  EXPECT_EQ(found.description, "Korvanel: Send to LIVE Studio (on/off)");
  // obs_hotkey_trigger_routed_callback does nothing unless rerouting is on. It also keeps real key
  // presses from reaching the hotkey during the test.
  obs_hotkey_enable_callback_rerouting(true);
  obs_hotkey_trigger_routed_callback(id, false);
  // That nothing happens cannot be waited for, so the test pumps for a fixed time and then looks.
  host_->pump(300);
  EXPECT_FALSE(flag(status(), "active"));
  obs_hotkey_trigger_routed_callback(id, true);
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return flag(j, "active"); })) << status_text();
  EXPECT_EQ(str(status(), "target"), "program");
  obs_hotkey_trigger_routed_callback(id, false);
  host_->pump(300);
  EXPECT_TRUE(flag(status(), "active"));
  obs_hotkey_trigger_routed_callback(id, true);
  EXPECT_TRUE(wait_status([](const kvobsimport::Json& j) { return !flag(j, "active"); })) << status_text();
  obs_hotkey_enable_callback_rerouting(false);

  // OBS's exit: the bindings are stored, later starts say OBS is closing.
  frontend().fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_TRUE(kvobsimport::json_try_parse(read_file(json)).has("hotkey"));
  const int from = static_cast<int>(host_->log_lines().size());
  frontend().menu[first].callback(frontend().menu[first].param);
  EXPECT_GE(host_->find_log("[korvanel-projector] could not send to LIVE Studio: OBS is closing", from), 0);
  const StartAnswer a = call_start("program");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "OBS is closing");
  EXPECT_EQ(a.request, 0);
}

}  // namespace
