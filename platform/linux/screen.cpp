#include "platform/screen.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/dynamic_library.h"

namespace kvos {
namespace {

// The few Xlib calls needed, loaded at run time: the receiver runs on hosts without a display or
// without the X library, and must not need either to start.
using Display = void;
using XWindow = unsigned long;
using XAtom = unsigned long;
struct Xlib {
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*default_screen)(Display*) = nullptr;
  XWindow (*root_window)(Display*, int) = nullptr;
  int (*display_width)(Display*, int) = nullptr;
  int (*display_height)(Display*, int) = nullptr;
  XAtom (*intern_atom)(Display*, const char*, int) = nullptr;
  int (*get_window_property)(Display*, XWindow, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*,
                             unsigned long*, unsigned char**) = nullptr;
  int (*free)(void*) = nullptr;
  int (*query_tree)(Display*, XWindow, XWindow*, XWindow*, XWindow**, unsigned*) = nullptr;
  bool ok = false;
};

const Xlib& xlib() {
  static const Xlib x = [] {
    Xlib l;
    const DynamicLibrary lib = DynamicLibrary::open("libX11.so.6");
    if (!lib.valid()) return l;
    lib.bind("XOpenDisplay", l.open_display);
    lib.bind("XCloseDisplay", l.close_display);
    lib.bind("XDefaultScreen", l.default_screen);
    lib.bind("XRootWindow", l.root_window);
    lib.bind("XDisplayWidth", l.display_width);
    lib.bind("XDisplayHeight", l.display_height);
    lib.bind("XInternAtom", l.intern_atom);
    lib.bind("XGetWindowProperty", l.get_window_property);
    lib.bind("XFree", l.free);
    lib.bind("XQueryTree", l.query_tree);
    l.ok = l.open_display && l.close_display && l.default_screen && l.root_window && l.display_width &&
           l.display_height && l.intern_atom && l.get_window_property && l.free;
    return l;
  }();
  return x;
}

constexpr XAtom kXaCardinal = 6;  // XA_CARDINAL
constexpr XAtom kXaWmName = 39;   // XA_WM_NAME
constexpr XAtom kAnyType = 0;     // AnyPropertyType

Display* open_display_of_env() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  const Xlib& x = xlib();
  if (!x.ok) return nullptr;
  // A server that is busy may refuse a connection for a moment; the callers wait for this
  // answer, so a few short tries cost little.
  Display* d = nullptr;
  for (int attempt = 0; attempt < 5 && !d; ++attempt) {
    if (attempt > 0) ::usleep(100 * 1000);
    d = x.open_display(name);
  }
  return d;
}

std::string text_property(Display* d, XWindow w, XAtom property) {
  const Xlib& x = xlib();
  XAtom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Titles longer than 1 KiB are cut; only their start is ever looked at.
  if (x.get_window_property(d, w, property, 0, 256, 0, kAnyType, &type, &format, &items, &after, &data) == 0 &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<const char*>(data), items);
    x.free(data);
  }
  return out;
}

std::string window_title(Display* d, XWindow w, XAtom net_wm_name) {
  std::string title = net_wm_name != 0 ? text_property(d, w, net_wm_name) : std::string();
  if (title.empty()) title = text_property(d, w, kXaWmName);
  return title;
}

std::vector<XWindow> children_of(Display* d, XWindow w) {
  const Xlib& x = xlib();
  XWindow root = 0, parent = 0, *kids = nullptr;
  unsigned count = 0;
  std::vector<XWindow> out;
  if (x.query_tree(d, w, &root, &parent, &kids, &count) != 0 && kids) {
    out.assign(kids, kids + count);
    x.free(kids);
  }
  return out;
}

}  // namespace

bool top_level_window_titles(std::vector<std::string>* titles) {
  titles->clear();
  if (!xlib().query_tree) return false;
  Display* d = open_display_of_env();
  if (!d) return false;
  const Xlib& x = xlib();
  const XWindow root = x.root_window(d, x.default_screen(d));
  const XAtom net_wm_name = x.intern_atom(d, "_NET_WM_NAME", 1);
  for (XWindow top : children_of(d, root)) {
    std::string title = window_title(d, top, net_wm_name);
    // A reparenting window manager puts the program's window inside a frame of its own.
    if (title.empty())
      for (XWindow inner : children_of(d, top))
        if (!(title = window_title(d, inner, net_wm_name)).empty()) break;
    if (!title.empty()) titles->push_back(std::move(title));
  }
  x.close_display(d);
  return true;
}

bool primary_work_area(int* width, int* height) {
  Display* d = open_display_of_env();
  if (!d) return false;
  const Xlib& x = xlib();
  const int screen = x.default_screen(d);
  const XWindow root = x.root_window(d, screen);
  int w = x.display_width(d, screen), h = x.display_height(d, screen);
  // A window manager that follows the desktop conventions publishes the work area of each
  // desktop (x, y, width, height); the first one is the primary's.
  const XAtom workarea = x.intern_atom(d, "_NET_WORKAREA", 1);
  if (workarea != 0) {
    XAtom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.get_window_property(d, root, workarea, 0, 4, 0, kXaCardinal, &type, &format, &items, &after, &data) == 0 &&
        data) {
      if (type == kXaCardinal && format == 32 && items >= 4) {
        // Xlib hands 32-bit items as longs.
        const long* v = reinterpret_cast<const long*>(data);
        if (v[2] > 0 && v[3] > 0) {
          w = static_cast<int>(v[2]);
          h = static_cast<int>(v[3]);
        }
      }
      x.free(data);
    }
  }
  x.close_display(d);
  if (w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

}  // namespace kvos
