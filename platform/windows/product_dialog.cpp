// The product's dialog window and status icon in GDI and the shell's notification area. Every
// length of the dialog is given at 96 DPI and scaled by the screen's DPI; one layout pass both
// measures (on a memory device context) and paints (into a memory bitmap copied in one piece).
#include "platform/product_dialog.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

constexpr wchar_t kDialogClass[] = L"KorvanelDialog";
constexpr wchar_t kStatusClass[] = L"KorvanelStreamingStatus";
constexpr UINT kTrayMessage = WM_APP + 41;
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT kTickMs = 250;
constexpr int kWidth = 440, kMargin = 24;

COLORREF colour(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// "Segoe UI Variable Text" is asked for once; without it both faces are "Segoe UI".
bool variable_faces() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    HDC dc = GetDC(nullptr);
    LOGFONTW want{};
    want.lfCharSet = DEFAULT_CHARSET;
    wcscpy_s(want.lfFaceName, L"Segoe UI Variable Text");
    EnumFontFamiliesExW(
        dc, &want, [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found_flag) -> int {
          *reinterpret_cast<bool*>(found_flag) = true;
          return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
  });
  return found;
}

HFONT make_ui_font(int pixel_height, bool semibold, bool display) {
  const wchar_t* face = variable_faces() ? (display ? L"Segoe UI Variable Display" : L"Segoe UI Variable Text") : L"Segoe UI";
  return CreateFontW(-std::max(1, pixel_height), 0, 0, 0, semibold ? FW_SEMIBOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, face);
}

void fill_round_rect(HDC dc, const RECT& r, int corner, COLORREF fill, COLORREF outline) {
  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_SOLID, 1, outline);
  HGDIOBJ old_brush = SelectObject(dc, brush), old_pen = SelectObject(dc, pen);
  RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(brush);
  DeleteObject(pen);
}

// One open dialog: what its window procedure and its layout share.
struct DialogState {
  const ProductDialog* spec = nullptr;
  std::string title, body;
  int dpi = 96;
  RECT button{};
  bool hover = false;
  bool pressed = false;
  bool destroyed = false;
  bool in_tick = false;
  std::uint64_t deadline = 0;
  int height = 0;
  std::uint32_t* bits = nullptr;  // the memory bitmap while painting (for the mark)
  int bits_width = 0, bits_height = 0;

  int px(double length) const { return static_cast<int>(length * dpi / 96.0 + 0.5); }
};

std::mutex open_lock;
// A dialog is listed before its window exists, so a close asked for while it is being made (OBS
// closing as a dialog comes up) is kept and carried out once the window is there.
struct OpenWindow {
  HWND hwnd = nullptr;
  bool close_asked = false;
};
std::map<std::uint64_t, OpenWindow> open_windows;
std::atomic<std::uint64_t> next_id{1};

void blend_mark(DialogState& s, int x, int y, int size) {
  if (!s.spec->mark || !s.bits || size < 1) return;
  const std::vector<std::uint8_t> mark = s.spec->mark(size);
  if (mark.size() != static_cast<std::size_t>(size) * size * 4) return;
  for (int row = 0; row < size; ++row) {
    if (y + row < 0 || y + row >= s.bits_height) continue;
    for (int col = 0; col < size; ++col) {
      if (x + col < 0 || x + col >= s.bits_width) continue;
      const std::uint8_t* m = &mark[(static_cast<std::size_t>(row) * size + col) * 4];
      const int a = m[3];
      if (!a) continue;
      std::uint32_t& p = s.bits[static_cast<std::size_t>(y + row) * s.bits_width + x + col];
      const int b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
      const auto mix = [a](int under, int over) { return (under * (255 - a) + over * a + 127) / 255; };
      p = static_cast<std::uint32_t>(mix(b, m[0]) | mix(g, m[1]) << 8 | mix(r, m[2]) << 16);
    }
  }
}

