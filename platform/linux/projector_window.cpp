// The projector window on X11. Xlib and XRandR are loaded at run time (the receiver links this
// layer too and must start on hosts without them). Each window has its own Display connection,
// used only by its window thread; other threads reach it through an eventfd and a small queue.
#include "platform/projector_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "platform/dynamic_library.h"

namespace kvos {
namespace {

// Filled in by libXrandr itself, so the order and types of the fields must match the library's own
// struct exactly; a changed field would shift those after it.
struct RRMonitorInfo {  // XRRMonitorInfo
  Atom name;
  Bool primary;
  Bool automatic;
  int noutput;
  int x, y, width, height;
  int mwidth, mheight;
  unsigned long* outputs;
};

// Function table for the two libraries. `ok` tells whether every required libX11 entry was found;
// the XRandR pair doesn't count towards it, so callers test rr_get_monitors separately.
struct Xlib {
  ::Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(::Display*) = nullptr;
  int (*default_screen)(::Display*) = nullptr;
  Window (*root_window)(::Display*, int) = nullptr;
  int (*display_width)(::Display*, int) = nullptr;
  int (*display_height)(::Display*, int) = nullptr;
  unsigned long (*black_pixel)(::Display*, int) = nullptr;
  Window (*create_simple_window)(::Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                                 unsigned long) = nullptr;
  int (*store_name)(::Display*, Window, const char*) = nullptr;
  int (*change_property)(::Display*, Window, Atom, Atom, int, int, const unsigned char*, int) = nullptr;
  Atom (*intern_atom)(::Display*, const char*, Bool) = nullptr;
  int (*set_class_hint)(::Display*, Window, XClassHint*) = nullptr;
  int (*set_wm_hints)(::Display*, Window, XWMHints*) = nullptr;
  void (*set_wm_normal_hints)(::Display*, Window, XSizeHints*) = nullptr;
  Status (*set_wm_protocols)(::Display*, Window, Atom*, int) = nullptr;
  int (*select_input)(::Display*, Window, long) = nullptr;
  int (*move_resize_window)(::Display*, Window, int, int, unsigned, unsigned) = nullptr;
  int (*resize_window)(::Display*, Window, unsigned, unsigned) = nullptr;
  int (*map_window)(::Display*, Window) = nullptr;
  int (*raise_window)(::Display*, Window) = nullptr;
  int (*lower_window)(::Display*, Window) = nullptr;
  Status (*get_window_attributes)(::Display*, Window, XWindowAttributes*) = nullptr;
  int (*get_window_property)(::Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*,
                             unsigned long*, unsigned char**) = nullptr;
  int (*free)(void*) = nullptr;
  int (*pending)(::Display*) = nullptr;
  int (*next_event)(::Display*, XEvent*) = nullptr;
  KeySym (*lookup_keysym)(XKeyEvent*, int) = nullptr;
  int (*destroy_window)(::Display*, Window) = nullptr;
  int (*flush)(::Display*) = nullptr;
  int (*sync)(::Display*, Bool) = nullptr;
  int (*connection_number)(::Display*) = nullptr;
  Bool (*translate_coordinates)(::Display*, Window, Window, int, int, int*, int*, Window*) = nullptr;
  // XRandR (optional: without it the screen is one monitor)
  RRMonitorInfo* (*rr_get_monitors)(::Display*, Window, Bool, int*) = nullptr;
  void (*rr_free_monitors)(RRMonitorInfo*) = nullptr;
  bool ok = false;
};

// The static is filled on the first call, once even if several threads arrive together, and is
// read-only afterwards, so all windows share it without a lock.
const Xlib& xlib() {
  static const Xlib x = [] {
    Xlib l;
    const DynamicLibrary lib = DynamicLibrary::open("libX11.so.6");
    if (!lib.valid()) return l;
    // Starts out true and is cleared by the first name that can't be bound; one missing function
    // makes connect() refuse, so the other methods needn't test single pointers.
    l.ok = true;
    const auto need = [&](const char* name, auto& fn) {
      lib.bind(name, fn);
      if (!fn) l.ok = false;
    };
    need("XOpenDisplay", l.open_display);
    need("XCloseDisplay", l.close_display);
    need("XDefaultScreen", l.default_screen);
    need("XRootWindow", l.root_window);
    need("XDisplayWidth", l.display_width);
    need("XDisplayHeight", l.display_height);
    need("XBlackPixel", l.black_pixel);
    need("XCreateSimpleWindow", l.create_simple_window);
    need("XStoreName", l.store_name);
    need("XChangeProperty", l.change_property);
    need("XInternAtom", l.intern_atom);
    need("XSetClassHint", l.set_class_hint);
    need("XSetWMHints", l.set_wm_hints);
    need("XSetWMNormalHints", l.set_wm_normal_hints);
    need("XSetWMProtocols", l.set_wm_protocols);
    need("XSelectInput", l.select_input);
    need("XMoveResizeWindow", l.move_resize_window);
    need("XResizeWindow", l.resize_window);
    need("XMapWindow", l.map_window);
    need("XRaiseWindow", l.raise_window);
    need("XLowerWindow", l.lower_window);
    need("XGetWindowAttributes", l.get_window_attributes);
    need("XGetWindowProperty", l.get_window_property);
    need("XFree", l.free);
    need("XPending", l.pending);
    need("XNextEvent", l.next_event);
    need("XLookupKeysym", l.lookup_keysym);
    need("XDestroyWindow", l.destroy_window);
    need("XFlush", l.flush);
    need("XSync", l.sync);
    need("XConnectionNumber", l.connection_number);
    need("XTranslateCoordinates", l.translate_coordinates);
    const DynamicLibrary rr = DynamicLibrary::open("libXrandr.so.2");
    if (rr.valid()) {
      rr.bind("XRRGetMonitors", l.rr_get_monitors);
      rr.bind("XRRFreeMonitors", l.rr_free_monitors);
      // The two are usable only as a pair, since a list that is fetched must also be freed.
      // Clearing the getter alone is enough because monitors() tests just that one.
      if (!l.rr_get_monitors || !l.rr_free_monitors) l.rr_get_monitors = nullptr;
    }
    return l;
  }();
  return x;
}

// Structure events report moves, size changes and mapping, property changes report WM_STATE, and
// key presses report Escape. The window manager's close message arrives without any mask bit.
constexpr long kEventMask = StructureNotifyMask | KeyPressMask | ExposureMask | PropertyChangeMask;

class X11ProjectorWindow final : public ProjectorWindow {
 public:
  // Non-blocking matters to next(), which reads the eventfd until a read fails; a blocking
  // descriptor would hang there once the counter is empty.
  X11ProjectorWindow() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11ProjectorWindow() override {
    // The window has to go first, because destroying it needs the connection that the next line
    // closes.
    destroy();
    if (display_) xlib().close_display(display_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool connect(std::string* why) override {
    const Xlib& x = xlib();
    if (!x.ok) {
      if (why) *why = "the X library (libX11) is not installed";
      return false;
    }
    display_ = x.open_display(nullptr);
    if (!display_) {
      if (why) *why = "no X display could be opened (DISPLAY not set or refused)";
      return false;
    }
    screen_ = x.default_screen(display_);
    root_ = x.root_window(display_, screen_);
    return true;
  }

  // X11 has no DPI virtualisation: every pixel asked for is a pixel on the screen.
  int dpi_mode() const override { return 0; }

  std::vector<ScreenMonitor> monitors(std::size_t max) override {
    const Xlib& x = xlib();
    std::vector<ScreenMonitor> out;
    if (!display_) return out;
    if (x.rr_get_monitors) {
      int n = 0;
      // True asks for active monitors only. The call may return null, which the loop condition and
      // the free below both allow for.
      RRMonitorInfo* list = x.rr_get_monitors(display_, root_, True, &n);
      for (int i = 0; list && i < n && out.size() < max; ++i) {
        ScreenMonitor m;
        m.left = list[i].x;
        m.top = list[i].y;
        m.width = list[i].width;
        m.height = list[i].height;
        m.primary = list[i].primary != 0;
        out.push_back(m);
      }
      if (list) x.rr_free_monitors(list);
    }
    if (out.empty() && max > 0) {
      // Without XRandR monitors the screen itself is the one monitor.
      ScreenMonitor m;
      m.width = x.display_width(display_, screen_);
      m.height = x.display_height(display_, screen_);
      m.primary = true;
      out.push_back(m);
    }
    // Kept so that monitor_index() can answer with an index into the list the caller received
    // last. Monitors cut off by `max` are therefore not candidates there either.
    monitors_ = out;
    return out;
  }

  // Makes the window and sets its properties but leaves it unmapped; show() puts it on the screen.
  // One object holds one window at a time, so a second call fails until destroy() has run.
  bool create(const char* title, const char* window_class, int px, int py, unsigned w, unsigned h) override {
    const Xlib& x = xlib();
    if (!display_ || window_) return false;
    const unsigned long black = x.black_pixel(display_, screen_);
    window_ = x.create_simple_window(display_, root_, px, py, w, h, 0, black, black);
    if (!window_) return false;
    x.store_name(display_, window_, title);
    const Atom utf8 = x.intern_atom(display_, "UTF8_STRING", False);
    // XStoreName sets the old WM_NAME property, whose encoding is not UTF-8; window managers that
    // know _NET_WM_NAME take the title from here, so non-ASCII characters survive.
    x.change_property(display_, window_, x.intern_atom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
    XClassHint cls;
    // XClassHint wants writable char pointers, hence the local copies. They need to live only
    // until XSetClassHint returns, as it stores the text in a window property.
    std::string name = "korvanel-projector", klass = window_class;
    cls.res_name = name.data();
    cls.res_class = klass.data();
    x.set_class_hint(display_, window_, &cls);
    // Never the input focus: LIVE Studio and the user keep theirs.
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = False;
    hints.initial_state = NormalState;
    x.set_wm_hints(display_, window_, &hints);
    // No frame: the whole window is the picture.
    const long motif[5] = {2 /* decorations */, 0, 0, 0, 0};
    const Atom motif_atom = x.intern_atom(display_, "_MOTIF_WM_HINTS", False);
    // Format 32 means an array of C long, even where long has 64 bits. The first value flags which
    // fields count; the third, 0, is the decorations field and asks for none.
    x.change_property(display_, window_, motif_atom, motif_atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(motif), 5);
    size_hints(px, py, w, h);
    Atom protocols[1] = {x.intern_atom(display_, "WM_DELETE_WINDOW", False)};
    delete_atom_ = protocols[0];
    // Having announced WM_DELETE_WINDOW, the window gets a message when the user closes it, which
    // translate() turns into a close event; otherwise the window manager may cut the whole X
    // connection.
    x.set_wm_protocols(display_, window_, protocols, 1);
    wm_state_ = x.intern_atom(display_, "WM_STATE", False);
    // Selected before show() maps the window, so the first MapNotify is reported too.
    x.select_input(display_, window_, kEventMask);
    x.flush(display_);
    return true;
  }

  bool show(int px, int py, unsigned w, unsigned h, bool behind) override {
    const Xlib& x = xlib();
    if (!window_) return false;
    // The hints go first: minimum and maximum size are equal, so a window manager still holding
    // the old ones could refuse the new size.
    size_hints(px, py, w, h);
    x.move_resize_window(display_, window_, px, py, w, h);
    x.map_window(display_, window_);
    if (behind) x.lower_window(display_, window_);
    else x.raise_window(display_, window_);
    // Waits until the server has handled the requests. False keeps the events that arrive
    // meanwhile in the queue, where next() finds them.
    x.sync(display_, False);
    return true;
  }

  bool resize(unsigned w, unsigned h) override {
    const Xlib& x = xlib();
    if (!window_) return false;
    int px = 0, py = 0;
    // size_hints() writes a position along with the size, so the current one is read first;
    // passing 0, 0 would tell the window manager a wrong place.
    position(&px, &py);
    size_hints(px, py, w, h);
    x.resize_window(display_, window_, w, h);
    x.sync(display_, False);
    return true;
  }

  // Asks the server for the present size. On failure the outputs stay untouched, and
  // monitor_index() relies on that by starting from zeros.
  bool client_size(unsigned* w, unsigned* h) override {
    XWindowAttributes a{};
    if (!window_ || !xlib().get_window_attributes(display_, window_, &a)) return false;
    *w = static_cast<unsigned>(a.width);
    *h = static_cast<unsigned>(a.height);
    return true;
  }

  bool iconic() override {
    if (!window_) return false;
    XWindowAttributes a{};
    // A window that isn't mapped counts as iconic, which includes one that was created but not
    // shown yet.
    if (xlib().get_window_attributes(display_, window_, &a) && a.map_state == IsUnmapped) return true;
    return wm_state() == IconicState;
  }

  // Not simply the opposite of iconic(): a mapped window whose parent is unmapped is not viewable,
  // so both can be false while WM_STATE isn't iconic.
  bool visible() override {
    XWindowAttributes a{};
    return window_ && xlib().get_window_attributes(display_, window_, &a) && a.map_state == IsViewable &&
           wm_state() != IconicState;
  }

  // Picks the monitor nearest to the window's centre, at distance 0 when the centre lies on it.
  // With 1920-wide monitors at 0 and 1920, a 400-wide window at x 1800 has its centre at 2000: 81
  // pixels off the first, 0 off the second, so the result is 1. It needs an earlier monitors()
  // call, otherwise it returns -1.
  int monitor_index() override {
    if (!window_ || monitors_.empty()) return -1;
    int px = 0, py = 0;
    unsigned w = 0, h = 0;
    position(&px, &py);
    client_size(&w, &h);
    const long cx = px + static_cast<long>(w) / 2, cy = py + static_cast<long>(h) / 2;
    int best = 0;
    long best_distance = -1;
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const ScreenMonitor& m = monitors_[i];
      const long dx = cx < m.left ? m.left - cx : (cx >= m.left + m.width ? cx - (m.left + m.width - 1) : 0);
      const long dy = cy < m.top ? m.top - cy : (cy >= m.top + m.height ? cy - (m.top + m.height - 1) : 0);
      const long distance = dx * dx + dy * dy;
      // A negative best distance means nothing has been measured yet. The strict comparison lets
      // the earlier monitor win a tie, as with mirrored screens.
      if (best_distance < 0 || distance < best_distance) {
        best = static_cast<int>(i);
        best_distance = distance;
      }
    }
    return best;
  }

  bool restore() override {
    if (!window_) return false;
    xlib().map_window(display_, window_);
    xlib().sync(display_, False);
    return true;
  }

  // The way in for other threads: it touches just the locked queue and the eventfd, not the
  // Display. The event is queued before the write, so a woken next() finds it.
  bool post(unsigned message, std::uint64_t param) override {
    if (wake_ < 0) return false;
    {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      // Bounds the queue if the window thread stalls; the caller learns from false that the
      // message was not taken.
      if (posted_.size() >= 256) return false;
      posted_.push_back({WindowEvent::posted, message, param});
    }
    const std::uint64_t one = 1;
    return ::write(wake_, &one, sizeof one) == sizeof one;
  }

  bool next(WindowEvent* out, int timeout_ms) override {
    const Xlib& x = xlib();
    for (;;) {
      {
        // Posted messages are handed out before X events. The lock ends with this block, so other
        // threads can post while the poll below waits.
        std::lock_guard<std::mutex> lock(posted_mutex_);
        if (!posted_.empty()) {
          *out = posted_.front();
          posted_.pop_front();
          return true;
        }
      }
      // Must run before the poll: Xlib may already have read events into its own queue during an
      // earlier round trip, and the socket would not show those as readable.
      while (display_ && x.pending(display_) > 0) {
        XEvent e;
        x.next_event(display_, &e);
        if (translate(e, out)) return true;
      }
      // poll skips negative descriptors, so a missing eventfd or display leaves the other one
      // working.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {display_ ? x.connection_number(display_) : -1, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout_ms);
      if (r == 0) return false;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        // One read resets the counter however many posts it stands for; the next fails and ends
        // the loop. The messages themselves are taken from the queue, one per call.
        while (::read(wake_, &count, sizeof count) == sizeof count) {
        }
      }
    }
  }

  void destroy() override {
    if (!window_) return;
    xlib().destroy_window(display_, window_);
    xlib().sync(display_, False);
    // Zero marks the window as gone: the other methods then refuse, and create() may be called
    // again.
    window_ = 0;
  }

  // X resource ids fit in 32 bits, so the cast loses nothing; 0 means there is no window.
  std::uint32_t native_id() const override { return static_cast<std::uint32_t>(window_); }
  void* native_display() const override { return display_; }

 private:
  // Returns false for events that don't concern the caller, which next() then drops. For `changed`
  // no details are passed on; the current state is to be queried.
  bool translate(const XEvent& e, WindowEvent* out) {
    if (e.xany.window != window_) return false;
    switch (e.type) {
      case ConfigureNotify:
      case MapNotify:
      case UnmapNotify:
        out->kind = WindowEvent::changed;
        return true;
      case PropertyNotify:
        // Title and hint changes raise PropertyNotify as well; WM_STATE is the one that tells of
        // iconifying and restoring.
        if (e.xproperty.atom != wm_state_) return false;
        out->kind = WindowEvent::changed;
        return true;
      case KeyPress: {
        // A copy, because XLookupKeysym takes a non-const pointer. Index 0 is the key without
        // modifiers, so Shift+Escape counts as Escape too.
        XKeyEvent key = e.xkey;
        if (xlib().lookup_keysym(&key, 0) != XK_Escape) return false;
        out->kind = WindowEvent::escape;
        return true;
      }
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) != delete_atom_) return false;
        out->kind = WindowEvent::close;
        return true;
      default:
        return false;
    }
  }

