// kv-vcam run as a process: its command line, the session camera, the end-to-end check with and
// without its library; and the test picture and beep ring it builds.
#include "camera/tool/tool.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "camera/tool/verify.h"
#include "platform/class_registration.h"
#include "platform/registry.h"
#include "receiver/output/camera_session.h"
#include "testing/pulse_server.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvvc::tool {
namespace {

std::string vcam() { return KV_VCAM; }

// Every run of the tool gets a session word of its own, so its test broker and its session camera
// list meet no other test's.
std::string session_word() {
  static int n = 0;
  return "vcamtest" + std::to_string(getpid()) + "n" + std::to_string(++n);
}

struct ToolRun {
  int code = -1;
  std::vector<std::string> out;
  std::string err;
};

// Runs `program` with `args` to its end: exit code, standard output lines, standard error text.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& session,
                 const std::vector<std::string>& extra_env = {}, int line_timeout_ms = 120000) {
  kvtest::TempDir dir;
  const std::string err_file = dir.file("err");
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$KV_TOOL_ERR\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"KV_TOOL_ERR=" + err_file, "KORVANEL_SESSION=" + session};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  kvtest::Child c(argv, env);
  ToolRun r;
  while (auto l = c.read_line(line_timeout_ms)) r.out.push_back(*l);
  r.code = c.wait(line_timeout_ms);
  r.err = kvtest::read_file(err_file);
  return r;
}

