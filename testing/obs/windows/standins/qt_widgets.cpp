// The test kit's Qt6Widgets.dll: the QWidget member functions a module reaches by their exported
// (MSVC-decorated) names, each recording its call under "qt" in the host's book. It owns the
// objects they are called on: the panel that the stand-in obs-browser hands out and the floating
// window the panel sits in, or OBS's main window when the test docks it there.
#include <obs-frontend-api.h>

#include <cstdio>
#include <string>

#include "testing/obs/windows/obs_test_host.h"

namespace {

int panel;
int floating_window;
bool docked = false;

void record(const std::string& line) { kvtest_obs_record("qt", line.c_str()); }

}  // namespace

extern "C" void* kvstandin_panel() { return &panel; }
extern "C" void kvstandin_qt_docked(int yes) { docked = yes != 0; }

extern "C" const char* kvstandin_qt_name(const void* object) {
  if (object == &panel) return "panel";
  if (object == &floating_window) return "floating";
  if (object && object == obs_frontend_get_main_window()) return "main";
  return object ? "other" : "null";
}

extern "C" void kvstandin_set_minimum_size(void* widget, int w, int h) {
  record(std::string("setMinimumSize ") + kvstandin_qt_name(widget) + " " + std::to_string(w) + "x" + std::to_string(h));
}
extern "C" void* kvstandin_window(const void* widget) {
  record(std::string("window ") + kvstandin_qt_name(widget));
  if (widget != &panel) return const_cast<void*>(widget);
  return docked ? obs_frontend_get_main_window() : &floating_window;
}
extern "C" void kvstandin_set_visible(void* widget, bool visible) {
  record(std::string("setVisible ") + kvstandin_qt_name(widget) + (visible ? " 1" : " 0"));
}
extern "C" void kvstandin_resize(void* widget, const int* size) {
  record(std::string("resize ") + kvstandin_qt_name(widget) + " " + std::to_string(size[0]) + "x" +
         std::to_string(size[1]));
}
