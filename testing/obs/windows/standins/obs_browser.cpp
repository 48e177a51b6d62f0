// The test kit's obs-browser module library: its two entry points for other modules and a browser
// factory laid out as MSVC lays out obs-browser's (one table slot for the virtual destructor, then
// init_browser, initialized, wait_for_browser_init, create_widget and the rest). create_widget
// reads the address it is given as MSVC's x64 std::string and records what it found under
// "browser"; every other slot records that it was called.
#include <cstdint>
#include <cstring>
#include <string>

#include "testing/obs/windows/obs_test_host.h"
#include "testing/obs/windows/standins/qt_standin.h"

namespace {

int version = 3;

void record(const std::string& line) { kvtest_obs_record("browser", line.c_str()); }

// MSVC's release x64 std::string, read by its offsets: bytes 0-15 the text in place (capacity 15)
// or a pointer to it, then the length at 16 and the capacity at 24, neither counting the NUL.
std::string msvc_string(const void* object) {
  const auto* bytes = static_cast<const unsigned char*>(object);
  std::uint64_t size = 0, capacity = 0;
  std::memcpy(&size, bytes + 16, 8);
  std::memcpy(&capacity, bytes + 24, 8);
  if (capacity < 15 || size > capacity || size > (1u << 20))
    return "unreadable size=" + std::to_string(size) + " capacity=" + std::to_string(capacity);
  const char* text = reinterpret_cast<const char*>(bytes);
  if (capacity > 15) std::memcpy(&text, bytes, sizeof text);
  return std::string(capacity > 15 ? "pointer" : "in-place") + " size=" + std::to_string(size) +
         (text[size] == '\0' ? " nul" : " no-nul") + " url=" + std::string(text, size);
}

void* create_widget(void* self, void* parent, const void* url, void* cookies) {
  (void)self;
  record(std::string("create_widget parent=") + (parent ? "set" : "null") + " cookies=" + (cookies ? "set" : "null") +
         " " + msvc_string(url));
  return kvstandin_panel();
}

template <int Slot>
void* wrong_slot() {
  record("slot " + std::to_string(Slot) + " called");
  return nullptr;
}

const void* const table[] = {
    reinterpret_cast<const void*>(&wrong_slot<0>),  // the scalar deleting destructor
    reinterpret_cast<const void*>(&wrong_slot<1>),  // init_browser
    reinterpret_cast<const void*>(&wrong_slot<2>),  // initialized
    reinterpret_cast<const void*>(&wrong_slot<3>),  // wait_for_browser_init
    reinterpret_cast<const void*>(&create_widget),
    reinterpret_cast<const void*>(&wrong_slot<5>),  // create_cookie_manager
    reinterpret_cast<const void*>(&wrong_slot<6>),
    reinterpret_cast<const void*>(&wrong_slot<7>),
};
struct Factory {
  const void* const* vtable = table;
} factory;

}  // namespace

extern "C" __declspec(dllexport) void* obs_browser_create_qcef() {
  record("create_qcef");
  return &factory;
}
extern "C" __declspec(dllexport) int obs_browser_qcef_version_export() { return version; }
// The version the module reports (below 1: too old for docks).
extern "C" __declspec(dllexport) void kvstandin_browser_version(int v) { version = v; }