  // The size is the window's own: a window manager that follows the hints offers no resize.
  void size_hints(int px, int py, unsigned w, unsigned h) {
    XSizeHints s{};
    // The flags name the fields that are valid. USPosition marks the place as chosen by the user,
    // which window managers tend to respect more than PPosition alone.
    s.flags = PPosition | PSize | PMinSize | PMaxSize | USPosition;
    s.x = px;
    s.y = py;
    s.width = s.min_width = s.max_width = static_cast<int>(w);
    s.height = s.min_height = s.max_height = static_cast<int>(h);
    xlib().set_wm_normal_hints(display_, window_, &s);
  }

  // Translates the window's own corner to root coordinates. The x and y in its attributes would be
  // relative to the parent, which may be a frame made by the window manager.
  void position(int* px, int* py) {
    Window child = 0;
    xlib().translate_coordinates(display_, window_, root_, 0, 0, px, py, &child);
  }

  // Reads the state the window manager keeps in WM_STATE; -1 when the property is absent, as
  // before the first mapping or without a window manager.
  long wm_state() {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long state = -1;
    if (xlib().get_window_property(display_, window_, wm_state_, 0, 2, False, wm_state_, &type, &format, &items,
                                   &after, &data) == Success &&
        data) {
      // Format 32 data comes back as an array of long, not of 32-bit integers, and its first item
      // is the state.
      if (format == 32 && items >= 1) state = reinterpret_cast<const long*>(data)[0];
      xlib().free(data);
    }
    return state;
  }

  ::Display* display_ = nullptr;
  int screen_ = 0;
  Window root_ = 0, window_ = 0;
  Atom delete_atom_ = 0, wm_state_ = 0;
  int wake_ = -1;
  // Guards posted_ alone; the remaining members belong to the window thread.
  std::mutex posted_mutex_;
  std::deque<WindowEvent> posted_;
  std::vector<ScreenMonitor> monitors_;
};

}  // namespace

// The new object has no display yet: connect() must succeed before monitors() or create() can give
// a result.
std::unique_ptr<ProjectorWindow> make_projector_window() { return std::make_unique<X11ProjectorWindow>(); }

}  // namespace kvos
