#pragma once
// What the Windows tests of the camera libraries share: a held COM reference, an HRESULT's text,
// and a library's class factory taken the way the system's COM takes it, from its
// DllGetClassObject, so that a test needs no registration another test may be changing meanwhile.
#include <windows.h>
#include <unknwn.h>

#include <cstdio>
#include <string>

namespace kvtest::win {

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T* operator->() const { return p; }
  T** put() {
    reset();
    return &p;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
};

inline std::string hr_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// Loads the library at `unix_path` (a path of the build, reached through Wine's drive Z:) and asks
// it for the class factory of `clsid`. On failure `*step` names the call that failed.
inline HRESULT class_factory(const char* unix_path, REFCLSID clsid, IClassFactory** factory, std::string* step) {
  std::wstring path = L"Z:";
  for (const char* c = unix_path; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) {
    *step = "LoadLibraryExW";
    return HRESULT_FROM_WIN32(GetLastError());
  }
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  const auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
  *step = "DllGetClassObject";
  if (!get) return HRESULT_FROM_WIN32(GetLastError());
  return get(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

}  // namespace kvtest::win