ToolRun run_vcam(const std::vector<std::string>& args, const std::string& session = session_word(),
                 const std::vector<std::string>& extra_env = {}) {
  return run_tool(vcam(), args, session, extra_env);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

TEST(CameraTool, CommandLineRefusals) {
  struct Case {
    std::vector<std::string> args;
    bool usage;  // the usage line on standard output, else nothing at all
  };
  const Case cases[] = {
      {{"--camera", "12x"}, false},         {{"--pattern", "0"}, false},        {{"--camera", "601"}, false},
      {{"--camera", "-1"}, false},          {{"--camera", "4294967296"}, false}, {{"--beeps", "0"}, false},
      {{"--beeps", "3601"}, false},         {{"--beeps", "1", "a", "b"}, false}, {{"--beeps", "x"}, false},
      {{"--camera", "1", "2"}, false},      {{"--list", "1", "2", "3"}, false},  {{"--probe-native", "1081"}, false},
      {{"--beeps"}, true},                  {{"--probe-native", "900"}, true},   {{"--verify", "5"}, true},
      {{"--list", "5"}, true},              {{"--remove", "5"}, true},           {{"--test-writer", "81"}, true},
      {{"--test-writer"}, true},            {{"--probe-native"}, true},          {{"--Verify"}, true},
      {{"--probe-writer", "1"}, true},      {{"camera"}, true},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_vcam(c.args);
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(r.code, 2) << label;
    EXPECT_EQ(r.err, "") << label;
    if (c.usage) {
      EXPECT_EQ(joined(r.out), std::string(k_usage) + "\n") << label;
    } else {
      EXPECT_TRUE(r.out.empty()) << label << ": " << joined(r.out);
    }
  }
}

TEST(CameraTool, NumbersReadAsTheCLibraryReadsThem) {
  struct Case {
    const char* text;
    bool whole;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"5", true, 5},           {"0010", true, 10},          {" 7", true, 7},       {"+9", true, 9},
      {"-1", true, 4294967295u}, {"4294967295", true, 4294967295u}, {"4294967296", true, 4294967295u},
      {"99999999999999999999", true, 4294967295u}, {"12x", false, 12}, {"7 ", false, 7}, {"", true, 0},
      {"x", false, 0},          {"-", false, 0},             {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t v = 12345;
    EXPECT_EQ(read_unsigned(c.text, &v), c.whole) << "[" << c.text << "]";
    EXPECT_EQ(v, c.value) << "[" << c.text << "]";
  }
}

TEST(CameraTool, RemoveMakesAndTakesAwayTheCameraSilently) {
  const ToolRun r = run_vcam({"--remove"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty()) << joined(r.out);
  EXPECT_EQ(r.err, "");
}

TEST(CameraTool, CameraIsListedWhileItRunsAndGoneAfter) {
  const std::string session = session_word();
  EXPECT_TRUE(run_vcam({"--list"}, session).out.empty());
  kvtest::Child camera({vcam(), "--camera", "5"}, {"KORVANEL_SESSION=" + session});
  const auto started = camera.read_line(30000);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "Started Korvanel Game for 5 seconds. Use --list in another console to check enumeration.");
  const ToolRun listed = run_vcam({"--list"}, session);
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(joined(listed.out), "Korvanel Game\n");
  EXPECT_EQ(camera.wait(30000), 0);
  const ToolRun after = run_vcam({"--list"}, session);
  EXPECT_EQ(after.code, 0);
  EXPECT_TRUE(after.out.empty()) << joined(after.out);
}

TEST(CameraTool, ProbeNativeWithoutTheCameraIsNotFound) {
  for (const char* h : {"720", "1080"}) {
    const ToolRun r = run_vcam({"--probe-native", h});
    EXPECT_EQ(r.code, 1) << h;
    EXPECT_TRUE(r.out.empty()) << joined(r.out);
    EXPECT_EQ(r.err, "Camera command failed: 0xC00D36D5\n") << h;
  }
}

TEST(CameraTool, TwoKorvanelGameCamerasAreNotFoundForTheProbe) {
  const std::string session = session_word();
  kvtest::Child a({vcam(), "--camera", "60"}, {"KORVANEL_SESSION=" + session});
  kvtest::Child b({vcam(), "--camera", "60"}, {"KORVANEL_SESSION=" + session});
  ASSERT_TRUE(a.read_line(30000));
  ASSERT_TRUE(b.read_line(30000));
  EXPECT_EQ(joined(run_vcam({"--list"}, session).out), "Korvanel Game\nKorvanel Game\n");
  const ToolRun r = run_vcam({"--probe-native", "720"}, session);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Camera command failed: 0xC00D36D5\n");
}

// The camera's class registered in a settings folder of the test's own, as the receiver's
// installation registers it.
void register_camera_library(const std::string& config_home) {
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", config_home);
  std::string path;
  for (char c : kvtest::build_dir() + "/camera/mf/libKorvanelCam.so") path += {c, '\0'};
  ASSERT_TRUE(kvos::write_class_value(std::string(kvvc::session::k_source_clsid) + "\\InprocServer32", "", kvos::reg::sz, path + std::string(2, '\0')));
}

TEST(CameraTool, ProbeNativeReadsFourSamplesOfTheRunningCamera) {
  kvtest::TempDir config;
  register_camera_library(config.path());
  const std::string session = session_word();
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path()};
  std::vector<std::string> camera_env = env;
  camera_env.push_back("KORVANEL_SESSION=" + session);
  kvtest::Child camera({vcam(), "--camera", "120"}, camera_env);
  ASSERT_TRUE(camera.read_line(30000));
  struct Case {
    const char* height;
    const char* line;
    unsigned bytes;
  };
  for (const Case c : {Case{"720", "Native NV12 1280x720 30/1 fps", 1280 * 720 * 3 / 2},
                       Case{"1080", "Native NV12 1920x1080 30/1 fps", 1920 * 1080 * 3 / 2}}) {
    const ToolRun r = run_vcam({"--probe-native", c.height}, session, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.size(), 5u) << joined(r.out);
    EXPECT_EQ(r.out[0], c.line);
    long long last = -1;
    for (std::size_t i = 1; i < 5; ++i) {
      const std::string prefix = "Sample bytes=" + std::to_string(c.bytes) + " timestamp100ns=";
      ASSERT_EQ(r.out[i].rfind(prefix, 0), 0u) << r.out[i];
      const long long t = std::stoll(r.out[i].substr(prefix.size()));
      EXPECT_GT(t, last) << r.out[i];
      last = t;
    }
  }
}

