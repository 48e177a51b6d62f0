// Sound capture on WASAPI: the capture endpoints, then every output's loopback as its monitor
// ("<output id>.monitor"), and a shared-mode stream at the endpoint's own mix format whose packets
// the endpoint signals through an event. Windows has one sound server for the whole machine.
#include "platform/sound_capture.h"

#include <array>
#include <cstring>
#include <vector>

#include "platform/unicode.h"
#include "platform/windows/com_audio.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

using win::Com;

constexpr REFERENCE_TIME kBufferDuration = 1000000;  // 100 ns units: 100 ms of room for a slow reader
// capture_sources appends this to an output's id and open_capture cuts it off again, so a changed
// suffix makes names stored by callers stop matching.
constexpr std::string_view kMonitorSuffix = ".monitor";

// Leaves out untouched when the format is refused. The sample size is that of the container: 24
// valid bits in a 32-bit container give bits 32 with packed_le false.
bool sound_format_of(const WAVEFORMATEX* wf, SoundFormat* out) {
  win::WaveLayout l;
  if (!win::read_wave_format(wf, &l)) return false;
  out->is_float = l.is_float;
  out->bits = static_cast<int>(l.container_bits);
  out->packed_le = l.valid_bits == l.container_bits;
  out->channels = static_cast<int>(l.channels);
  out->rate = static_cast<int>(l.rate);
  return true;
}

// An empty pointer means that the enumerator could not be made; both callers test for it.
Com<IMMDeviceEnumerator> enumerator() {
  win::keep_process_apartment();
  Com<IMMDeviceEnumerator> e;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              e.put_void())))
    e.reset();
  return e;
}

// The endpoint's mix format as a sound format; false when it has none a reader can take.
bool endpoint_format(IMMDevice* endpoint, SoundFormat* out) {
  // The client is activated only to ask for the format; no stream is initialised here.
  Com<IAudioClient> client;
  if (FAILED(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void()))) return false;
  WAVEFORMATEX* mix = nullptr;
  if (FAILED(client->GetMixFormat(&mix))) return false;
  const bool ok = sound_format_of(mix, out);
  CoTaskMemFree(mix);
  return ok;
}

// One stream on one endpoint. open must have succeeded before read is called; after a failed open
// the object is only fit to be destroyed, and the destructor copes with members that were never
// set.
class WasapiCapture final : public SoundCapture {
 public:
  ~WasapiCapture() override {
    // The stream stops first, because until then the client may still signal packet_.
    if (client_) client_->Stop();
    if (packet_) CloseHandle(packet_);
    if (interrupt_) CloseHandle(interrupt_);
  }

  // An output endpoint needs loopback set, since WASAPI gives a capture service on a render
  // endpoint only to a loopback stream.
  bool open(IMMDevice* endpoint, bool loopback) {
    if (FAILED(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.put_void()))) return false;
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client_->GetMixFormat(&mix))) return false;
    // The mix format must outlive Initialize, so it is freed only after that call. A format that
    // cannot be read skips Initialize but still reaches the free.
    bool ok = sound_format_of(mix, &format_);
    frame_bytes_ = mix->nBlockAlign;
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                        (loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0);
    ok = ok && SUCCEEDED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, mix, nullptr));
    CoTaskMemFree(mix);
    if (!ok) return false;
    // packet_ resets itself when a wait takes it. interrupt_ is a manual-reset event, so it stays
    // set once signalled.
    packet_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    interrupt_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An event-driven stream must have its event handle before Start, so the order of this chain
    // matters.
    return packet_ && interrupt_ && SUCCEEDED(client_->SetEventHandle(packet_)) &&
           SUCCEEDED(client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void())) &&
           SUCCEEDED(client_->Start());
  }

  const SoundFormat& format() const override { return format_; }

  // Returns one packet, or the reason there is none. A zero or negative timeout is a poll: it
  // takes a packet that is already queued and otherwise returns kSoundTimeout without waiting.
  int read(SoundBlock& out, int timeout_ms) override {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      // Tested on every pass, so an interrupt wins over packets that are still queued.
      if (WaitForSingleObject(interrupt_, 0) == WAIT_OBJECT_0) return kSoundInterrupted;
      // The queue is asked before waiting because one signal may stand for several packets, and a
      // packet left from an earlier call may have no signal of its own any more.
      UINT32 next = 0;
      if (FAILED(capture_->GetNextPacketSize(&next))) return kSoundFailed;
      if (next > 0) return take(out);
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return kSoundTimeout;
      const HANDLE both[2] = {interrupt_, packet_};
      // now is below deadline here, so the difference cannot wrap. A wake-up decides nothing by
      // itself: the loop looks at the interrupt and the queue again and waits only for the time
      // left.
      const DWORD waited = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(deadline - now));
      if (waited == WAIT_FAILED) return kSoundFailed;
    }
  }

  // Ends a read that is waiting in another thread. Nothing here resets the event, so later reads
  // return kSoundInterrupted too.
  void interrupt() override { SetEvent(interrupt_); }

 private:
  // Copies the next packet into block_ and hands out a view of it. The view holds until the next
  // packet is read or the capture is destroyed, so a caller that needs the data longer must copy
  // it.
  int take(SoundBlock& out) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc = 0;
    if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc))) return kSoundFailed;
    // With 480 frames of 8 bytes, the block becomes 3840 bytes.
    block_.resize(static_cast<std::size_t>(frames) * frame_bytes_);
    // With the silent flag the contents of the endpoint's buffer are to be ignored, so zeros are
    // written instead.
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
      std::fill(block_.begin(), block_.end(), std::uint8_t{0});
    else if (!block_.empty())
      std::copy(data, data + block_.size(), block_.begin());
    // The endpoint's buffer may not be touched after its release, so the copy comes first.
    if (FAILED(capture_->ReleaseBuffer(frames))) return kSoundFailed;
    out.data = block_.data();
    out.size = block_.size();
    out.time_ns = static_cast<std::int64_t>(qpc * 100);  // the counter in 100 ns units
    return kSoundOk;
  }

  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  HANDLE packet_ = nullptr;
  HANDLE interrupt_ = nullptr;
  SoundFormat format_;
  std::size_t frame_bytes_ = 0;
  std::vector<std::uint8_t> block_;
};

