// OBS for Linux: GCC and libstdc++, so the Itanium C++ ABI, which is also this module's.
#include "platform/host_cxx.h"

#include <string>

namespace kvos {

const char* obs_library_file(ObsLibrary which) {
  return which == ObsLibrary::libobs ? "libobs.so.0" : "libobs-frontend-api.so.0";
}

const HostQtNames& host_qt_names() {
  // Debian's OBS 29 runs on Qt 5, OBS 30 and later on Qt 6; the names are the same in both.
  static const char* const widgets[] = {"libQt5Widgets.so.5", "libQt6Widgets.so.6", nullptr};
  static const char* const core[] = {"libQt5Core.so.5", "libQt6Core.so.6", nullptr};
  static const HostQtNames names = {
      widgets,
      core,
      "_ZN7QWidget14setMinimumSizeEii",
      "_ZNK7QWidget6windowEv",
      "_ZN7QWidget10setVisibleEb",
      "_ZN7QWidget6resizeERK5QSize",
      "_ZN7QObject11deleteLaterEv",
  };
  return names;
}

// The Itanium ABI gives a virtual destructor two slots (the complete object's destructor, then the
// deleting one), so every member declared after it sits one slot further on.
std::size_t host_virtual_slot_after_destructor(std::size_t n) { return n == 0 ? 0 : n + 1; }

void* host_call_with_text(void* object, std::size_t slot, void* first, std::string_view text, void* third) {
  if (!object) return nullptr;
  // A member function takes the object as its first argument, as this plain function does.
  using Member = void* (*)(void* self, void* first, const std::string& text, void* third);
  Member* table = *static_cast<Member**>(object);
  const std::string host_text(text);
  return table[slot](object, first, host_text, third);
}

}  // namespace kvos