TEST(CameraTool, WithoutABrokerNothingIsPublished) {
  // The test writer's brokers are this run's own: there is none in a fresh session.
  const ToolRun r = run_vcam({"--test-writer", "112"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty()) << joined(r.out);
  EXPECT_EQ(r.err, "Camera command failed: 0x80070015\n");
}

TEST(CameraTool, VerifyPassesWithTheLibraryBesideTheTool) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--verify"}, std::vector<std::string>{}}) {
    const ToolRun r = run_vcam(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(joined(r.out),
              "PASS: restricted mapping, mutex and discovery ACL construction\n"
              "PASS: frame deadlines, epoch reset, odd slot, malformed extent and format\n"
              "PASS: direct COM and Source Reader, both modes, rejection, decoded NV12, two-process writer, slate and "
              "recovery\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CameraTool, VerifyNeedsTheLibraryBesideTheTool) {
  kvtest::TempDir dir;
  const std::string tool = dir.file("kv-vcam");
  ASSERT_EQ(kvtest::run_program({"/bin/cp", vcam(), tool}), 0);
  // Not beside the tool: not loaded from anywhere else, the working folder and the loader's path included.
  {
    const ToolRun r = run_tool("/bin/sh", {"-c", "cd \"$1\" && LD_LIBRARY_PATH=\"$1\" exec \"$2\" --verify", "sh",
                                       kvtest::build_dir() + "/camera/tool", tool},
                           session_word());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty()) << joined(r.out);
    EXPECT_EQ(r.err, "Camera command failed: 0x8007007E\n");
  }
  // A file of that name that is no library.
  kvtest::write_file(dir.file(k_camera_library_file), "not a library\n");
  {
    const ToolRun r = run_tool(tool, {"--verify"}, session_word());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.empty()) << joined(r.out);
    EXPECT_EQ(r.err, "Camera command failed: 0x800700C1\n");
  }
}

TEST(CameraTool, VerifyRefusesToRunBesideAnotherTestBroker) {
  const std::string session = session_word();
  kvtest::ScopedEnv env("KORVANEL_SESSION", session);
  auto broker = make_test_broker();
  ASSERT_TRUE(run_test_broker(broker.get(), {}));
  const ToolRun r = run_vcam({"--verify"}, session);
  stop_test_broker(broker);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(joined(r.out), "PASS: restricted mapping, mutex and discovery ACL construction\n");
  EXPECT_EQ(r.err.rfind("Broker setup Win32 error ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nCamera command failed: 0x80004005\n"), std::string::npos) << r.err;
}

TEST(CameraTool, EndpointsAreTheSoundServersSinks) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("alpha", "float32le", 2, 48000, "", "Alpha Out"));
  ASSERT_TRUE(server.add_null_sink("beta", "s16le", 2, 44100, "", "Beta Out"));
  const ToolRun r = run_vcam({"--list-endpoints"}, session_word(), {"PULSE_SERVER=" + server.address()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(joined(r.out), "* Alpha Out\n    alpha\n  Beta Out\n    beta\n");
  // No sound server: nothing printed, 1.
  const ToolRun none = run_vcam({"--list-endpoints"}, session_word(), {"PULSE_SERVER=unix:/nonexistent/korvanel-none"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.out.empty()) << joined(none.out);
  EXPECT_EQ(none.err, "");
}

// Where the captured sound rises above a tenth: the first frame of each such stretch and its length,
// stretches closer than 5 ms counted as one.
struct Burst {
  std::size_t first = 0, frames = 0;
  double peak = 0;
  int rising_zero_crossings = 0;
};
std::vector<Burst> bursts_of(const std::vector<float>& left) {
  std::vector<Burst> out;
  std::size_t quiet_since = 0;
  bool in = false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double a = std::fabs(left[i]);
    if (a > 0.1) {
      if (!in && (out.empty() || i - (out.back().first + out.back().frames) > 240)) out.push_back({i, 0, 0, 0});
      in = true;
      out.back().frames = i - out.back().first + 1;
      out.back().peak = std::max(out.back().peak, a);
      quiet_since = i;
    } else if (in && i - quiet_since > 48) {
      in = false;
    }
  }
  for (Burst& b : out)
    for (std::size_t i = b.first + 1; i < b.first + b.frames && i < left.size(); ++i)
      b.rising_zero_crossings += left[i - 1] < 0 && left[i] >= 0;
  return out;
}

// One run of `--beeps 3` into the sink "beeps": the tool's closing line and the left channel the
// sink's monitor heard while the tool ran, and half a second more.
struct BeepsRun {
  std::string done;
  std::vector<float> left;
  // The engine reported that it ran dry or resynchronised (a starved machine): beeps may be cut or
  // lost on the way, by no fault of the tool.
  bool cut_by_engine = false;
};

void run_beeps(kvtest::PulseServer& server, BeepsRun* out) {
  // The recorder runs before the beeps start; it prints raw float frames of the sink's monitor.
  kvtest::Child rec({"/usr/bin/parec", "--raw", "--format=float32le", "--channels=2", "--rate=48000",
                     "--latency-msec=20", "-d", "beeps.monitor"},
                    {"PULSE_SERVER=" + server.address()});
  ASSERT_TRUE(rec.started());
  ASSERT_TRUE(rec.read_bytes(8, 20000));  // recording
  kvtest::Child tool({vcam(), "--beeps", "3", "beeps"}, {"PULSE_SERVER=" + server.address(), "KORVANEL_SESSION=" + session_word()});
  constexpr std::size_t tenth = 4800 * 8;
  std::string bytes;
  for (int n = 0; n < 600 && !kvtest::process_ended(tool.pid()); ++n) {
    const auto more = rec.read_bytes(tenth, 20000);
    ASSERT_TRUE(more);
    bytes += *more;
  }
  for (int n = 0; n < 5; ++n) {
    const auto more = rec.read_bytes(tenth, 20000);
    ASSERT_TRUE(more);
    bytes += *more;
  }
  const auto done = tool.read_line(60000);
  ASSERT_TRUE(done);
  EXPECT_EQ(tool.wait(30000), 0);
  out->done = *done;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    out->left.push_back(f);
  }
  const auto figure = [&](const char* name) {
    const std::size_t at = done->find(name);
    return at == std::string::npos ? -1 : std::atoll(done->c_str() + at + std::strlen(name));
  };
  out->cut_by_engine = figure(", underruns ") != 0 || figure(", resyncs ") != 0;
}