// Measures, and paints when `paint`; returns the client height the content needs.
int layout(DialogState& s, HDC dc, bool paint) {
  const ProductDialogColours& c = s.spec->colours;
  const int width = s.px(kWidth), margin = s.px(kMargin), inner = width - 2 * margin;
  SetBkMode(dc, TRANSPARENT);
  if (paint) {
    RECT all{0, 0, width, s.bits_height};
    HBRUSH bg = CreateSolidBrush(colour(c.background));
    FillRect(dc, &all, bg);
    DeleteObject(bg);
    GdiFlush();
    blend_mark(s, margin, margin, s.px(24));
    HFONT name = make_ui_font(s.px(14), true, false);
    HGDIOBJ old = SelectObject(dc, name);
    SetTextColor(dc, colour(c.secondary_text));
    RECT r{s.px(56), margin, width - margin, margin + s.px(24)};
    const std::wstring text = win::widen(s.spec->name);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(name);
  }
  int y = s.px(64);
  const auto paragraph = [&](const std::string& utf8, HFONT font, std::uint32_t rgb) {
    const std::wstring text = win::widen(utf8);
    HGDIOBJ old = SelectObject(dc, font);
    RECT box{margin, y, margin + inner, y};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_LEFT);
    const int h = text.empty() ? 0 : box.bottom - box.top;
    if (paint && h > 0) {
      SetTextColor(dc, colour(rgb));
      RECT r{margin, y, margin + inner, y + h};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_WORDBREAK | DT_NOPREFIX | DT_LEFT | DT_TOP);
    }
    SelectObject(dc, old);
    DeleteObject(font);
    y += h;
  };
  paragraph(s.title, make_ui_font(s.px(20), true, true), c.primary_text);
  y += s.px(8);
  paragraph(s.body, make_ui_font(s.px(14), false, false), c.secondary_text);
  if (!s.spec->footer.empty()) {
    y += s.px(8);
    HFONT font = make_ui_font(s.px(12), false, false);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const int line = tm.tmHeight;
    if (paint) {
      const int r = s.px(4), cy = y + line / 2;
      HBRUSH brush = CreateSolidBrush(colour(s.spec->accent));
      HPEN pen = CreatePen(PS_SOLID, 1, colour(s.spec->accent));
      HGDIOBJ ob = SelectObject(dc, brush), op = SelectObject(dc, pen);
      Ellipse(dc, margin, cy - r, margin + 2 * r, cy + r);
      SelectObject(dc, ob);
      SelectObject(dc, op);
      DeleteObject(brush);
      DeleteObject(pen);
      SetTextColor(dc, colour(s.spec->accent));
      const std::wstring text = win::widen(s.spec->footer);
      RECT t{margin + s.px(16), y, width - margin, y + line};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &t,
                DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    }
    SelectObject(dc, old);
    DeleteObject(font);
    y += line + s.px(16);
  }
  y += s.px(24);
  if (paint) {
    RECT divider{0, y, width, y + 1};
    HBRUSH brush = CreateSolidBrush(colour(c.divider));
    FillRect(dc, &divider, brush);
    DeleteObject(brush);
  }
  y += 1 + s.px(16);
  HFONT font = make_ui_font(s.px(14), true, false);
  HGDIOBJ old = SelectObject(dc, font);
  const std::wstring label = win::widen(s.spec->button.empty() ? std::string("OK") : s.spec->button);
  SIZE extent{};
  GetTextExtentPoint32W(dc, label.c_str(), static_cast<int>(label.size()), &extent);
  const int button_width = std::max(static_cast<int>(extent.cx) + s.px(32), s.px(96));
  s.button = RECT{width - margin - button_width, y, width - margin, y + s.px(32)};
  if (paint) {
    const COLORREF fill = colour(s.hover ? c.button_hover : c.button);
    fill_round_rect(dc, s.button, s.px(16), fill, fill);
    SetTextColor(dc, colour(c.button_text));
    RECT r = s.button;
    DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  SelectObject(dc, old);
  DeleteObject(font);
  y += s.px(32) + s.px(24);
  return y;
}

int measure(DialogState& s) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  const int h = layout(s, dc, false);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return h;
}

constexpr DWORD kStyle = WS_POPUPWINDOW | WS_DLGFRAME;
constexpr DWORD kExStyle = WS_EX_APPWINDOW | WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;

