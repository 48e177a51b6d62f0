// The capture filter registers itself where capture applications look, and takes it all back.
#ifdef _WIN32
// Under Windows (and Wine) the peer is the system's own device enumerator: the library's
// DllRegisterServer must make "Korvanel Game" a video input device it lists and binds to the
// filter, and DllUnregisterServer must take it off the list. The system's headers are used on
// their own here; the filter is reached only through them.
#include <initguid.h>  // the SDK's GUIDs defined here, with no import library for them
#include <windows.h>
#include <dshow.h>

#include <string>

#include <gtest/gtest.h>

namespace {

constexpr CLSID k_filter = {0xCC4271B0, 0x1BB8, 0x4914, {0xAC, 0x11, 0xA4, 0x17, 0xD1, 0x93, 0x4F, 0xD3}};

// The "Korvanel Game" device as the enumerator binds it, or null when it is not listed.
IBaseFilter* find_camera(int* listed) {
  *listed = 0;
  ICreateDevEnum* devices = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&devices))))
    return nullptr;
  IEnumMoniker* monikers = nullptr;
  IBaseFilter* found = nullptr;
  if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK) {
    IMoniker* m = nullptr;
    while (monikers->Next(1, &m, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
        VARIANT name;
        VariantInit(&name);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
            std::wstring(name.bstrVal) == L"Korvanel Game") {
          ++*listed;
          if (!found) m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&found));
        }
        VariantClear(&name);
        bag->Release();
      }
      m->Release();
    }
    monikers->Release();
  }
  devices->Release();
  return found;
}

TEST(FilterRegistration, TheDeviceEnumeratorListsTheCameraUntilItIsUnregistered) {
  HMODULE library = LoadLibraryW(L"KorvanelCamDS.dll");  // beside this program
  ASSERT_NE(library, nullptr);
  using Entry = HRESULT (*)();
  const auto register_server = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
  const auto unregister_server =
      reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(library, "DllUnregisterServer")));
  ASSERT_NE(register_server, nullptr);
  ASSERT_NE(unregister_server, nullptr);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));

  ASSERT_EQ(register_server(), S_OK);
  ASSERT_EQ(register_server(), S_OK);  // again: still one entry
  int listed = 0;
  IBaseFilter* filter = find_camera(&listed);
  EXPECT_EQ(listed, 1);
  ASSERT_NE(filter, nullptr);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, k_filter));
  // The filter the enumerator made is the camera: its one output pin offers the four modes.
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"Capture", &pin), S_OK);
  PIN_DIRECTION direction = PINDIR_INPUT;
  EXPECT_EQ(pin->QueryDirection(&direction), S_OK);
  EXPECT_EQ(direction, PINDIR_OUTPUT);
  IAMStreamConfig* config = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)), S_OK);
  int count = 0, size = 0;
  EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
  AM_MEDIA_TYPE* type = nullptr;
  ASSERT_EQ(config->GetFormat(&type), S_OK);
  ASSERT_NE(type, nullptr);
  EXPECT_TRUE(IsEqualGUID(type->subtype, MEDIASUBTYPE_NV12));
  ASSERT_TRUE(IsEqualGUID(type->formattype, FORMAT_VideoInfo));
  const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
  EXPECT_EQ(info->bmiHeader.biWidth, 1920);
  EXPECT_EQ(info->bmiHeader.biHeight, 1080);
  // The system's caller frees what the filter handed out, with the system's allocator.
  CoTaskMemFree(type->pbFormat);
  CoTaskMemFree(type);
  config->Release();
  pin->Release();
  filter->Release();

  ASSERT_EQ(unregister_server(), S_OK);
  EXPECT_EQ(find_camera(&listed), nullptr);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(unregister_server(), S_OK);  // nothing left to remove is no failure
  CoUninitialize();
}

}  // namespace
#else
// Here the capture applications look in the user's settings store; the library registers there.
#include <gtest/gtest.h>

#include "camera/ds/filter.h"
#include "camera/ds/registration.h"
#include "camera/mf/host.h"
#include "platform/dynamic_library.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace kvvc::ds {
namespace {

using namespace kvmf;

TEST(FilterRegistration, TheLibraryRegistersItselfAndTakesItBack) {
  kvtest::TempDir home;
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", home.path());
  kvos::DynamicLibrary library = kvos::DynamicLibrary::open(KV_FILTER_LIBRARY);
  ASSERT_TRUE(library.valid());
  using Entry = HRESULT (*)();
  const auto register_server = reinterpret_cast<Entry>(library.symbol("DllRegisterServer"));
  const auto unregister_server = reinterpret_cast<Entry>(library.symbol("DllUnregisterServer"));
  ASSERT_NE(register_server, nullptr);
  ASSERT_NE(unregister_server, nullptr);
  const auto create = [](std::string* why) {
    kvos::DynamicLibrary lib;
    ComPtr<IBaseFilter> filter;
    const HRESULT hr = mf::create_registered_object(k_filter_clsid_text, k_video_input_category_text, IID_IBaseFilter,
                                                    &lib, filter.put_void(), why);
    GUID clsid{};
    if (succeeded(hr)) {
      EXPECT_TRUE(filter->GetClassID(&clsid) == S_OK && clsid == k_filter_clsid);
    }
    return hr;
  };
  std::string why;
  EXPECT_EQ(create(&why), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(register_server(), S_OK);
  EXPECT_EQ(create(&why), S_OK) << why;
  const std::string classes = "HKCU\\Software\\Classes\\CLSID\\";
  kvos::RegistryValue v;
  std::string text;
  ASSERT_TRUE(kvos::Registry::get(classes + k_filter_clsid_text + "\\InprocServer32", "", &v));
  ASSERT_TRUE(kvos::registry_ascii_text(v.data, &text));
  EXPECT_EQ(text, KV_FILTER_LIBRARY);  // the file it was loaded from
  ASSERT_TRUE(kvos::Registry::get(classes + k_video_input_category_text + "\\Instance\\" + k_filter_clsid_text,
                                  "FriendlyName", &v));
  ASSERT_TRUE(kvos::registry_ascii_text(v.data, &text));
  EXPECT_EQ(text, "Korvanel Game");

  ASSERT_EQ(unregister_server(), S_OK);
  EXPECT_EQ(create(&why), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(why, "not_installed");
  EXPECT_EQ(unregister_server(), S_OK);  // nothing left to remove is no failure
}

}  // namespace
}  // namespace kvvc::ds
#endif
