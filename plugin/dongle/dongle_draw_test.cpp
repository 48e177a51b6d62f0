// The drawing path in a real libobs on its OpenGL renderer (switched on for tests): which picture a
// due frame uploads, late draws, a size change, the colour range in the effect, OBS's sRGB setting
// and Be Right Back, each read back from the drawn texture through a stage surface. OBS registers a
// source type once per process, so the checks run in a child process of their own.
#include "plugin/dongle/dongle_draw.h"

#include <obs-module.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "plugin/dongle/devices.h"
#include "plugin/dongle/dongle_brb.h"
#include "plugin/dongle/dongle_module.h"
#include "receiver/output/brb_slate.h"
#include "testing/child.h"
#include "testing/obs/obs_host.h"
#include "testing/temp_dir.h"
#include "testing/video_capture_standin.h"

namespace kvdongle {
namespace {

bool slate_drawer(int width, int height, std::vector<std::uint8_t>& bgra) {
  return kvoutput::render_brb_slate(width, height, bgra, kvoutput::BrbSlateSettings{}, nullptr);
}

// An NV12 picture whose left half has luma `left` and right half `right`, no colour.
KvdPicture picture(std::int64_t id, int w, int h, int left, int right) {
  KvdPicture p;
  p.frame_id = id;
  p.width = w;
  p.height = h;
  p.nv12.assign(static_cast<std::size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.nv12[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(x < w / 2 ? left : right);
  return p;
}

// What the source draws into a w x h BGRA target (OBS's graphics context taken here).
std::vector<std::uint8_t> drawn(obs_source_t* source, int w, int h, bool srgb_before, bool* srgb_after = nullptr) {
  std::vector<std::uint8_t> out;
  obs_enter_graphics();
  gs_texrender_t* target = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  gs_stagesurf_t* stage = gs_stagesurface_create(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), GS_BGRA);
  if (target && stage && gs_texrender_begin(target, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) {
    vec4 zero;
    vec4_zero(&zero);
    gs_clear(GS_CLEAR_COLOR, &zero, 0.0f, 0);
    gs_ortho(0.0f, static_cast<float>(w), 0.0f, static_cast<float>(h), -100.0f, 100.0f);
    const bool before = gs_framebuffer_srgb_enabled();
    gs_enable_framebuffer_srgb(srgb_before);
    obs_source_video_render(source);
    if (srgb_after) *srgb_after = gs_framebuffer_srgb_enabled();
    gs_enable_framebuffer_srgb(before);
    gs_texrender_end(target);
    gs_stage_texture(stage, gs_texrender_get_texture(target));
    std::uint8_t* data = nullptr;
    std::uint32_t pitch = 0;
    if (gs_stagesurface_map(stage, &data, &pitch)) {
      out.resize(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) std::memcpy(out.data() + static_cast<std::size_t>(y) * w * 4, data + y * pitch, w * 4);
      gs_stagesurface_unmap(stage);
    }
  }
  if (stage) gs_stagesurface_destroy(stage);
  if (target) gs_texrender_destroy(target);
  obs_leave_graphics();
  return out;
}

struct Checks {
  std::ostringstream failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures << "FAILED: " << what << "\n";
  }
  // Blue, green and red of pixel (x, y) within `slack` of the values given.
  void pixel(const std::vector<std::uint8_t>& img, int w, int x, int y, int r, int g, int b, int slack,
             const std::string& what) {
    if (img.empty()) {
      expect(false, what + ": nothing read back");
      return;
    }
    const std::uint8_t* p = img.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    const bool ok = std::abs(p[2] - r) <= slack && std::abs(p[1] - g) <= slack && std::abs(p[0] - b) <= slack;
    expect(ok, what + ": got " + std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) +
                   " want " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b));
  }
};

void drawing_checks() {
  std::string why_not;
  kvtest::ObsHost* host = kvtest::ObsHost::get(&why_not);
  if (!host) std::exit(2);
  kvtest::StandInVideoCapture none;  // no dongle plugged: nothing captures, the test sets what is due
  set_dongle_capture_system(&none);
  set_dongle_brb_drawer(slate_drawer);
  dongle_set_drawing_path_for_tests(true);
  // This check ends the process with std::exit, which runs only static destructors.
  static kvtest::TempDir folder;
  dongle_module_load(folder.file("dongle.txt").c_str(), nullptr, nullptr);
  Checks c;
  c.expect(host->find_log("[Korvanel Dongle] GPU drawing, CPU decode (test switch on OBS's OpenGL)") >= 0,
           "the load line names the drawing path");
  c.expect(obs_get_source_output_flags(kDongleSourceId) == 0x8bu, "a synchronous source drawing itself (0x8b)");
  obs_source_t* source = obs_source_create(kDongleSourceId, "drawn", nullptr, nullptr);
  if (!source) std::exit(3);
  auto* s = static_cast<KvdSource*>(obs_obj_get_data(source));
  const std::shared_ptr<KvdEngine> e = dongle_get_engine(false);
  // OBS's video thread has drawn a few frames: its renderer is past its start.
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t t = obs_get_video_frame_time();
    c.expect(host->pump_until([&] { return obs_get_video_frame_time() != t; }, 10000), "OBS's video runs");
  }

