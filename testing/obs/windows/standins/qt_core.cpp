// The test kit's Qt6Core.dll: QObject::deleteLater under its exported (MSVC-decorated) name,
// recording its call under "qt" in the host's book.
#include <windows.h>

#include <string>

#include "testing/obs/windows/obs_test_host.h"

extern "C" void kvstandin_delete_later(void* object) {
  // The objects are the widget library's: it names them.
  using Name = const char* (*)(const void*);
  const HMODULE widgets = GetModuleHandleW(L"Qt6Widgets.dll");
  const auto name = widgets ? reinterpret_cast<Name>(reinterpret_cast<void*>(GetProcAddress(widgets, "kvstandin_qt_name")))
                            : nullptr;
  kvtest_obs_record("qt", (std::string("deleteLater ") + (name ? name(object) : "?")).c_str());
}
