#pragma once
// OBS Studio's registration as its installer writes it (HKEY_LOCAL_MACHINE\SOFTWARE\OBS Studio, the
// install folder as the default value), changed by a test and put back as it was when the holder
// goes. The tests that change it take turns (the CTest lock obs-registration): the run shares one prefix.
#include <windows.h>

#include <string>
#include <vector>

namespace kvtest {

inline constexpr wchar_t kObsKey[] = L"SOFTWARE\\OBS Studio";

// The key's default value as it was, put back when the test ends.
class ObsRegistration {
 public:
  ObsRegistration() {
    DWORD bytes = 0;
    had_ = RegGetValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr, RRF_RT_ANY, &type_, nullptr, &bytes) == ERROR_SUCCESS;
    if (had_) {
      data_.resize(bytes);
      had_ = RegGetValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr, RRF_RT_ANY | RRF_NOEXPAND, &type_, data_.data(), &bytes) ==
             ERROR_SUCCESS;
      data_.resize(bytes);
    }
    key_existed_ = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kObsKey, 0, KEY_READ, &probe_) == ERROR_SUCCESS;
    if (key_existed_) RegCloseKey(probe_);
  }
  ~ObsRegistration() {
    if (had_)
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr, type_, data_.data(), static_cast<DWORD>(data_.size()));
    else if (key_existed_)
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr);
    else
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, kObsKey);
  }
  bool set(DWORD type, const void* data, DWORD size) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr, type, data, size) == ERROR_SUCCESS;
  }
  bool set_text(const std::wstring& text) {
    return set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  bool clear() {
    const LSTATUS r = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kObsKey, nullptr);
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
  }

 private:
  bool had_ = false;
  bool key_existed_ = false;
  HKEY probe_ = nullptr;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
};

}  // namespace kvtest