// The window grows to what its texts need now; it never cuts them off.
void refit(HWND hwnd, DialogState& s) {
  const int needed = measure(s);
  if (needed == s.height) return;
  s.height = needed;
  RECT r{0, 0, s.px(kWidth), needed};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void paint(HWND hwnd, DialogState& s) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  const int w = std::max(1L, client.right), h = std::max(1L, client.bottom);
  HDC memory = CreateCompatibleDC(dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (memory && bitmap && bits) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    s.bits = static_cast<std::uint32_t*>(bits);
    s.bits_width = w;
    s.bits_height = h;
    layout(s, memory, true);
    s.bits = nullptr;
    BitBlt(dc, 0, 0, w, h, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
  }
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  EndPaint(hwnd, &ps);
}

bool over_button(const DialogState& s, LPARAM lp) {
  const POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
  return PtInRect(&s.button, p) != FALSE;
}

void press_and_close(HWND hwnd, DialogState& s) {
  s.pressed = true;
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void tick(HWND hwnd, DialogState& s) {
  if (s.in_tick) return;
  s.in_tick = true;
  bool close = s.spec->tick && !s.spec->tick(s.title, s.body);
  if (!close && s.spec->auto_close_ms) {
    const std::uint64_t now = (s.spec->clock ? *s.spec->clock : system_clock()).tick_ms();
    if (!s.deadline) s.deadline = now + s.spec->auto_close_ms;
    else if (now >= s.deadline) close = true;
  }
  s.in_tick = false;
  if (close) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return;
  }
  refit(hwnd, s);
  InvalidateRect(hwnd, nullptr, FALSE);
}

LRESULT CALLBACK dialog_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<DialogState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!s) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint(hwnd, *s);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_RETURN || wp == VK_SPACE) press_and_close(hwnd, *s);
      else if (wp == VK_ESCAPE) PostMessageW(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_LBUTTONUP:
      if (over_button(*s, lp)) press_and_close(hwnd, *s);
      return 0;
    case WM_MOUSEMOVE: {
      const bool over = over_button(*s, lp);
      SetCursor(LoadCursorW(nullptr, over ? IDC_HAND : IDC_ARROW));
      if (over != s->hover) {
        s->hover = over;
        InvalidateRect(hwnd, &s->button, FALSE);
      }
      return 0;
    }
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, s->hover ? IDC_HAND : IDC_ARROW));
        return TRUE;
      }
      break;
    case WM_TIMER:
      if (wp == kTickTimer) tick(hwnd, *s);
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, kTickTimer);
      s->destroyed = true;
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool register_dialog_class() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = dialog_wnd_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kDialogClass;
    ok = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  });
  return ok;
}

void dark_caption(HWND hwnd, HMODULE dwm, const ProductDialogColours& c) {
  if (!dwm) return;
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  auto set = reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
  if (!set) return;
  const BOOL dark = TRUE;
  const COLORREF caption = colour(c.background), text = colour(c.secondary_text);
  set(hwnd, 20, &dark, sizeof dark);
  set(hwnd, 35, &caption, sizeof caption);
  set(hwnd, 36, &text, sizeof text);
}

}  // namespace

ProductDialogResult run_product_dialog(const ProductDialog& spec) {
  ProductDialogResult result;
  if (!register_dialog_class()) return result;
  DialogState s;
  s.spec = &spec;
  s.title = spec.title;
  s.body = spec.body;
  int dpi = spec.dpi;
  if (dpi <= 0) {
    HDC screen = GetDC(nullptr);
    dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
    if (screen) ReleaseDC(nullptr, screen);
  }
  s.dpi = dpi < 96 ? 96 : dpi;
  s.height = measure(s);
  RECT r{0, 0, s.px(kWidth), s.height};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  const int w = r.right - r.left, h = r.bottom - r.top;
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int x = work.left + ((work.right - work.left) - w) / 2, y = work.top + ((work.bottom - work.top) - h) / 2;
  const std::uint64_t id = next_id.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(open_lock);
    open_windows[id] = OpenWindow{};
  }
  if (spec.shown) spec.shown(id);
  auto forget = [&] {
    std::lock_guard<std::mutex> hold(open_lock);
    open_windows.erase(id);
  };
  HINSTANCE instance = GetModuleHandleW(nullptr);
  HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  const std::wstring caption = win::widen(spec.caption);
  HWND hwnd = CreateWindowExW(kExStyle, kDialogClass, caption.c_str(), kStyle, x, y, w, h, owner, nullptr, instance,
                              nullptr);
  if (!hwnd) {
    if (owner) DestroyWindow(owner);
    forget();
    if (spec.shown) spec.shown(0);
    return result;
  }
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s));
  {
    std::lock_guard<std::mutex> hold(open_lock);
    OpenWindow& entry = open_windows[id];
    entry.hwnd = hwnd;
    if (entry.close_asked) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  HMODULE dwm = LoadLibraryW(L"dwmapi.dll");
  dark_caption(hwnd, dwm, spec.colours);
  result.shown = true;
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  SetTimer(hwnd, kTickTimer, kTickMs, nullptr);
  RECT client{};
  GetClientRect(hwnd, &client);
  result.width = client.right;
  MSG msg;
  while (!s.destroyed) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) break;  // WM_QUIT for this thread, or an error: the window goes with it
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (!s.destroyed) {
      GetClientRect(hwnd, &client);
      result.width = client.right;
      result.height = client.bottom;
    }
  }
  forget();
  if (!s.destroyed) DestroyWindow(hwnd);
  if (owner) DestroyWindow(owner);
  if (dwm) FreeLibrary(dwm);
  if (spec.shown) spec.shown(0);
  result.pressed = s.pressed;
  result.button_left = s.button.left;
  result.button_top = s.button.top;
  result.button_width = s.button.right - s.button.left;
  result.button_height = s.button.bottom - s.button.top;
  return result;
}

