// The projector window on Win32: a borderless WS_POPUP window on the taskbar that is shown without
// taking the focus, keeps the size its owner asked for (the window procedure replaces any other),
// refuses minimise and maximise from the system menu, and has square corners and no border line
// where the desktop window manager draws them. The window thread asks for per-monitor DPI
// awareness (version 2) so that one window pixel is one screen pixel.
#include "platform/projector_window.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

// Functions of newer Windows versions, found by name.
using SetThreadDpiContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetThreadDpiContext = DPI_AWARENESS_CONTEXT(WINAPI*)();
using ContextsEqual = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
using AwarenessOf = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
using DpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using SetWindowAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

template <typename Fn>
Fn find(HMODULE module, const char* name) {
  // A null module gives a null function, so callers test only the pointer they get. The step
  // through void* keeps compilers from warning about a cast between unlike function types.
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// A system library: the loaded one, else the one in System32 (never from the search path).
HMODULE system_library(const wchar_t* name) {
  if (HMODULE m = GetModuleHandleW(name)) return m;
  // The library is never freed, so function pointers kept in statics stay valid.
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

constexpr int kMdtEffectiveDpi = 0;
constexpr DWORD kDwmBorderColor = 34;          // DWMWA_BORDER_COLOR
constexpr DWORD kDwmCornerPreference = 33;     // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kDwmColorNone = 0xFFFFFFFE;    // DWMWA_COLOR_NONE
constexpr int kDwmCornerDoNotRound = 1;        // DWMWCP_DONOTROUND
constexpr UINT kWake = WM_APP + 7;             // wakes the window thread's wait; carries nothing

// The DPI of one monitor, with 96 (100 % scaling) standing in when shcore.dll, the function or the
// call fails. The lookup runs once per process.
unsigned monitor_dpi(HMONITOR monitor) {
  static const auto fn = find<DpiForMonitor>(system_library(L"shcore.dll"), "GetDpiForMonitor");
  UINT x = 0, y = 0;
  if (!fn || FAILED(fn(monitor, kMdtEffectiveDpi, &x, &y)) || x == 0) return 96;
  return x;
}

// One thread calls connect, create and next, and the window procedure runs on it too, from inside
// DispatchMessageW, SetWindowPos or DestroyWindow. Only post is for other threads. No method holds
// posted_mutex_ while calling into Windows, because the procedure locks it again and a std::mutex
// cannot be locked twice by one thread.
class Win32ProjectorWindow final : public ProjectorWindow {
 public:
  // Runs while the members still exist: DestroyWindow sends messages to the procedure, which can
  // still queue events.
  ~Win32ProjectorWindow() override { destroy(); }

  // Call this first, on the window's thread: DPI awareness belongs to the thread and a window
  // takes it when made, and post needs the thread's id.
  bool connect(std::string* why) override {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto set_context = find<SetThreadDpiContext>(user32, "SetThreadDpiAwarenessContext");
    const auto get_context = find<GetThreadDpiContext>(user32, "GetThreadDpiAwarenessContext");
    const auto equal = find<ContextsEqual>(user32, "AreDpiAwarenessContextsEqual");
    const auto awareness = find<AwarenessOf>(user32, "GetAwarenessFromDpiAwarenessContext");
    dpi_mode_ = 3;
    if (set_context && get_context && equal && awareness) {
      set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      // The context is read back instead of trusting the request: where version 2 is refused, the
      // thread keeps its earlier awareness and that is reported. Modes: 0 per-monitor version 2, 1
      // per-monitor, 2 system, 3 unaware or not known.
      const DPI_AWARENESS_CONTEXT now = get_context();
      if (equal(now, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
        dpi_mode_ = 0;
      } else {
        const DPI_AWARENESS a = awareness(now);
        dpi_mode_ = a == DPI_AWARENESS_PER_MONITOR_AWARE ? 1 : a == DPI_AWARENESS_SYSTEM_AWARE ? 2 : 3;
      }
    }
    thread_ = GetCurrentThreadId();
    (void)why;  // every Windows desktop has its window system
    return true;
  }

  int dpi_mode() const override { return dpi_mode_; }

  // Lists the monitors and keeps the list, because monitor_index answers with positions in the
  // latest one.
  std::vector<ScreenMonitor> monitors(std::size_t max) override {
    struct Walk {
      std::vector<ScreenMonitor>* out;
      std::size_t max;
    } walk{&monitors_, max};
    monitors_.clear();
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM u) -> BOOL {
          auto* w = reinterpret_cast<Walk*>(u);
          MONITORINFO info{};
          info.cbSize = sizeof info;
          // A monitor that cannot be read is skipped and the walk goes on.
          if (!GetMonitorInfoW(monitor, &info)) return TRUE;
          ScreenMonitor m;
          // The full monitor area in desktop coordinates, which can be negative: a rectangle from
          // -1920 to 0 gives left -1920 and width 1920.
          m.left = info.rcMonitor.left;
          m.top = info.rcMonitor.top;
          m.width = info.rcMonitor.right - info.rcMonitor.left;
          m.height = info.rcMonitor.bottom - info.rcMonitor.top;
          m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
          m.dpi = monitor_dpi(monitor);
          w->out->push_back(m);
          // FALSE ends the walk; with max 1 it stops after the first monitor.
          return w->out->size() < w->max;
        },
        reinterpret_cast<LPARAM>(&walk));
    return monitors_;
  }

  bool create(const char* title, const char* window_class, int x, int y, unsigned w, unsigned h) override {
    if (window_) return false;
    class_name_ = win::widen(window_class);
    instance_ = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = &Win32ProjectorWindow::procedure;
    cls.hInstance = instance_;
    cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    cls.lpszClassName = class_name_.c_str();
    // A class already registered under this name in the process is used as it is.
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    // Stored before the window exists, since the procedure compares sizes with these. The last
    // argument below, this, reaches the procedure in WM_NCCREATE.
    width_ = w;
    height_ = h;
    window_ = CreateWindowExW(WS_EX_APPWINDOW, class_name_.c_str(), win::widen(title).c_str(), WS_POPUP | WS_CLIPCHILDREN,
                              x, y, static_cast<int>(w), static_cast<int>(h), nullptr, nullptr, instance_, this);
    return window_ != nullptr;
  }

  bool show(int x, int y, unsigned w, unsigned h, bool behind) override {
    if (!window_) return false;
    static const auto set_attribute = find<SetWindowAttribute>(system_library(L"dwmapi.dll"), "DwmSetWindowAttribute");
    // The results are ignored: a Windows without these attributes returns an error and the window
    // is shown all the same.
    if (set_attribute) {
      const int corners = kDwmCornerDoNotRound;
      const DWORD border = kDwmColorNone;
      set_attribute(window_, kDwmCornerPreference, &corners, sizeof corners);
      set_attribute(window_, kDwmBorderColor, &border, sizeof border);
    }
    width_ = w;
    height_ = h;
    return SetWindowPos(window_, behind ? HWND_BOTTOM : HWND_TOP, x, y, static_cast<int>(w), static_cast<int>(h),
                        SWP_SHOWWINDOW | SWP_NOACTIVATE) != 0;
  }

  bool resize(unsigned w, unsigned h) override {
    if (!window_) return false;
    // The new size must be stored before SetWindowPos, which sends WM_WINDOWPOSCHANGING before it
    // returns. Going from 320x180 to 400x300 with the old values still stored, the procedure would
    // put 320x180 back.
    width_ = w;
    height_ = h;
    return SetWindowPos(window_, nullptr, 0, 0, static_cast<int>(w), static_cast<int>(h),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
  }

  bool client_size(unsigned* w, unsigned* h) override {
    RECT r{};
    if (!window_ || !GetClientRect(window_, &r)) return false;
    *w = static_cast<unsigned>(r.right - r.left);
    *h = static_cast<unsigned>(r.bottom - r.top);
    return true;
  }

  bool iconic() override { return window_ && IsIconic(window_); }
  // A minimised window still counts as visible for IsWindowVisible, hence the second check.
  bool visible() override { return window_ && IsWindowVisible(window_) && !IsIconic(window_); }

  // Finds the window's monitor by comparing rectangles with the kept list; -1 when there is no
  // window or list, or when the layout has changed since monitors was called.
  int monitor_index() override {
    if (!window_ || monitors_.empty()) return -1;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &info)) return -1;
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const ScreenMonitor& m = monitors_[i];
      if (m.left == info.rcMonitor.left && m.top == info.rcMonitor.top &&
          m.width == info.rcMonitor.right - info.rcMonitor.left && m.height == info.rcMonitor.bottom - info.rcMonitor.top)
        return static_cast<int>(i);
    }
    return -1;
  }

  // ShowWindow returns whether the window was visible before, not success, so its result is
  // dropped.
  bool restore() override { return window_ && (ShowWindow(window_, SW_SHOWNOACTIVATE), true); }

  // The event is queued before the wake, so the woken thread finds it. When this returns false the
  // event is still queued, and a later next delivers it.
  bool post(unsigned message, std::uint64_t param) override {
    {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      posted_.push_back({WindowEvent::posted, message, param});
    }
    // A message for the thread wakes its wait, whether or not the window exists yet.
    return thread_ != 0 && PostThreadMessageW(thread_, kWake, 0, 0) != 0;
  }

  // Waits for one event: a negative timeout waits without end, 0 handles what is pending and
  // returns. False means the time ran out.
  bool next(WindowEvent* out, int timeout_ms) override {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      if (take(out)) return true;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A thread message has no window, so DispatchMessageW could not deliver it; its event is
        // already in posted_.
        if (msg.message == kWake && msg.hwnd == nullptr) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (take(out)) return true;
      DWORD wait = INFINITE;
      if (timeout_ms >= 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Only the remaining time is waited after each wake: with a timeout of 50 ms and a message
        // after 20, the next wait is 30.
        wait = static_cast<DWORD>(deadline - now);
      }
      // MWMO_INPUTAVAILABLE also wakes for input that an earlier peek saw but left in the queue.
      MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
  }

  // Must run on the window's thread, as DestroyWindow fails on any other. The window goes first,
  // because a class with a live window cannot be unregistered. A second call does nothing.
  void destroy() override {
    if (window_) DestroyWindow(window_);
    window_ = nullptr;
    if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), instance_);
    class_name_.clear();
  }

  // Window handles are 32-bit values on every Windows; the renderer takes the handle itself.
  std::uint32_t native_id() const override {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window_));
  }
  void* native_display() const override { return window_; }

 private:
  // Window events go before posted ones, each queue in its own order: a close that follows a
  // waiting posted message is delivered first.
  bool take(WindowEvent* out) {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (!events_.empty()) {
      *out = events_.front();
      events_.pop_front();
      return true;
    }
    if (!posted_.empty()) {
      *out = posted_.front();
      posted_.pop_front();
      return true;
    }
    return false;
  }

  void happened(WindowEvent::Kind kind) {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    events_.push_back({kind, 0, 0});
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      return DefWindowProcW(hwnd, msg, wp, lp);
    }
    auto* self = reinterpret_cast<Win32ProjectorWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages that arrive before WM_NCCREATE has stored the object find none and get the default
    // handling.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_PAINT: {
        PAINTSTRUCT ps;
        // This pair draws nothing but marks the window as painted; without it Windows would keep
        // sending WM_PAINT.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
      }
      case WM_ERASEBKGND:
        // Claims the background is erased, so the class's black brush is not painted.
        return 1;
      case WM_NCHITTEST:
        return HTCLIENT;  // no edge to drag or size by
      case WM_SETCURSOR:
        if (LOWORD(lp) == HTCLIENT) {
          SetCursor(nullptr);
          return 1;
        }
        break;
      case WM_GETMINMAXINFO: {
        // Larger than any monitor when the picture is.
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMaxSize = {16384, 16384};
        mm->ptMaxTrackSize = {16384, 16384};
        return 0;
      }
      case WM_WINDOWPOSCHANGING: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
        // With SWP_NOSIZE the sizes in pos mean nothing and are left alone. Otherwise an outside
        // request for 500x500 on a 320x180 window becomes 320x180 before it takes effect.
        if (!(pos->flags & SWP_NOSIZE) && self->width_ > 0 && self->height_ > 0 &&
            (pos->cx != static_cast<int>(self->width_) || pos->cy != static_cast<int>(self->height_))) {
          pos->cx = static_cast<int>(self->width_);
          pos->cy = static_cast<int>(self->height_);
        }
        return 0;
      }
      case WM_WINDOWPOSCHANGED:
      case WM_SIZE:
        // The default handling of WM_WINDOWPOSCHANGED sends WM_SIZE, so one resize can queue two
        // events; take them as a sign to look again, not as a count.
        self->happened(WindowEvent::changed);
        break;
      case WM_DISPLAYCHANGE:
        self->happened(WindowEvent::display_change);
        break;
      case WM_DPICHANGED: {
        // Only the suggested position is used. Moving from 96 to 144 DPI, Windows suggests 1.5
        // times the size, but the window keeps its pixels.
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, static_cast<int>(self->width_),
                     static_cast<int>(self->height_), SWP_NOACTIVATE | SWP_NOZORDER);
        self->happened(WindowEvent::display_change);
        return 0;
      }
      case WM_KEYDOWN:
        if (wp == VK_ESCAPE) {
          self->happened(WindowEvent::escape);
          return 0;
        }
        break;
      case WM_CLOSE:
        // The window stays until its owner ends the session.
        self->happened(WindowEvent::close);
        return 0;
      case WM_SYSCOMMAND:
        // Windows uses the low four bits itself, so they are masked off: 0xF032 still counts as
        // SC_MAXIMIZE, 0xF030.
        if ((wp & 0xFFF0) == SC_MINIMIZE || (wp & 0xFFF0) == SC_MAXIMIZE) return 0;
        break;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND window_ = nullptr;
  HINSTANCE instance_ = nullptr;
  // Not empty means there may be a class to unregister, even when making the window failed.
  std::wstring class_name_;
  // Set by connect and read by post without the lock, so connect must be done before other threads
  // post.
  DWORD thread_ = 0;
  int dpi_mode_ = 3;
  // The size the owner last asked for, enforced by the procedure once both are above 0.
  unsigned width_ = 0, height_ = 0;
  std::vector<ScreenMonitor> monitors_;
  std::mutex posted_mutex_;
  std::deque<WindowEvent> posted_;  // from post, any thread
  std::deque<WindowEvent> events_;  // from the window procedure, the window thread
};

}  // namespace

std::unique_ptr<ProjectorWindow> make_projector_window() { return std::make_unique<Win32ProjectorWindow>(); }

}  // namespace kvos
