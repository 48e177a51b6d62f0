// OBS for Windows: MSVC and its standard library, whatever compiler built this module (mingw's
// libstdc++ string has another layout, so none of its objects may reach OBS).
#include "platform/host_cxx.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kvos {
namespace {

// MSVC's std::string in a release build of x64 (the layout OBS's builds use; a debug build puts a
// container proxy pointer before it): a 16-byte union of the text itself (up to 15 characters and
// the terminating NUL) or a pointer to it, then the length and the capacity, both without the NUL.
// The capacity says which of the two the union holds: 15 for the text in place.
struct MsvcString {
  union {
    char text[16];
    const char* pointer;
  } buffer;
  std::uint64_t size;
  std::uint64_t capacity;
};
static_assert(sizeof(MsvcString) == 32 && sizeof(void*) == 8,
              "the hand-over is MSVC's x64 string: 32-bit OBS passes `this` in ecx (thiscall), which this does not do");
constexpr std::size_t kInPlace = 15;

}  // namespace

const char* obs_library_file(ObsLibrary which) {
  return which == ObsLibrary::libobs ? "obs.dll" : "obs-frontend-api.dll";
}

const HostQtNames& host_qt_names() {
  // OBS for Windows has run on Qt 6 since version 28. MSVC's decorated names of the x64 members:
  // Q = public, U = public virtual, E = 64-bit `this`, A/B = non-const/const `this`, A = __cdecl.
  static const char* const widgets[] = {"Qt6Widgets.dll", nullptr};
  static const char* const core[] = {"Qt6Core.dll", nullptr};
  static const HostQtNames names = {
      widgets,
      core,
      "?setMinimumSize@QWidget@@QEAAXHH@Z",
      "?window@QWidget@@QEBAPEAV1@XZ",
      "?setVisible@QWidget@@UEAAX_N@Z",
      "?resize@QWidget@@QEAAXAEBVQSize@@@Z",
      "?deleteLater@QObject@@QEAAXXZ",
  };
  return names;
}

// MSVC gives a virtual destructor one slot (the scalar deleting destructor), so members keep the
// slots of their declaration order.
std::size_t host_virtual_slot_after_destructor(std::size_t n) { return n; }

void* host_call_with_text(void* object, std::size_t slot, void* first, std::string_view text, void* third) {
  if (!object) return nullptr;
  MsvcString host{};
  std::vector<char> heap;
  host.size = text.size();
  if (text.size() <= kInPlace) {
    std::memcpy(host.buffer.text, text.data(), text.size());
    host.capacity = kInPlace;
  } else {
    // Ours, not the callee's to free: it takes the text by const reference.
    heap.assign(text.begin(), text.end());
    heap.push_back('\0');
    host.buffer.pointer = heap.data();
    host.capacity = text.size();
  }
  // MSVC's x64 member call passes `this` in rcx and the arguments after it, as the x64 calling
  // convention of a plain function with the object first does; a reference is its address.
  using Member = void* (*)(void* self, void* first, const MsvcString* text, void* third);
  Member* table = *static_cast<Member**>(object);
  return table[slot](object, first, &host, third);
}

}  // namespace kvos
