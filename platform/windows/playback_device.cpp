// The playback output on WASAPI: an MMDevice render endpoint opened in shared mode at its own mix
// format, with a 20 ms buffer the endpoint signals through an event when it wants more.
#include "platform/playback_device.h"

#include <thread>

#include "platform/windows/com_audio.h"

namespace kvvc::playback {
namespace {

using kvos::win::Com;

constexpr REFERENCE_TIME kBufferDuration = 200000;  // 100 ns units: 20 ms

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// The device format of a mix format, or AUDCLNT_E_UNSUPPORTED_FORMAT.
HResult device_format_of(const WAVEFORMATEX* wf, DeviceFormat& out) {
  kvos::win::WaveLayout l;
  if (!kvos::win::read_wave_format(wf, &l)) return k_unsupported_format;
  MixFormat mix;
  if (l.is_float) {
    mix.kind = SampleKind::float32;
  } else if (l.container_bits == 16) {
    mix.kind = SampleKind::s16;
  } else if (l.container_bits == 24) {
    mix.kind = SampleKind::s24;
  } else {
    mix.kind = l.valid_bits == 24 ? SampleKind::s24_in_32 : SampleKind::s32;
  }
  mix.rate = l.rate;
  mix.channels = l.channels;
  // The speakers' positions among the mask's set bits, counted from bit 0.
  if ((l.channel_mask & SPEAKER_FRONT_LEFT) && (l.channel_mask & SPEAKER_FRONT_RIGHT)) {
    mix.front_left = 0;
    mix.front_right = 1;
  }
  DeviceFormat f;
  const HResult hr = judge_mix_format(mix, f);
  if (failed(hr)) return hr;
  f.valid_bits = l.valid_bits;
  out = f;
  return k_ok;
}

class WasapiDevice final : public Device {
 public:
  ~WasapiDevice() override {
    if (started_ && client_) client_->Stop();
    if (event_) CloseHandle(event_);
  }

  HResult open(const std::u16string& id) {
    kvos::win::keep_process_apartment();
    Com<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  enumerator.put_void());
    if (FAILED(hr)) return hr;
    Com<IMMDevice> endpoint;
    hr = id.empty() ? enumerator->GetDefaultAudioEndpoint(eRender, eConsole, endpoint.put())
                    : enumerator->GetDevice(wide(id), endpoint.put());
    // An id the system does not know is an output that is gone.
    if (FAILED(hr)) return hr == E_NOTFOUND || hr == E_INVALIDARG ? k_device_invalidated : hr;
    DWORD state = 0;
    if (FAILED(endpoint->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return k_device_invalidated;
    hr = endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void());
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* mix = nullptr;
    hr = client_->GetMixFormat(&mix);
    if (FAILED(hr)) return hr;
    hr = device_format_of(mix, format_);
    if (SUCCEEDED(hr))
      hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
                               kBufferDuration, 0, mix, nullptr);
    CoTaskMemFree(mix);
    if (FAILED(hr)) return hr;
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event_) return kvos::win::last_error_hr();
    if (FAILED(hr = client_->SetEventHandle(event_))) return hr;
    UINT32 frames = 0;
    if (FAILED(hr = client_->GetBufferSize(&frames))) return hr;
    buffer_frames_ = frames;
    if (FAILED(hr = client_->GetService(__uuidof(IAudioRenderClient), render_.put_void()))) return hr;
    if (FAILED(hr = client_->GetService(__uuidof(IAudioClock), clock_.put_void()))) return hr;
    UINT64 frequency = 0;
    if (FAILED(hr = clock_->GetFrequency(&frequency))) return hr;
    if (frequency == 0) return k_unexpected;
    clock_frequency_ = frequency;
    return k_ok;
  }

  const DeviceFormat& format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

  HResult padding(std::uint32_t& frames) override {
    UINT32 n = 0;
    const HRESULT hr = client_->GetCurrentPadding(&n);
    if (SUCCEEDED(hr)) frames = n;
    return hr;
  }

  HResult write(const float* stereo, std::uint32_t frames) override {
    BYTE* data = nullptr;
    HRESULT hr = render_->GetBuffer(frames, &data);
    if (FAILED(hr)) return hr;
    convert_frames(format_, stereo, frames, data);
    return render_->ReleaseBuffer(frames, 0);
  }

  HResult position(double& frames, std::uint64_t& time_ns) override {
    UINT64 raw = 0, qpc = 0;
    const HRESULT hr = clock_->GetPosition(&raw, &qpc);
    if (FAILED(hr)) return hr;
    frames = static_cast<double>(format_.rate) * static_cast<double>(raw) / static_cast<double>(clock_frequency_);
    time_ns = qpc * 100;
    return k_ok;
  }

  HResult start() override {
    const HRESULT hr = client_->Start();
    started_ = SUCCEEDED(hr);
    return hr;
  }

  int wait(int ms) override { return static_cast<int>(WaitForSingleObject(event_, static_cast<DWORD>(ms))); }

 private:
  Com<IAudioClient> client_;
  Com<IAudioRenderClient> render_;
  Com<IAudioClock> clock_;
  HANDLE event_ = nullptr;
  std::uint32_t buffer_frames_ = 0;
  std::uint64_t clock_frequency_ = 0;
  DeviceFormat format_;
  bool started_ = false;
};

}  // namespace

DeviceFactory sound_server_factory() {
  return [](const std::u16string& id, HResult* hr) -> std::unique_ptr<Device> {
    auto device = std::make_unique<WasapiDevice>();
    const HResult result = device->open(id);
    if (hr) *hr = result;
    if (failed(result)) return nullptr;
    return device;
  };
}

HResult list_audio_endpoints(std::vector<AudioEndpoint>& out) {
  out.clear();
  HResult result = k_fail;
  // A thread of its own, so that the asking thread's apartment is never touched.
  std::thread lister([&] {
    const kvos::win::ComThread com;
    if (FAILED(result = com.result())) return;
    Com<IMMDeviceEnumerator> enumerator;
    result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              enumerator.put_void());
    if (FAILED(result)) return;
    std::u16string default_id;
    Com<IMMDevice> default_endpoint;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, default_endpoint.put()))) {
      LPWSTR s = nullptr;
      if (SUCCEEDED(default_endpoint->GetId(&s))) default_id = kvos::win::take_co_string(s);
    }
    Com<IMMDeviceCollection> endpoints;
    if (FAILED(result = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.put()))) return;
    UINT count = 0;
    if (FAILED(result = endpoints->GetCount(&count))) return;
    for (UINT i = 0; i < count; ++i) {
      Com<IMMDevice> endpoint;
      if (FAILED(endpoints->Item(i, endpoint.put()))) continue;
      AudioEndpoint e;
      LPWSTR s = nullptr;
      if (SUCCEEDED(endpoint->GetId(&s))) e.id = kvos::win::take_co_string(s);
      e.name = kvos::win::friendly_name(endpoint.get());
      e.is_default = !default_id.empty() && e.id == default_id;
      out.push_back(std::move(e));
    }
    result = k_ok;
  });
  lister.join();
  return result;
}

}  // namespace kvvc::playback
