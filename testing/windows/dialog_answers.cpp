#include "testing/windows/dialog_answers.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/windows/wide.h"

namespace kvtest {
namespace {

using kvos::win::narrow;
using kvos::win::widen;

constexpr auto k_step = std::chrono::milliseconds(20);
// How long a pressed dialog may take to close on a busy machine.
constexpr auto k_close_wait = std::chrono::seconds(30);

// The Open dialog's file name box (cmb13; edt1 in the older layout), its file type list (cmb1), and
// the message box's text.
constexpr int k_name_combo = 0x47c;
constexpr int k_name_edit = 0x480;
constexpr int k_type_list = 0x470;
constexpr int k_message_text = 0xffff;

// Asked of the window itself: GetWindowText reads only the caption the system keeps for a window
// of another process, never what its name box holds, so the typed path would never be seen there.
std::string text_of(HWND w) {
  if (!w) return {};
  wchar_t buf[4096];
  DWORD_PTR n = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &n) || n == 0)
    return {};
  return narrow(std::wstring(buf, std::min<std::size_t>(n, std::size(buf) - 1)));
}

HWND name_box(HWND dialog) {
  if (HWND w = GetDlgItem(dialog, k_name_combo)) return w;
  return GetDlgItem(dialog, k_name_edit);
}

struct Search {
  DWORD process_id;
  HWND found = nullptr;
};

// A shown dialog-class window of the process (the Open dialog and message boxes are both of it).
HWND find_dialog(DWORD process_id) {
  Search s{process_id};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        Search& s = *reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner != s.process_id || !IsWindowVisible(w)) return TRUE;
        wchar_t cls[32];
        if (GetClassNameW(w, cls, static_cast<int>(std::size(cls))) == 0 || std::wstring(cls) != L"#32770") return TRUE;
        s.found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

bool file_exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void press(HWND dialog, int button) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0); }

}  // namespace

DialogAnswers::DialogAnswers(std::uint32_t process_id)
    : process_id_(process_id ? process_id : GetCurrentProcessId()), thread_([this] { run(); }) {}

DialogAnswers::~DialogAnswers() {
  stop_ = true;
  changed_.notify_all();
  thread_.join();
}

void DialogAnswers::answer(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = line;
}

void DialogAnswers::watch(std::uint32_t process_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  process_id_ = process_id;
}

std::string DialogAnswers::current_answer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_;
}

std::vector<DialogAnswers::Shown> DialogAnswers::shown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

bool DialogAnswers::wait_shown(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return shown_.size() >= count; });
}

void DialogAnswers::run() {
  for (;;) {
    DWORD process_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      process_id = process_id_;
    }
    const bool last = stop_.load();
    if (HWND dialog = find_dialog(process_id)) {
      if (!handle(dialog)) return;
      continue;
    }
    // Stopping: one more look, so that a dialog that has just opened is not left waiting for a user.
    if (last) return;
    std::this_thread::sleep_for(k_step);
  }
}

bool DialogAnswers::handle(void* window) {
  const HWND dialog = static_cast<HWND>(window);
  Shown s;
  const HWND name = name_box(dialog);
  s.open_dialog = name != nullptr;
  s.title = text_of(dialog);
  if (s.open_dialog)
    s.filter = text_of(GetDlgItem(dialog, k_type_list));
  else
    s.text = text_of(GetDlgItem(dialog, k_message_text));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(s);
  }
  changed_.notify_all();

  const std::string line = current_answer();
  auto rest_after = [&](const std::string& word) -> std::string {
    return line.rfind(word + " ", 0) == 0 ? line.substr(word.size() + 1) : std::string();
  };
  bool yes = line == "yes" || !rest_after("pick").empty();
  std::string release = rest_after("wait");
  if (const std::string after = rest_after("yes-after"); !after.empty()) {
    release = after;
    yes = true;
  }
  while (!release.empty() && !file_exists(release) && !stop_.load() && IsWindow(dialog)) std::this_thread::sleep_for(k_step);

  const std::string path = rest_after("pick");
  if (s.open_dialog && !path.empty() && !stop_.load()) {
    // Typed as a user types it, with the system's separator, and typed again (as a user would) when
    // Open left the dialog as it was: text set while the dialog was still filling its boxes may
    // have been replaced.
    std::wstring typed = widen(path);
    for (wchar_t& c : typed)
      if (c == L'/') c = L'\\';
    const auto until = std::chrono::steady_clock::now() + k_close_wait;
    while (IsWindow(dialog) && std::chrono::steady_clock::now() < until) {
      SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
      if (text_of(name) != narrow(typed)) {
        std::this_thread::sleep_for(k_step);
        continue;
      }
      press(dialog, IDOK);
      const auto pressed = std::chrono::steady_clock::now();
      while (IsWindow(dialog) && IsWindowVisible(dialog) && std::chrono::steady_clock::now() - pressed < std::chrono::seconds(2))
        std::this_thread::sleep_for(k_step);
      if (!IsWindow(dialog) || !IsWindowVisible(dialog)) break;
    }
  } else if (s.open_dialog) {
    press(dialog, IDCANCEL);
  } else {
    press(dialog, yes && !stop_.load() ? IDYES : IDNO);
  }
  const auto until = std::chrono::steady_clock::now() + k_close_wait;
  while (IsWindow(dialog) && IsWindowVisible(dialog)) {
    // A dialog that stays (the Open dialog refusing what was typed): cancelled, so that its caller ends.
    if (std::chrono::steady_clock::now() > until) {
      press(dialog, s.open_dialog ? IDCANCEL : IDNO);
      if (std::chrono::steady_clock::now() > until + k_close_wait) return false;
    }
    std::this_thread::sleep_for(k_step);
  }
  return true;
}

}  // namespace kvtest