TEST(CameraTool, BeepsPlayThroughTheChosenSink) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("beeps", "float32le", 2, 48000));
  ASSERT_TRUE(server.add_null_sink("other", "float32le", 2, 48000));
  // A run the engine itself reports as starved is run again, a few times at most; if the machine
  // starves every one, only what reached the sink is checked.
  BeepsRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = BeepsRun{};
    ASSERT_NO_FATAL_FAILURE(run_beeps(server, &run));
    if (!run.cut_by_engine) break;
  }
  const std::string& done = run.done;
  const std::vector<float>& left = run.left;
  const bool cut_by_engine = run.cut_by_engine;
  EXPECT_EQ(done.rfind("Beeps done: state ", 0), 0u) << done;
  EXPECT_NE(done.find(", rate 48000, channels 2, "), std::string::npos) << done;
  EXPECT_NE(done.find(" ppm, hr 0x00000000"), std::string::npos) << done;
  EXPECT_NE(done.find(", trim "), std::string::npos) << done;
  const std::vector<Burst> bursts = bursts_of(left);
  float loudest = 0;
  for (float f : left) loudest = std::max(loudest, std::fabs(f));
  std::printf("heard %zu frames, loudest %.3f, %zu beeps\n%s\n", left.size(), loudest, bursts.size(), done.c_str());
  // One a second for three seconds, begun once the output is open: three whole beeps unless the
  // engine was starved.
  if (!cut_by_engine) {
    ASSERT_EQ(bursts.size(), 3u) << "beeps heard";
  }
  ASSERT_LE(bursts.size(), cut_by_engine ? 8u : 3u) << "beeps heard";
  std::vector<std::size_t> whole;
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    const Burst& b = bursts[i];
    EXPECT_LE(b.peak, 0.32) << i;
    // 20 ms of 1 kHz, the edges at the threshold a little shorter.
    if (std::fabs(static_cast<double>(b.frames) - 960) <= 60 && std::abs(b.rising_zero_crossings - 20) <= 2) {
      EXPECT_NEAR(b.peak, 0.3, 0.02) << i;
      whole.push_back(i);
    } else {
      EXPECT_TRUE(cut_by_engine) << "beep " << i << " of " << bursts.size() << " cut: " << b.frames << " frames, "
                                 << b.rising_zero_crossings << " cycles";
    }
  }
  if (cut_by_engine) return;
  ASSERT_GE(whole.size(), 2u);
  for (std::size_t k = 1; k < whole.size(); ++k)
    EXPECT_NEAR(static_cast<double>(bursts[whole[k]].first - bursts[whole[k - 1]].first), 48000.0 * (whole[k] - whole[k - 1]), 480)
        << k;
}

