#pragma once
// The WLAN client's entry points, from the system folder: a Windows without the WLAN service
// (a server edition) has no wlanapi.dll, and the rest of the program must not need it.
#include <windows.h>
#include <wlanapi.h>

namespace kvos::win {

struct Wlan {
  decltype(&WlanOpenHandle) open = nullptr;
  decltype(&WlanCloseHandle) close = nullptr;
  decltype(&WlanQueryInterface) query = nullptr;
  decltype(&WlanFreeMemory) free = nullptr;
};

// All four, or none when the library or any of them is missing.
inline const Wlan& wlan() {
  static const Wlan w = [] {
    Wlan l;
    HMODULE m = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return l;
    l.open = reinterpret_cast<decltype(&WlanOpenHandle)>(reinterpret_cast<void*>(GetProcAddress(m, "WlanOpenHandle")));
    l.close =
        reinterpret_cast<decltype(&WlanCloseHandle)>(reinterpret_cast<void*>(GetProcAddress(m, "WlanCloseHandle")));
    l.query = reinterpret_cast<decltype(&WlanQueryInterface)>(
        reinterpret_cast<void*>(GetProcAddress(m, "WlanQueryInterface")));
    l.free = reinterpret_cast<decltype(&WlanFreeMemory)>(reinterpret_cast<void*>(GetProcAddress(m, "WlanFreeMemory")));
    if (!l.open || !l.close || !l.query || !l.free) l = Wlan{};
    return l;
  }();
  return w;
}

}  // namespace kvos::win
