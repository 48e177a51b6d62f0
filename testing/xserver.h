#pragma once
// A private X server (Xvfb) of a chosen screen size for tests that open real windows, and the
// windows on it as the X server itself lists them (xwininfo).
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"

namespace kvtest {

class XServer {
 public:
  // Starts Xvfb on a free display with one screen of width x height; started() tells whether it runs.
  XServer(int width, int height);
  ~XServer();  // ends the server (and with it every window on it)
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool started() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":<n>"

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

struct XWindow {
  std::string name;
  int width = 0;
  int height = 0;
};
// Every named window on the display (xwininfo -root -tree).
std::vector<XWindow> x_windows(const std::string& display);

// One window as xwininfo reports it, picked by `how` ("-name" with a title, "-id" with an id) on
// `display` (DISPLAY's when empty); found is false when there is no such window.
struct XWindowDetails {
  bool found = false;
  int x = 0, y = 0, width = 0, height = 0, border = -1;
  std::string map_state;
};
XWindowDetails x_window_details(const std::string& display, const std::string& how, const std::string& which);

}  // namespace kvtest