TEST(CameraTool, BeepsToAnUnknownSinkReportTheEnginesFailure) {
  kvtest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.why();
  ASSERT_TRUE(server.add_null_sink("beeps", "float32le", 2, 48000));
  for (const char* id : {"no-such-sink", "a sink 'with\" quotes"}) {
    const ToolRun r = run_vcam({"--beeps", "1", id}, session_word(), {"PULSE_SERVER=" + server.address()});
    EXPECT_EQ(r.code, 1) << id;
    ASSERT_EQ(r.out.size(), 1u) << joined(r.out);
    // The state the engine ended in, not an open it was still retrying.
    EXPECT_EQ(r.out[0].rfind("Beeps done: state error, ", 0), 0u) << r.out[0];
    EXPECT_EQ(r.out[0].find("hr 0x00000000"), std::string::npos) << r.out[0];
    EXPECT_EQ(r.err, "") << id;
  }
}

TEST(CameraTool, DescriptorShapes) {
  EXPECT_TRUE(acl_self_test());
  // The hostile user text gives no descriptor.
  ObjectDescriptor d;
  std::string text;
  EXPECT_FALSE(build_sddl("SY", "S-1-FAKE)(A;;GA;;;WD", "0x20006", "", &d, &text));
  ASSERT_TRUE(build_sddl("SY", "1001", "0x20006", "0x20004", &d, &text));
  EXPECT_TRUE(verify_object_security("1001", d, text, 0x20006, 0x20004));
  // Another mask, another user, a missing or a surplus reader entry: not the shape.
  EXPECT_FALSE(verify_object_security("1001", d, text, 0x20004, 0x20004));
  EXPECT_FALSE(verify_object_security("1002", d, text, 0x20006, 0x20004));
  EXPECT_FALSE(verify_object_security("1001", d, text, 0x20006, 0));
  ASSERT_TRUE(build_sddl("SY", "1001", "0x120001", "", &d, &text));
  EXPECT_TRUE(verify_object_security("1001", d, text, 0x120001, 0));
  EXPECT_FALSE(verify_object_security("1001", d, text, 0x120001, 0x120001));
  ObjectDescriptor other = d;
  other.owner_uid = 1001;
  EXPECT_FALSE(verify_object_security("1001", other, text, 0x120001, 0));
}

TEST(CameraTool, PatternPicture) {
  for (bool wide : {true, false}) {
    PatternPicture p;
    make_pattern_picture(p, wide);
    const AVFrame& f = *p.frame;
    const int h = wide ? 360 : 480;
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.format, 0);
    EXPECT_EQ(f.color_range, 1);
    EXPECT_EQ(f.colorspace, 1);
    EXPECT_EQ(f.linesize[0], -672);
    EXPECT_EQ(f.linesize[1], -336);
    EXPECT_EQ(f.linesize[2], -336);
    EXPECT_EQ(f.data[0], p.planes[0] + (h - 1) * 672);
    EXPECT_EQ(f.data[1], p.planes[1] + (h / 2 - 1) * 336);
    EXPECT_EQ(f.data[2], p.planes[2] + (h / 2 - 1) * 336);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.planes[i]) % 32, 0u);
    EXPECT_EQ(p.planes[1][336 * 240 - 1], 90);
    EXPECT_EQ(p.planes[2][0], 166);
  }
  struct Bar {
    std::uint32_t picture, column;
  };
  for (const Bar b : {Bar{0, 0}, Bar{1, 8}, Bar{73, 584}, Bar{74, 0}, Bar{75, 8}})
    EXPECT_EQ(pattern_bar_column(b.picture), b.column) << b.picture;
  PatternPicture p;
  make_pattern_picture(p, true);
  draw_pattern_bar(p, 73, 112);
  for (int row : {0, 359}) {
    const std::uint8_t* line = p.planes[0] + row * 672;
    EXPECT_EQ(line[583], 112);
    EXPECT_EQ(line[584], 220);
    EXPECT_EQ(line[631], 220);
    EXPECT_EQ(line[632], 112);
  }
}

