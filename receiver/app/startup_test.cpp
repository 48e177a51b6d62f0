// The program end to end: start-up order, the ways it stops, single instance, the restart hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/signals.h"
#include "receiver/app/receiver_main.h"
#include "receiver/core/text.h"
#include "receiver/link/login_test_support.h"
#include "receiver/link/pairing_test_support.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvrx {
namespace {

std::string korvanel() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/app/Korvanel";
}

constexpr std::int64_t k_ms_1601 = 11644473600000LL;

TEST(RestartHold, HoldsOnlyARecentPastTime) {
  const std::int64_t now = 13'000'000'000'000LL;
  struct Case {
    std::string text;
    bool held;
  } cases[] = {
      {std::to_string(now - 60'000), true},
      {std::to_string(now), true},
      {std::to_string(now - 119'999), true},
      {std::to_string(now - 120'000), false},
      {std::to_string(now - 180'000), false},
      {std::to_string(now + 60'000), false},
      {"0", false},
      {"-5", false},
      {"", false},
      {"12ab", false},
      {" 123", false},
      {"99999999999999999999999", false},
      {std::string(32, '1'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(restart_hold_applies(c.text, now), c.held) << c.text;
}

struct Lines {
  std::vector<std::string> lines;
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Index of the first line holding text, or -1.
  int at(const std::string& text) const {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

class Startup : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + dir.path(), "XDG_CONFIG_HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + dir.path()};
  }
  // Ports of this test program's own range, so parallel test programs do not meet.
  int port(int k) const { return 20000 + static_cast<int>(kvos::current_process_id() % 4000) * 8 + k; }
  std::vector<std::string> argv(const std::string& name, std::vector<std::string> extra = {}, int k = 0) const {
    std::vector<std::string> a{korvanel(), "--name", name, "--ctl", std::to_string(port(2 * k)), "--port",
                               std::to_string(port(2 * k + 1))};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Reads lines until one holds `until` (or the output ends).
  static void read_until(kvtest::Child& child, Lines& out, const std::string& until) {
    while (auto line = child.read_line()) {
      out.lines.push_back(*line);
      if (!until.empty() && line->find(until) != std::string::npos) return;
    }
  }
  std::string name = "kvst-" + std::to_string(kvos::current_process_id()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  kvtest::TempDir dir;
};

TEST_F(Startup, SecondsEndsTheRunInOrderAndShowsTheCode) {
  kvtest::Child child(argv(name, {"--seconds", "1"}), env());
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), 0);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0].rfind("startup +0 ms: process entry (UTC ", 0), 0u);
  const char* order[] = {"ms: config and paths ready", "ms: FFmpeg loaded", "ms: pairing store loaded",
                         "type this code:", "ms: network address chosen", "kv_receiver: stopped"};
  int last = -1;
  for (const char* step : order) {
    const int i = out.at(step);
    EXPECT_GT(i, last) << step;
    last = i;
  }
  // The code: two groups of three digits.
  const int code_line = out.at("type this code:") + 2;
  ASSERT_LT(code_line, static_cast<int>(out.lines.size()));
  const std::string code = kvcore::trim(out.lines[code_line]);
  ASSERT_EQ(code.size(), 13u) << code;
  for (std::size_t i : {0, 2, 4, 8, 10, 12}) EXPECT_TRUE(code[i] >= '0' && code[i] <= '9') << code;
  EXPECT_EQ(out.lines.back(), "kv_receiver: stopped");
}

TEST_F(Startup, TerminationSignalAndStopEventStopInOrder) {
  for (const bool by_event : {false, true}) {
    kvtest::Child child(argv(name), env());
    Lines out;
    read_until(child, out, "control server listening");
    ASSERT_TRUE(out.has("control server listening"));
    if (by_event) {
      kvos::NamedEvent stop = kvos::NamedEvent::open("Local\\KorvanelReceiverStop-" + std::to_string(child.pid()));
      ASSERT_TRUE(stop.valid());
      ASSERT_TRUE(stop.set());
    } else {
      ASSERT_TRUE(kvos::ask_process_to_stop(child.pid()));
    }
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << by_event;
    EXPECT_EQ(out.lines.back(), "kv_receiver: stopped") << by_event;
  }
}

TEST_F(Startup, OneReceiverPerName) {
  kvtest::Child first(argv(name), env());
  Lines out;
  read_until(first, out, "control server listening");
  kvos::NamedEvent show = kvos::NamedEvent::open("Local\\KorvanelReceiverShow-" + name);
  ASSERT_TRUE(show.valid());

  for (const bool hidden : {true, false}) {
    std::vector<std::string> extra;
    if (hidden) extra.push_back("--background");
    kvtest::Child second(argv(name, extra, 1), env());
    Lines second_out;
    read_until(second, second_out, "");
    EXPECT_EQ(second.wait(), 9);
    EXPECT_TRUE(second_out.has("The Korvanel Receiver is already running on this PC (OBS starts it). Use its panel: OBS > Tools > Korvanel."));
    EXPECT_EQ(show.wait(500), !hidden) << hidden;
  }

  // Another name runs beside it.
  kvtest::Child other(argv(name + "-b", {"--seconds", "1"}, 2), env());
  Lines other_out;
  read_until(other, other_out, "");
  EXPECT_EQ(other.wait(), 0);
  EXPECT_TRUE(other_out.has("kv_receiver: stopped"));

  ASSERT_TRUE(kvos::ask_process_to_stop(first.pid()));
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Startup, RestartHoldFile) {
  const std::int64_t now = kvcore::unix_millis() + k_ms_1601;
  struct Case {
    std::string text;
    bool held;
  } cases[] = {{std::to_string(now - 60'000), true},
               {std::to_string(now - 180'000), false},
               {std::to_string(now + 180'000), false},
               {"garbage", false},
               {std::string(40, '7'), false}};
  for (const Case& c : cases) {
    const std::string hold = dir.path() + "/Korvanel/restart-hold.txt";
    std::filesystem::create_directories(dir.path() + "/Korvanel");
    std::ofstream(hold, std::ios::binary) << c.text;
    ASSERT_TRUE(std::filesystem::exists(hold)) << hold;
    kvtest::Child child(argv(name, {"--seconds", "0.1"}), env());
    Lines out;
    read_until(child, out, "");
    EXPECT_EQ(child.wait(), 0) << c.text;
    EXPECT_EQ(out.has("Address: 127.0.0.1 (this PC only: restart protection"), c.held) << c.text;
    EXPECT_FALSE(std::filesystem::exists(hold)) << c.text;
  }
}

TEST_F(Startup, BadBindIsRefused) {
  kvtest::Child child(argv(name, {"--bind", "300.1.1.1", "--seconds", "0.5"}), env());
  Lines out;
  read_until(child, out, "");
  EXPECT_EQ(child.wait(), 2);
  EXPECT_FALSE(out.has("kv_receiver: stopped"));
}

// The Python gaming PC pairs by the printed code, logs in, and the next start knows it.
TEST_F(Startup, GamingPcPairsByThePrintedCodeAndLogsIn) {
  const std::string labels = dir.file("labels.json");
  {
    kvtest::Child gen({kvtest::helper_program("kv_link_labels"), labels});
    ASSERT_EQ(gen.wait(), 0);
  }
  kvtest::Child rx(argv(name), env());
  Lines out;
  read_until(rx, out, "control server listening");
  const int at = out.at("type this code:");
  ASSERT_GE(at, 0);
  std::string code;
  for (char ch : out.lines[at + 2])
    if (ch >= '0' && ch <= '9') code += ch;
  ASSERT_EQ(code.size(), 6u);

  auto python = [](std::vector<std::string> a) {
    kvtest::Child child(a);
    std::string result;
    while (auto line = child.read_line(30000))
      if (line->rfind("result ", 0) == 0) result = line->substr(7);
    EXPECT_EQ(child.wait(), 0);
    return result;
  };
  const std::string paired = python(std::vector<std::string>{"/usr/bin/python3", kvlinktest::pair_sender_script(), "--hello", "--port",
                                     std::to_string(port(0)), "--code", code, "--labels", labels});
  ASSERT_EQ(paired.rfind("done key=", 0), 0u) << paired;
  EXPECT_NE(paired.find("port=" + std::to_string(port(1))), std::string::npos) << paired;
  const std::string key = paired.substr(9, 64);

  const std::string script = dir.file("script.txt");
  std::ofstream(script) << "status 1\n";
  EXPECT_EQ(python(std::vector<std::string>{"/usr/bin/python3", kvlinktest::login_sender_script(), "--port", std::to_string(port(0)), "--labels",
                    labels, "--key", key, "--version", "4", "--script", script}),
            "done");
  read_until(rx, out, "first Gaming PC logged in");
  EXPECT_TRUE(out.has("Gaming PC logged in (link v4"));
  ASSERT_TRUE(kvos::ask_process_to_stop(rx.pid()));
  read_until(rx, out, "");
  EXPECT_EQ(rx.wait(), 0);

  kvtest::Child again(argv(name, {"--seconds", "0.5"}), env());
  Lines next;
  read_until(again, next, "");
  EXPECT_EQ(again.wait(), 0);
  EXPECT_TRUE(next.has("(kv_receiver --pair to pair a different Gaming PC)"));
  EXPECT_FALSE(next.has("type this code:"));
}

}  // namespace
}  // namespace kvrx