// The container id of the device an endpoint belongs to, taken only when it is a class id; zero
// otherwise.
std::array<std::uint8_t, 16> container_of(IMMDevice* endpoint) {
  // PKEY_Device_ContainerId, spelled out: the import library does not carry it.
  static const PROPERTYKEY kContainerId = {
      {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};
  std::array<std::uint8_t, 16> out{};
  Com<IPropertyStore> props;
  if (FAILED(endpoint->OpenPropertyStore(STGM_READ, props.put()))) return out;
  // An initialised variant can be cleared even when GetValue fails. The id belongs to the variant,
  // so it is copied out before the clear.
  PROPVARIANT v;
  PropVariantInit(&v);
  if (SUCCEEDED(props->GetValue(kContainerId, &v)) && v.vt == VT_CLSID && v.puuid)
    std::memcpy(out.data(), v.puuid, out.size());
  PropVariantClear(&v);
  return out;
}

// An empty result means the endpoint gave no id; capture_sources then leaves it out.
std::string utf8_id(IMMDevice* endpoint) {
  LPWSTR s = nullptr;
  if (FAILED(endpoint->GetId(&s))) return {};
  return utf8_from_utf16(win::take_co_string(s));
}

// Holds no state of its own: both methods ask Windows afresh, so a source may have gone between
// listing and opening.
class WasapiSystem final : public SoundCaptureSystem {
 public:
  std::vector<SoundSource> capture_sources() override {
    // Declared first so that it is destroyed last, after the COM pointers of this call.
    const win::ComThread com;
    std::vector<SoundSource> out;
    Com<IMMDeviceEnumerator> e = enumerator();
    if (!e) return out;
    for (const EDataFlow flow : {eCapture, eRender}) {
      Com<IMMDeviceCollection> endpoints;
      UINT count = 0;
      // A failure for one direction still lets the other be listed.
      if (FAILED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.put())) || FAILED(endpoints->GetCount(&count)))
        continue;
      for (UINT i = 0; i < count; ++i) {
        Com<IMMDevice> endpoint;
        if (FAILED(endpoints->Item(i, endpoint.put()))) continue;
        SoundSource s;
        s.name = utf8_id(endpoint.get());
        // An endpoint without an id or a readable mix format is left out, since open_capture could
        // not open it.
        if (s.name.empty() || !endpoint_format(endpoint.get(), &s.format)) continue;
        s.description = utf8_from_utf16(win::friendly_name(endpoint.get()));
        if (flow == eCapture) s.container_id = container_of(endpoint.get());
        if (flow == eRender) {
          // An output with the id "out1" is listed as "out1.monitor", the name open_capture
          // expects.
          s.name += kMonitorSuffix;
          s.description = "Monitor of " + s.description;
          s.monitor = true;
        }
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  std::unique_ptr<SoundCapture> open_capture(const std::string& name) override {
    const win::ComThread com;
    Com<IMMDeviceEnumerator> e = enumerator();
    if (!e || name.empty()) return nullptr;
    // The name must be longer than the suffix, so ".monitor" alone is taken as a plain id.
    // "out1.monitor" has 12 characters; cutting 8 leaves "out1" and asks for loopback.
    const bool loopback = name.size() > kMonitorSuffix.size() && name.ends_with(kMonitorSuffix);
    const std::string id = loopback ? name.substr(0, name.size() - kMonitorSuffix.size()) : name;
    Com<IMMDevice> endpoint;
    DWORD state = 0;
    // GetDevice also finds endpoints that are disabled or unplugged, hence the check of the state.
    if (FAILED(e->GetDevice(win::widen(id).c_str(), endpoint.put())) || FAILED(endpoint->GetState(&state)) ||
        state != DEVICE_STATE_ACTIVE)
      return nullptr;
    auto capture = std::make_unique<WasapiCapture>();
    if (!capture->open(endpoint.get(), loopback)) return nullptr;
    return capture;
  }
};

}  // namespace

// Built at the first call and shared by all callers.
SoundCaptureSystem& sound_capture_system() {
  static WasapiSystem system;
  return system;
}

// The argument is ignored, as there is no other server to choose; each call gives a separate
// object.
std::unique_ptr<SoundCaptureSystem> sound_capture_system_at(const std::string&) {
  return std::make_unique<WasapiSystem>();
}

}  // namespace kvos
