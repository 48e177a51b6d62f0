#pragma once
// What a module loaded into OBS Studio must know of how its host was built on this system to reach
// the host's C++ without linking to it: the file names of OBS's and Qt's libraries, the exported
// names of the few Qt member functions used, where a virtual member sits in an object's table, and
// how a `const std::string&` of the host's standard library is handed over.
//
// OBS for Linux is built with GCC and libstdc++ (the Itanium C++ ABI), OBS for Windows with MSVC
// and its own standard library, whatever compiler built this module. Only plain pointers, ints
// and texts pass through here.
#include <cstddef>
#include <string_view>

namespace kvos {

enum class ObsLibrary {
  libobs,        // the core library
  frontend_api,  // the frontend API of OBS's window
};
// The file name the library is loaded under in OBS's process.
const char* obs_library_file(ObsLibrary which);

// The Qt libraries OBS loads and the exported names of the Qt member functions a module calls
// through them (each takes the object first, as a plain function does).
struct HostQtNames {
  const char* const* widgets_libraries;  // null-ended, the most likely first
  const char* const* core_libraries;     // null-ended
  const char* set_minimum_size;          // void QWidget::setMinimumSize(int, int)
  const char* window;                    // QWidget* QWidget::window() const
  const char* set_visible;               // void QWidget::setVisible(bool)
  const char* resize;                    // void QWidget::resize(const QSize&), QSize being {int w, h}
  const char* delete_later;              // void QObject::deleteLater()
};
const HostQtNames& host_qt_names();

// The table slot of the virtual member declared `n`-th (from 0) in a class whose first declared
// virtual member is its destructor (n = 0 is the destructor itself).
std::size_t host_virtual_slot_after_destructor(std::size_t n);

// Calls the virtual member in table slot `slot` of `object` as the host's
// `void* member(void* first, const std::string& text, void* third)`. The text is the host's string
// object for the time of the call only: the callee copies what it keeps, and nothing it allocates
// comes back.
void* host_call_with_text(void* object, std::size_t slot, void* first, std::string_view text, void* third);

}  // namespace kvos
