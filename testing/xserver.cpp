#include "testing/xserver.h"

#include <cstdio>
#include <optional>

#include "platform/file.h"

namespace kvtest {

XServer::XServer(int width, int height) {
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/Xvfb", true, &info)) return;
  // -displayfd: the server picks a free display itself and prints its number when it is ready.
  // -noreset: by default the server resets when its last client leaves and refuses connections
  // meanwhile, so a tool run just before (xrandr) could make the test's own connect fail.
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"};
  // Tied to this test program's life, so a test that crashes leaves no X server behind.
  if (kvos::path_info("/usr/bin/setpriv", true, &info)) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL"});
  server_ = std::make_unique<Child>(argv);
  const std::optional<std::string> number = server_->read_line(30000);
  if (server_->started() && number && !number->empty()) display_ = ":" + *number;
}

XServer::~XServer() = default;

std::vector<XWindow> x_windows(const std::string& display) {
  std::vector<std::string> lines;
  run_program({"/usr/bin/xwininfo", "-display", display, "-root", "-tree"}, &lines);
  std::vector<XWindow> out;
  for (const std::string& line : lines) {
    // 0x200002 "Title": ("res" "Class")  952x652+10+10  +10+10
    const std::size_t q1 = line.find('"');
    const std::size_t q2 = q1 == std::string::npos ? q1 : line.find("\": ", q1 + 1);
    if (q2 == std::string::npos) continue;
    XWindow w;
    w.name = line.substr(q1 + 1, q2 - q1 - 1);
    const std::size_t close = line.find(")", q2);
    if (close == std::string::npos) continue;
    if (std::sscanf(line.c_str() + close + 1, " %dx%d", &w.width, &w.height) != 2) continue;
    out.push_back(w);
  }
  return out;
}

XWindowDetails x_window_details(const std::string& display, const std::string& how, const std::string& which) {
  std::vector<std::string> argv{"/usr/bin/xwininfo"};
  if (!display.empty()) argv.insert(argv.end(), {"-display", display});
  argv.insert(argv.end(), {how, which});
  std::vector<std::string> lines;
  XWindowDetails w;
  if (run_program(argv, &lines) != 0) return w;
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

}  // namespace kvtest
