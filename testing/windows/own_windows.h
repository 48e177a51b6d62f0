#pragma once
// This process's top-level windows of one class: the test programs of a Wine run share one desktop,
// and each makes windows of the same classes.
#include <windows.h>

#include <string>
#include <vector>

namespace kvtest {

inline std::vector<HWND> own_windows(const wchar_t* window_class, bool visible_only = false) {
  struct Find {
    const wchar_t* window_class;
    bool visible_only;
    std::vector<HWND> found;
  } find{window_class, visible_only, {}};
  EnumWindows(
      [](HWND w, LPARAM param) -> BOOL {
        auto* f = reinterpret_cast<Find*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (pid == GetCurrentProcessId() && std::wstring(name) == f->window_class && (!f->visible_only || IsWindowVisible(w)))
          f->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&find));
  return find.found;
}

}  // namespace kvtest
