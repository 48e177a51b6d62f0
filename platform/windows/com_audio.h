#pragma once
// What the Windows sound seams share: COM references that release themselves, the multi-threaded
// apartment their threads live in, and the reading of a WASAPI mix format.
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <mmreg.h>
#include <propsys.h>

#include <cstdint>
#include <string>

namespace kvos::win {

// One COM reference, released when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// COM on this thread for as long as the object lives: the multi-threaded apartment, or the one the
// thread is in already (a thread its owner made single-threaded keeps that apartment).
class ComThread {
 public:
  ComThread() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComThread() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComThread(const ComThread&) = delete;
  ComThread& operator=(const ComThread&) = delete;
  // A failure other than "this thread is in another apartment already".
  HRESULT result() const { return hr_ == RPC_E_CHANGED_MODE ? S_OK : hr_; }

 private:
  HRESULT hr_;
};

// Keeps the process's multi-threaded apartment up for good, so that a sound device opened on one
// thread can be used from another that never initialised COM itself (the engine, a reader).
inline void keep_process_apartment() {
  static const bool kept = [] {
    CO_MTA_USAGE_COOKIE cookie{};
    return SUCCEEDED(CoIncrementMTAUsage(&cookie));
  }();
  (void)kept;
}

// The HRESULT of the calling thread's last Win32 error.
inline HRESULT last_error_hr() {
  const DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// A WASAPI mix format as a plain description: false when its tag or layout is none that sound
// seams take (the caller answers AUDCLNT_E_UNSUPPORTED_FORMAT).
struct WaveLayout {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t container_bits = 0;
  std::uint32_t valid_bits = 0;
  bool is_float = false;
  DWORD channel_mask = 0;  // 0 when the format has none
};
bool read_wave_format(const WAVEFORMATEX* wf, WaveLayout* out);

// An endpoint's friendly name, empty when it cannot be read.
std::u16string friendly_name(IMMDevice* endpoint);

// The UTF-16 text of a COM-allocated wide string, which is freed.
std::u16string take_co_string(LPWSTR s);

}  // namespace kvos::win
