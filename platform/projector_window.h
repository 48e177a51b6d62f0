#pragma once
// The window a projector session shows OBS in: one borderless top-level window that keeps its
// exact pixel size, never takes the input focus, and is driven by one thread (its window thread).
// Only `post` may be called from other threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvos {

struct ScreenMonitor {
  int left = 0, top = 0, width = 0, height = 0;
  bool primary = false;
  unsigned dpi = 96;
};

struct WindowEvent {
  enum Kind {
    posted,          // a message from `post`: `message` and `param`
    changed,         // the window's size, position or map state changed (from outside too)
    close,           // the window system asks the window to close
    escape,          // the Escape key was pressed on the window
    display_change,  // the monitors changed
  };
  Kind kind = posted;
  unsigned message = 0;
  std::uint64_t param = 0;
};

class ProjectorWindow {
 public:
  virtual ~ProjectorWindow() = default;

  // Connects this thread to the window system; false with `why` when there is none.
  virtual bool connect(std::string* why) = 0;
  // 0 per-monitor aware (v2), 1 per-monitor aware, 2 system-aware, 3 unaware.
  virtual int dpi_mode() const = 0;
  // The monitors, at most `max`, in the window system's order.
  virtual std::vector<ScreenMonitor> monitors(std::size_t max) = 0;
  // Makes the window (not shown yet) with that title and class at x, y with a client of w by h.
  virtual bool create(const char* title, const char* window_class, int x, int y, unsigned w, unsigned h) = 0;
  // Shows it at x, y, w by h without taking the focus, at the bottom of the stack when `behind`.
  virtual bool show(int x, int y, unsigned w, unsigned h, bool behind) = 0;
  // Asks for a new client size, position unchanged; true when the request was made.
  virtual bool resize(unsigned w, unsigned h) = 0;
  // The client size now.
  virtual bool client_size(unsigned* w, unsigned* h) = 0;
  // Minimised (iconic or unmapped by someone else) and visible (mapped and viewable).
  virtual bool iconic() = 0;
  virtual bool visible() = 0;
  // The index of the monitor nearest the window in `monitors` order, -1 without one.
  virtual int monitor_index() = 0;
  // Shows a minimised window again without taking the focus.
  virtual bool restore() = 0;
  // Any thread: queues a message and wakes the window thread's wait; false when it cannot.
  virtual bool post(unsigned message, std::uint64_t param) = 0;
  // Window thread: the next event, waiting at most `timeout_ms` (-1: no limit); false on timeout.
  virtual bool next(WindowEvent* out, int timeout_ms) = 0;
  virtual void destroy() = 0;

  // What a renderer needs to draw into the window.
  virtual std::uint32_t native_id() const = 0;
  virtual void* native_display() const = 0;
};

// The window system's window (X11 on Linux).
std::unique_ptr<ProjectorWindow> make_projector_window();

}  // namespace kvos