  c.expect(drawn(source, 64, 36, false).size() == 64u * 36 * 4 && obs_source_get_width(source) == 0,
           "nothing drawn and no size before the first due frame");
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->pictures = {picture(8, 64, 36, 160, 160), picture(9, 64, 36, 180, 180), picture(11, 64, 36, 220, 220)};
    s->due_id = 10;
    s->waiting = false;
  }
  auto img = drawn(source, 64, 36, false);
  c.pixel(img, 64, 32, 18, 180, 180, 180, 2, "due 10 shows picture 9");
  img = drawn(source, 64, 36, false);
  c.pixel(img, 64, 32, 18, 180, 180, 180, 2, "due 10 shows picture 9 again");
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    c.expect(s->uploads == 1 && s->shown_id == 9, "due 10 uploads 9 once");
    c.expect(s->pictures.size() == 2 && s->pictures.front().frame_id == 9, "8 dropped, 9 and 11 kept");
  }
  drawn(source, 64, 36, false);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    c.expect(s->uploads == 1, "the same due id uploads nothing again");
    s->due_id = 11;
  }
  img = drawn(source, 64, 36, false);
  c.pixel(img, 64, 32, 18, 220, 220, 220, 2, "due 11 shows picture 11");
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    c.expect(s->uploads == 2 && s->pictures.size() == 1, "due 11 uploads 11 and drops 9");
    s->due_id = 10;  // only 11 is there: late, and 11 stays on screen
  }
  img = drawn(source, 64, 36, false);
  c.pixel(img, 64, 32, 18, 220, 220, 220, 2, "a late draw keeps the picture before");
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    c.expect(s->late == 1 && s->uploads == 2, "due 10 with only 11 counts late");
    s->pictures = {picture(20, 1920, 1080, 16, 235)};
    s->due_id = 20;
  }
  // Full range: lim 0 leaves the values; with sRGB on before the draw it is switched off and put back.
  bool srgb_after = false;
  img = drawn(source, 1920, 1080, true, &srgb_after);
  c.expect(srgb_after, "OBS's sRGB setting is put back");
  c.pixel(img, 1920, 100, 540, 16, 16, 16, 2, "full range keeps 16");
  c.pixel(img, 1920, 1800, 540, 235, 235, 235, 2, "full range keeps 235");
  c.expect(obs_source_get_width(source) == 1920 && obs_source_get_height(source) == 1080, "1080p size");
  {
    std::lock_guard<std::mutex> lock(e->state_mutex);
    e->range.limited = 1;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->pictures = {picture(21, 1280, 720, 16, 235)};
    s->due_id = 21;
  }
  img = drawn(source, 1280, 720, false);
  c.pixel(img, 1280, 100, 360, 0, 0, 0, 2, "limited stretches 16 to 0");
  c.pixel(img, 1280, 1200, 360, 255, 255, 255, 2, "limited stretches 235 to 255");
  c.expect(obs_source_get_width(source) == 1280 && obs_source_get_height(source) == 720,
           "1280x720 after 1080p remakes the textures and the size");

  // Be Right Back at the last picture size, drawn in full range; a source without a picture at 1920x1080.
  obs_source_t* fresh = obs_source_create(kDongleSourceId, "drawn fresh", nullptr, nullptr);
  if (!fresh) std::exit(4);
  dongle_sink_state("no_signal");
  img = drawn(source, 1280, 720, false);
  c.pixel(img, 1280, 0, 0, 16, 20, 32, 3, "Be Right Back's background at 1280x720");
  c.expect(s->brb_width == 1280 && s->brb_height == 720, "Be Right Back at the last size");
  img = drawn(fresh, 1920, 1080, false);
  c.pixel(img, 1920, 0, 0, 16, 20, 32, 3, "Be Right Back's background at 1920x1080");
  c.expect(obs_source_get_width(fresh) == 1920 && obs_source_get_height(fresh) == 1080,
           "Be Right Back without a picture is 1920x1080");
  obs_source_release(fresh);
  obs_source_release(source);

  // A dongle's own pictures on the drawing path: the sources' video ticks run the output step, the
  // due JPEG is decoded to NV12 on the source's thread and drawn.
  kvtest::StandInDevice d;
  d.path = "/dev/video2";
  d.usb_path = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  d.sysfs_path = d.usb_path + "/1-2:1.0";
  d.modes = {{kvos::kFourccMjpeg, 1920, 1080, 60, 1}};
  {
    kvtest::TempDir dir;  // gone before the child's exit, which runs no destructors
    c.expect(kvtest::run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                  "lavfi", "-i", "color=c=0x808080:s=320x180", "-frames:v", "1", "-pix_fmt",
                                  "yuvj420p", "-c:v", "mjpeg", "-f", "mjpeg", dir.file("grey.jpg")}) == 0,
             "ffmpeg made a picture");
    d.pictures = {kvtest::read_file(dir.file("grey.jpg"))};
  }
  d.script = kvtest::steady_script(60, 1);
  none.plug(d);
  dongle_devices_changed(true);
  obs_source_t* live = obs_source_create(kDongleSourceId, "drawn live", nullptr, nullptr);
  if (!live) std::exit(5);
  auto* sl = static_cast<KvdSource*>(obs_obj_get_data(live));
  const bool uploaded = host->pump_until([&] {
    drawn(live, 320, 180, false);
    std::lock_guard<std::mutex> lock(sl->mutex);
    return sl->uploads > 0;
  }, 30000);
  c.expect(uploaded, "a captured picture is uploaded");
  img = drawn(live, 320, 180, false);
  c.pixel(img, 320, 160, 90, 128, 128, 128, 3, "the captured grey picture is drawn");
  c.expect(obs_source_get_width(live) == 320 && obs_source_get_height(live) == 180, "at the picture's size");
  {
    std::lock_guard<std::mutex> lock(sl->mutex);
    c.expect(sl->cpu_decoded > 0 && sl->pictures.size() <= 12, "decoded on the source's thread, at most 12 kept");
  }
  obs_source_release(live);
  host->pump_until([&] { return !dongle_get_engine(false)->running.load(); }, 10000);
  dongle_module_unload();
  set_dongle_capture_system(nullptr);
  const std::string failed = c.failures.str();
  std::fprintf(stderr, "%s", failed.c_str());
  host->shutdown();
  if (!failed.empty()) std::exit(1);
  std::fprintf(stderr, "drawing checks done\n");
  std::exit(0);
}

TEST(DongleDrawing, DueFramesRangeSrgbAndBeRightBackReadBack) {
  std::string why_not;
  if (!kvtest::ObsHost::get(&why_not)) GTEST_SKIP() << "no libobs test host: " << why_not;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(drawing_checks(), ::testing::ExitedWithCode(0), "drawing checks done");
}

}  // namespace
}  // namespace kvdongle