TEST(CameraTool, BeepRingFirstPass) {
  BeepRing ring;
  const std::int64_t base = 10'000'000'000;
  fill_beeps(ring, base, base + 700'000'000);
  // Up to 200 ms past the clock, plus at most one block; whole blocks.
  EXPECT_GE(ring.written, 43200);
  EXPECT_LT(ring.written, 43200 + 1024 + 1024);
  EXPECT_EQ(ring.written % 1024, 0);
  EXPECT_EQ(ring.anchor_index, ring.written - 1024);
  EXPECT_EQ(ring.anchor_time, base + std::llround(ring.anchor_index * 1e9 / 48000));
  EXPECT_FLOAT_EQ(ring.frames[12 * 2], 0.3f);
  EXPECT_FLOAT_EQ(ring.frames[12 * 2 + 1], 0.3f);
  EXPECT_EQ(ring.frames[960 * 2], 0.0f);
  EXPECT_EQ(ring.frames[959 * 2], beep_sample(959));
  // The next second begins with the next beep.
  fill_beeps(ring, base, base + 1'500'000'000);
  EXPECT_FLOAT_EQ(ring.frames[(48000 + 12) * 2], 0.3f);
  EXPECT_EQ(ring.frames[(48000 + 480) * 2], beep_sample(480));
}

}  // namespace
}  // namespace kvvc::tool

namespace kvvc::tool {
namespace {

// Builds with one camera rule broken on purpose: the check fails at the stage and with the line
// that names the rule's step. All run side by side, each in a session of its own.
TEST(CameraTool, VerifyCatchesEachBrokenRule) {
  struct Case {
    const char* fault;
    std::size_t passes;  // stages passed before the failing one
    const char* line;    // on standard error
  };
  const Case cases[] = {
      {"shown_early", 1, "VerifyRing(offer) failed: 0x80004005\n"},
      {"after_retire", 1, "VerifyRing(offer) failed: 0x80004005\n"},
      {"odd_slot", 1, "VerifyRing(offer) failed: 0x80004005\n"},
      {"trusted_bytes", 1, "VerifyRing(offer) failed: 0x80004005\n"},
      {"any_fourcc", 1, "VerifyRing(offer) failed: 0x80004005\n"},
      {"updated_first", 2,
       "Expected event 205, received 206\n"
       "WaitEvent(source.Get(), i ? MEUpdatedStream : MENewStream, &announcement) failed: 0x8000FFFF\n"},
      {"no_token", 2,
       "GetFrame(stream, token, sample, last) failed: 0xC00D36E6\n"
       "ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last) failed: 0xC00D36E6\n"},
      {"half_duration", 2,
       "GetFrame(stream, token, sample, last) failed: 0x80004005\n"
       "ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last) failed: 0x80004005\n"},
      {"kept_picture", 2,
       "Pixels for 1280x720 expected Y=16, actual center=80 edge=16 U=90 V=166 bytes=1382400\n"
       "ExpectFrame(stream.Get(), factory.Get(), mode, 16, false, last) failed: 0x80004005\n"},
      {"old_broker", 2, "ExpectFrame(stream.Get(), factory.Get(), mode, brightness, false, last) failed: 0x80004005\n"},
  };
  const char* passes[] = {"PASS: restricted mapping, mutex and discovery ACL construction",
                          "PASS: frame deadlines, epoch reset, odd slot, malformed extent and format"};
  // One after another: the check's own offer read waits 35 ms, which ten checks at once on a busy
  // machine need not meet.
  for (const Case& c : cases) {
    const ToolRun r = run_tool(kvtest::build_dir() + "/camera/tool/faults/" + c.fault + "/kv-vcam", {"--verify"},
                               session_word());
    EXPECT_EQ(r.code, 1) << c.fault;
    EXPECT_EQ(r.out.size(), c.passes) << c.fault << ": " << joined(r.out);
    for (std::size_t k = 0; k < c.passes && k < r.out.size(); ++k) EXPECT_EQ(r.out[k], passes[k]) << c.fault;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.fault << ":\n" << r.err;
    EXPECT_NE(r.err.find("Camera command failed: 0x"), std::string::npos) << c.fault << ":\n" << r.err;
  }
}

}  // namespace
}  // namespace kvvc::tool
