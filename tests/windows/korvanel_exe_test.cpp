// Korvanel.exe starts under Windows as a user starts it: it shows the pairing code on its console,
// serves its panel on loopback, refuses a second receiver of the same name with the single-instance
// exit code, and stops in order when asked. The test runs in a Wine prefix of its own (see
// tests/windows/CMakeLists.txt), so the receiver's data folder, the shell's LocalAppData, is the
// test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/signals.h"
#include "testing/child.h"
#include "testing/free_ports.h"
#include "testing/temp_dir.h"

namespace {

// A start of a loaded machine under Wine takes seconds: every wait is generous.
constexpr int k_line_ms = 60000;

struct Output {
  std::vector<std::string> lines;
  bool has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// Reads lines until one holds `until`; false when the output ended or went quiet first.
bool read_until(kvtest::Child& child, Output& out, const std::string& until) {
  while (std::optional<std::string> line = child.read_line(k_line_ms)) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    out.lines.push_back(*line);
    if (line->find(until) != std::string::npos) return true;
  }
  return false;
}

// As read_until, for a line that may have come already.
bool seen_or_read(kvtest::Child& child, Output& out, const std::string& text) {
  return out.has(text) || read_until(child, out, text);
}

void read_to_end(kvtest::Child& child, Output& out) { read_until(child, out, std::string(1, '\0')); }

// "            1 2 3   4 5 6": six digits in two groups of three.
bool is_code_line(const std::string& line) {
  const std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  const std::string code = line.substr(at);
  if (code.size() != 13) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool digit = i == 0 || i == 2 || i == 4 || i == 8 || i == 10 || i == 12;
    if (digit ? !std::isdigit(static_cast<unsigned char>(code[i])) : code[i] != ' ') return false;
  }
  return true;
}

std::string data_folder() { return kvos::known_folder(kvos::KnownFolder::local_app_data) + "/Korvanel"; }

TEST(KorvanelExe, ShowsItsCodeServesItsPanelAndRefusesASecondStart) {
  kvos::FileInfo info;
  ASSERT_FALSE(kvos::path_info(data_folder(), false, &info))
      << data_folder() << " is there before the start: the test needs a Wine prefix of its own";
  const std::vector<int> ports = kvtest::free_loopback_ports(5);
  for (int p : ports) ASSERT_NE(p, 0) << "no free loopback port";
  const std::string name = "kvexe-" + std::to_string(kvos::current_process_id());
  auto argv = [&](int ctl, int media, std::vector<std::string> extra) {
    std::vector<std::string> a{KV_KORVANEL_EXE, "--name", name, "--ctl", std::to_string(ctl), "--port",
                               std::to_string(media), "--ffmpeg-dir", KV_FFMPEG_DIR};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  kvtest::Child first(argv(ports[0], ports[1], {"--ui-port", std::to_string(ports[2])}));
  ASSERT_TRUE(first.started());
  Output out;
  ASSERT_TRUE(read_until(first, out, "type this code:")) << "no pairing code shown; the output was:\n"
                                                         << testing::PrintToString(out.lines);
  // A blank line, then the code.
  ASSERT_TRUE(read_until(first, out, " ")) << testing::PrintToString(out.lines);
  EXPECT_TRUE(is_code_line(out.lines.back())) << "not a pairing code: '" << out.lines.back() << "'";
  const std::string panel = "http://127.0.0.1:" + std::to_string(ports[2]) + "/live.html";
  ASSERT_TRUE(seen_or_read(first, out, "panel: " + panel)) << testing::PrintToString(out.lines);
  ASSERT_TRUE(seen_or_read(first, out, "control server listening")) << testing::PrintToString(out.lines);
  EXPECT_TRUE(kvos::path_info(data_folder(), false, &info) && info.type == kvos::FileType::directory)
      << "no data folder " << data_folder();

  // The panel answers on loopback (curl is the Linux peer; Wine's sockets are the same host's): its
  // pages only to a visit with the key the receiver keeps in its data folder, which the panel
  // window is opened with.
  auto status_of = [&](const std::string& url) {
    kvtest::Child curl({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--max-time", "30", url});
    const std::string status = curl.read_line(k_line_ms).value_or("(no answer)");
    EXPECT_EQ(curl.wait(k_line_ms), 0);
    return status;
  };
  EXPECT_EQ(status_of(panel), "403") << panel;
  const std::string key = kvtest::read_file(data_folder() + "/panel.key");
  ASSERT_GE(key.size(), 32u) << "no panel.key in " << data_folder();
  EXPECT_EQ(status_of(panel + "?k=" + key.substr(0, 32)), "302") << panel;

  // A second receiver of the same name, on ports of its own, says so and ends with exit code 9.
  kvtest::Child second(argv(ports[3], ports[4], {"--background"}));
  Output second_out;
  read_to_end(second, second_out);
  EXPECT_EQ(second.wait(k_line_ms), 9);
  EXPECT_TRUE(second_out.has("The Korvanel Receiver is already running on this PC."))
      << testing::PrintToString(second_out.lines);

  ASSERT_TRUE(kvos::ask_process_to_stop(first.pid()));
  read_to_end(first, out);
  EXPECT_EQ(first.wait(k_line_ms), 0);
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines.back(), "kv_receiver: stopped");
}

}  // namespace
