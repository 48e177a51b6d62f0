// The common Open dialog and the message box, with no owner window.
#include "platform/dialogs.h"

#include <windows.h>
#include <commdlg.h>
#include <objbase.h>

#include <thread>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

constexpr DWORD k_path_chars = 32768;

FilePick open_dialog(const std::wstring& title, const std::wstring& filter) {
  FilePick pick;
  std::wstring path(k_path_chars, L'\0');
  OPENFILENAMEW o{};
  o.lStructSize = sizeof o;
  o.hwndOwner = nullptr;
  o.lpstrFilter = filter.c_str();
  o.nFilterIndex = 1;
  o.lpstrFile = path.data();
  o.nMaxFile = k_path_chars;
  o.lpstrTitle = title.c_str();
  o.Flags = OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_NODEREFERENCELINKS | OFN_DONTADDTORECENT;
  if (GetOpenFileNameW(&o)) {
    path.resize(wcsnlen(path.c_str(), path.size()));
    if (!path.empty()) {
      pick.outcome = FilePick::Outcome::picked;
      // The program parts a path's folders by '/' everywhere (the system takes either).
      for (wchar_t& c : path)
        if (c == L'\\') c = L'/';
      pick.path = win::narrow(path);
      return pick;
    }
    pick.outcome = FilePick::Outcome::failed;
    return pick;
  }
  // No extended error: the user closed the dialog without a file.
  pick.outcome = CommDlgExtendedError() == 0 ? FilePick::Outcome::cancelled : FilePick::Outcome::failed;
  return pick;
}

}  // namespace

FilePick pick_file(const std::string& title, const std::string& filter_label, const std::string& pattern) {
  // The filter list: label, pattern, each ended by a NUL, and one more NUL after the last pair.
  std::wstring filter = win::widen(filter_label);
  filter.push_back(L'\0');
  filter += win::widen(pattern);
  filter.push_back(L'\0');
  const std::wstring wide_title = win::widen(title);
  FilePick pick;
  pick.outcome = FilePick::Outcome::failed;
  // The dialog's shell parts need a single-threaded apartment, which a caller's thread (a panel
  // connection's, perhaps in the multithreaded one) may not be: it runs on a thread of its own.
  try {
    std::thread([&] {
      const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      pick = open_dialog(wide_title, filter);
      if (SUCCEEDED(com)) CoUninitialize();
    }).join();
  } catch (const std::system_error&) {
    pick.outcome = FilePick::Outcome::failed;  // no thread could be started
  }
  return pick;
}

bool ask_yes_no(const std::string& title, const std::string& question) {
  return MessageBoxW(nullptr, win::widen(question).c_str(), win::widen(title).c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST) == IDYES;
}

}  // namespace kvos