bool close_product_dialog(std::uint64_t id) {
  std::lock_guard<std::mutex> hold(open_lock);
  auto it = open_windows.find(id);
  if (it == open_windows.end()) return false;
  if (!it->second.hwnd) {
    it->second.close_asked = true;
    return true;
  }
  return PostMessageW(it->second.hwnd, WM_CLOSE, 0, 0);
}

int small_icon_size() { return GetSystemMetrics(SM_CXSMICON); }

namespace {

HICON icon_from(const std::vector<std::uint8_t>& bgra, int size) {
  if (size < 1 || bgra.size() != static_cast<std::size_t>(size) * size * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP colour_bitmap =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  HICON icon = nullptr;
  if (colour_bitmap && bits && mask) {
    std::memcpy(bits, bgra.data(), bgra.size());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour_bitmap;
    icon = CreateIconIndirect(&info);
  }
  if (colour_bitmap) DeleteObject(colour_bitmap);
  if (mask) DeleteObject(mask);
  return icon;
}

void copy_text(wchar_t* out, std::size_t cap, const std::string& utf8) {
  const std::wstring w = win::widen(utf8);
  const std::size_t n = std::min(w.size(), cap - 1);
  std::wmemcpy(out, w.data(), n);
  out[n] = L'\0';
}

class WindowsStatusIcon final : public StatusIcon {
 public:
  ~WindowsStatusIcon() override { stop(); }

  bool start(const std::vector<std::vector<std::uint8_t>>& pictures, int size, std::function<void()> on_click) override {
    if (thread_.joinable()) return window_ != nullptr;
    on_click_ = std::move(on_click);
    for (const auto& p : pictures) icons_.push_back(icon_from(p, size));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    std::unique_lock<std::mutex> hold(lock_);
    ready_cv_.wait(hold, [&] { return ready_; });
    return window_ != nullptr;
  }

  bool add(int picture, const std::string& tooltip) override {
    if (!window_) return false;
    NOTIFYICONDATAW data = base(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon(picture);
    copy_text(data.szTip, std::size(data.szTip), tooltip);
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return added_;
  }

  void modify(int picture, const std::string& tooltip) override {
    if (!added_) return;
    NOTIFYICONDATAW data = base(NIF_ICON | NIF_TIP);
    data.hIcon = icon(picture);
    copy_text(data.szTip, std::size(data.szTip), tooltip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void balloon(const std::string& title, const std::string& text) override {
    if (!added_) return;
    NOTIFYICONDATAW data = base(NIF_INFO);
    copy_text(data.szInfoTitle, std::size(data.szInfoTitle), title);
    copy_text(data.szInfo, std::size(data.szInfo), text);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void stop() override {
    if (added_) {
      NOTIFYICONDATAW data = base(0);
      Shell_NotifyIconW(NIM_DELETE, &data);
      added_ = false;
    }
    if (thread_.joinable()) {
      if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
    window_ = nullptr;
    for (HICON i : icons_)
      if (i) DestroyIcon(i);
    icons_.clear();
  }

 private:
  NOTIFYICONDATAW base(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = 1;
    data.uFlags = flags;
    return data;
  }
  HICON icon(int picture) const {
    return picture >= 0 && picture < static_cast<int>(icons_.size()) ? icons_[picture] : nullptr;
  }

  static LRESULT CALLBACK wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowsStatusIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == kTrayMessage) {
      const UINT what = LOWORD(lp);
      if (what == WM_LBUTTONUP || what == WM_RBUTTONUP || what == NIN_SELECT || what == NIN_KEYSELECT) {
        if (self->on_click_) self->on_click_();
      }
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  void run() {
    name_this_thread("korvanel-tray");
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kStatusClass;
    HWND hwnd = nullptr;
    if (RegisterClassExW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
      hwnd = CreateWindowExW(0, kStatusClass, L"Korvanel", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard<std::mutex> hold(lock_);
      window_ = hwnd;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (!hwnd) return;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::function<void()> on_click_;
  std::vector<HICON> icons_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  HWND window_ = nullptr;
  bool added_ = false;
};

}  // namespace

std::unique_ptr<StatusIcon> make_status_icon() { return std::make_unique<WindowsStatusIcon>(); }

}  // namespace kvos
