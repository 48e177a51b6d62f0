// Video capture through Media Foundation: the device sources of the video capture type, and a source
// reader on the chosen one that gives the device's own formats (no converters). The reader's native
// media types are the modes; choosing one sets it as the reader's current type, and each dequeue is
// one synchronous ReadSample copied into the device's buffer.
#include "platform/video_capture.h"

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/com_audio.h"
#include "platform/windows/wide.h"

namespace kvos {
namespace {

using win::Com;
using win::ComThread;

std::string hr_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return win::error_message(static_cast<DWORD>(hr)) + " (" + code + ")";
}

// Media Foundation stays started for the life of the process: devices are listed and opened from
// whatever thread asks, and a reader outlives the call that made it.
HRESULT media_foundation() {
  static const HRESULT started = [] {
    win::keep_process_apartment();
    return MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
  }();
  return started;
}

std::string attribute_text(IMFActivate* device, const GUID& key) {
  wchar_t* text = nullptr;
  UINT32 length = 0;
  if (FAILED(device->GetAllocatedString(key, &text, &length)) || !text) return {};
  std::string out = win::narrow(std::wstring(text, length));
  CoTaskMemFree(text);
  return out;
}

// The hexadecimal number after the first `key` of a lower-cased symbolic link ("...#vid_534d&pid_2109#..."), 0 without one.
std::uint16_t link_number(const std::string& lower_link, const char* key) {
  const std::size_t at = lower_link.find(key);
  if (at == std::string::npos) return 0;
  unsigned value = 0;
  for (std::size_t i = at + std::strlen(key); i < lower_link.size() && std::isxdigit(static_cast<unsigned char>(lower_link[i])); ++i) {
    const char c = lower_link[i];
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (value > 0xFFFF) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

// The configuration manager's property calls, looked up by name: Wine 8's cfgmgr32 has no
// CM_Get_Device_Interface_PropertyW, and the headers at hand do not declare it; a system without one
// of them lists its devices without container ids.
struct DevPropKey {
  GUID fmtid;
  ULONG pid;
};
constexpr DevPropKey kDeviceInstanceId = {{0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};
constexpr DevPropKey kDeviceContainerId = {{0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};
constexpr ULONG kDevPropTypeGuid = 0x0D;
constexpr ULONG kDevPropTypeString = 0x12;
using InterfaceProperty = DWORD(WINAPI*)(LPCWSTR, const DevPropKey*, ULONG*, BYTE*, ULONG*, ULONG);
using LocateDevNode = DWORD(WINAPI*)(DWORD*, WCHAR*, ULONG);
using DevNodeProperty = DWORD(WINAPI*)(DWORD, const DevPropKey*, ULONG*, BYTE*, ULONG*, ULONG);

struct ConfigManager {
  InterfaceProperty interface_property = nullptr;
  LocateDevNode locate = nullptr;
  DevNodeProperty node_property = nullptr;
};

const ConfigManager& config_manager() {
  static const ConfigManager cm = [] {
    ConfigManager c;
    const HMODULE dll = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return c;
    c.interface_property = reinterpret_cast<InterfaceProperty>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CM_Get_Device_Interface_PropertyW")));
    c.locate = reinterpret_cast<LocateDevNode>(reinterpret_cast<void*>(GetProcAddress(dll, "CM_Locate_DevNodeW")));
    c.node_property = reinterpret_cast<DevNodeProperty>(
        reinterpret_cast<void*>(GetProcAddress(dll, "CM_Get_DevNode_PropertyW")));
    return c;
  }();
  return cm;
}

// The container id of the device behind a video interface: the interface's device instance id, its
// device node, and that node's container id. Any step that fails leaves it zero.
std::array<std::uint8_t, 16> container_of(const std::wstring& link) {
  std::array<std::uint8_t, 16> out{};
  const ConfigManager& cm = config_manager();
  if (!cm.interface_property || !cm.locate || !cm.node_property || link.empty()) return out;
  alignas(WCHAR) BYTE instance[1024] = {};
  ULONG type = 0;
  ULONG size = sizeof instance;
  if (cm.interface_property(link.c_str(), &kDeviceInstanceId, &type, instance, &size, 0) != 0 || type != kDevPropTypeString)
    return out;
  instance[sizeof instance - 2] = instance[sizeof instance - 1] = 0;  // ended, whatever the call left
  DWORD node = 0;
  if (cm.locate(&node, reinterpret_cast<WCHAR*>(instance), 0) != 0) return out;
  GUID id{};
  size = sizeof id;
  if (cm.node_property(node, &kDeviceContainerId, &type, reinterpret_cast<BYTE*>(&id), &size, 0) != 0 ||
      type != kDevPropTypeGuid || size != sizeof id)
    return out;
  std::memcpy(out.data(), &id, out.size());
  return out;
}

struct Listed {
  VideoNode node;
  std::string name;
};

// The video capture device sources; an empty list with `why` set when the enumeration failed.
std::vector<Listed> enumerate(std::string& why) {
  why.clear();
  std::vector<Listed> out;
  if (const HRESULT hr = media_foundation(); FAILED(hr)) {
    why = "Media Foundation could not be started: " + hr_text(hr);
    return out;
  }
  ComThread com;
  Com<IMFAttributes> attributes;
  HRESULT hr = MFCreateAttributes(attributes.put(), 1);
  if (SUCCEEDED(hr)) hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  IMFActivate** devices = nullptr;
  UINT32 count = 0;
  if (SUCCEEDED(hr)) hr = MFEnumDeviceSources(attributes.get(), &devices, &count);
  if (FAILED(hr)) {
    why = "the video capture devices could not be listed (MFEnumDeviceSources): " + hr_text(hr);
    return out;
  }
  for (UINT32 i = 0; i < count; ++i) {
    Listed one;
    one.name = attribute_text(devices[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
    one.node.path = attribute_text(devices[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    devices[i]->Release();
    if (one.node.path.empty()) continue;  // nothing to open it by
    one.node.location = one.node.path;
    std::string lower = one.node.path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    one.node.vid = link_number(lower, "vid_");
    one.node.pid = link_number(lower, "pid_");
    one.node.container_id = container_of(win::widen(one.node.path));
    out.push_back(std::move(one));
  }
  CoTaskMemFree(devices);
  return out;
}

std::uint32_t subtype_fourcc(const GUID& subtype) {
  if (subtype == MFVideoFormat_MJPG) return kFourccMjpeg;
  if (subtype == MFVideoFormat_YUY2) return kFourccYuyv;
  // Other FOURCC subtypes carry their code in the first field; the dongle takes neither of them.
  return static_cast<std::uint32_t>(subtype.Data1);
}

class MfDevice final : public VideoCaptureDevice {
 public:
  struct Mode {
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t rate_num;
    std::uint32_t rate_den;
    Com<IMFMediaType> type;
  };

  MfDevice(std::string name, Com<IMFMediaSource> source, Com<IMFSourceReader> reader)
      : name_(std::move(name)), source_(std::move(source)), reader_(std::move(reader)) {
    const DWORD stream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
    for (DWORD i = 0;; ++i) {
      Com<IMFMediaType> type;
      if (FAILED(reader_->GetNativeMediaType(stream, i, type.put()))) break;
      GUID subtype{};
      UINT32 width = 0, height = 0, num = 0, den = 0;
      if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) continue;
      MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &width, &height);
      // A type without a rate is one no mode choice can take.
      if (FAILED(MFGetAttributeRatio(type.get(), MF_MT_FRAME_RATE, &num, &den)) || num == 0 || den == 0) continue;
      modes_.push_back({subtype_fourcc(subtype), width, height, num, den, std::move(type)});
    }
  }
  ~MfDevice() override {
    ComThread com;
    modes_.clear();
    reader_.reset();
    source_->Shutdown();
  }

  int query_caps(VideoCaps& out) override {
    out.card = name_;
    out.driver = "Media Foundation";
    out.video_capture = true;
    return kCaptureOk;
  }

  std::vector<std::uint32_t> formats() override {
    std::vector<std::uint32_t> out;
    for (const Mode& m : modes_)
      if (std::find(out.begin(), out.end(), m.format) == out.end()) out.push_back(m.format);
    return out;
  }

  std::vector<VideoFrameSize> frame_sizes(std::uint32_t format) override {
    std::vector<VideoFrameSize> out;
    for (const Mode& m : modes_) {
      if (m.format != format) continue;
      const bool seen = std::any_of(out.begin(), out.end(), [&](const VideoFrameSize& s) { return s.width == m.width && s.height == m.height; });
      if (!seen) out.push_back({m.width, m.height});
    }
    return out;
  }

  std::vector<VideoInterval> frame_intervals(std::uint32_t format, std::uint32_t width, std::uint32_t height) override {
    std::vector<VideoInterval> out;
    for (const Mode& m : modes_)
      if (m.format == format && m.width == width && m.height == height) out.push_back({m.rate_den, m.rate_num});
    return out;
  }

  int set_format(std::uint32_t format, std::uint32_t width, std::uint32_t height) override {
    for (const Mode& m : modes_)
      if (m.format == format && m.width == width && m.height == height) {
        format_ = format;
        width_ = width;
        height_ = height;
        return apply(m);
      }
    return kCaptureFailed;
  }

  int set_rate(std::uint32_t numerator, std::uint32_t denominator) override {
    for (const Mode& m : modes_)
      if (m.format == format_ && m.width == width_ && m.height == height_ &&
          static_cast<std::uint64_t>(m.rate_num) * denominator == static_cast<std::uint64_t>(numerator) * m.rate_den)
        return apply(m);
    return kCaptureFailed;
  }

  // The reader streams from its first read; only the chosen stream is read.
  int start_streaming(int) override {
    ComThread com;
    const HRESULT hr = reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), TRUE);
    return SUCCEEDED(hr) ? kCaptureOk : kCaptureFailed;
  }

  int dequeue(VideoBuffer& out, int) override {
    ComThread com;
    for (;;) {
      if (interrupted_.load()) return kCaptureInterrupted;
      DWORD stream = 0, flags = 0;
      LONGLONG time = 0;
      Com<IMFSample> sample;
      const HRESULT hr = reader_->ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0, &stream, &flags,
                                             &time, sample.put());
      if (interrupted_.load()) return kCaptureInterrupted;
      if (FAILED(hr)) return hr == MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED ? kCaptureLost : kCaptureFailed;
      // An error or the end of the stream is a device that went away.
      if (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)) return kCaptureLost;
      if (!sample) continue;  // a gap in the stream: no picture yet
      Com<IMFMediaBuffer> buffer;
      if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return kCaptureFailed;
      BYTE* bytes = nullptr;
      DWORD size = 0;
      if (FAILED(buffer->Lock(&bytes, nullptr, &size))) return kCaptureFailed;
      picture_.assign(bytes, bytes + size);
      buffer->Unlock();
      out.data = picture_.data();
      out.size = picture_.size();
      out.time_ns = static_cast<std::int64_t>(time) * 100;  // 100 ns units
      out.index = 0;
      return kCaptureOk;
    }
  }

  // The picture is the device's own copy, kept until the next dequeue.
  int requeue(const VideoBuffer&) override { return kCaptureOk; }

  // A read blocked in the reader returns with a failure once its source is shut down.
  void interrupt() override {
    interrupted_.store(true);
    ComThread com;
    source_->Shutdown();
  }

  void stop_streaming() override {
    ComThread com;
    reader_->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
  }

 private:
  int apply(const Mode& m) {
    ComThread com;
    const HRESULT hr = reader_->SetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), nullptr, m.type.get());
    return SUCCEEDED(hr) ? kCaptureOk : kCaptureFailed;
  }

  std::string name_;
  Com<IMFMediaSource> source_;
  Com<IMFSourceReader> reader_;
  std::vector<Mode> modes_;
  std::uint32_t format_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> picture_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

const char kVideoCaptureDriverName[] = "mf";

std::vector<VideoNode> list_video_nodes(std::string& why) {
  std::vector<VideoNode> out;
  for (Listed& one : enumerate(why)) out.push_back(std::move(one.node));
  return out;
}

std::unique_ptr<VideoCaptureDevice> open_video_device(const std::string& path, std::string& why) {
  why.clear();
  // The friendly name comes from the listing; a link it does not hold is no device of this machine.
  std::vector<Listed> listed = enumerate(why);
  if (!why.empty()) return nullptr;
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const Listed& l) { return l.node.path == path; });
  if (path.empty() || found == listed.end()) {
    why = "there is no video capture device \"" + path + "\" (" + std::to_string(listed.size()) +
          " listed): plug it in, or pick one from the list";
    return nullptr;
  }
  ComThread com;
  const std::wstring link = win::widen(path);
  Com<IMFAttributes> attributes;
  Com<IMFMediaSource> source;
  HRESULT hr = MFCreateAttributes(attributes.put(), 2);
  if (SUCCEEDED(hr)) hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  if (SUCCEEDED(hr)) hr = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link.c_str());
  if (SUCCEEDED(hr)) hr = MFCreateDeviceSource(attributes.get(), source.put());
  if (FAILED(hr)) {
    why = "the video capture device \"" + found->name + "\" could not be opened (MFCreateDeviceSource): " + hr_text(hr) +
          "; another program may be using it";
    return nullptr;
  }
  // The device's own formats only: a converter would hide what the device really sends.
  Com<IMFAttributes> reader_attributes;
  Com<IMFSourceReader> reader;
  hr = MFCreateAttributes(reader_attributes.put(), 1);
  if (SUCCEEDED(hr)) hr = reader_attributes->SetUINT32(MF_READWRITE_DISABLE_CONVERTERS, TRUE);
  if (SUCCEEDED(hr)) hr = MFCreateSourceReaderFromMediaSource(source.get(), reader_attributes.get(), reader.put());
  if (FAILED(hr)) {
    why = "no source reader for the video capture device \"" + found->name + "\": " + hr_text(hr);
    source->Shutdown();
    return nullptr;
  }
  return std::make_unique<MfDevice>(found->name, std::move(source), std::move(reader));
}

namespace {

// The device notification API of cfgmgr32 (Windows 8 and later), in its own layout: the headers at
// hand do not declare it, and a system without it (Wine 8 has none) must still load this program.
struct NotifyFilter {
  DWORD size;
  DWORD flags;
  int type;  // 0: device interfaces of one class
  DWORD reserved;
  union {
    GUID interface_class;
    HANDLE target;
    WCHAR instance_id[200];
  } u;
};
using NotifyHandle = void*;
using NotifyCallback = DWORD(WINAPI*)(NotifyHandle, void* context, int action, const void* data, DWORD size);
using RegisterNotification = DWORD(WINAPI*)(const NotifyFilter*, void* context, NotifyCallback, NotifyHandle*);
using UnregisterNotification = DWORD(WINAPI*)(NotifyHandle);

// The device interface class of video cameras.
constexpr GUID kVideoCameraInterfaces = {0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};

class CmWatch final : public DeviceWatch {
 public:
  CmWatch(UnregisterNotification unregister, void (*callback)(bool, void*), void* context)
      : unregister_(unregister), callback_(callback), context_(context) {}
  ~CmWatch() override {
    // Returns once no callback of this registration runs any more.
    if (handle_) unregister_(handle_);
  }
  NotifyHandle handle_ = nullptr;

  static DWORD WINAPI on_change(NotifyHandle, void* context, int action, const void*, DWORD) {
    auto* self = static_cast<CmWatch*>(context);
    // 0: an interface arrived, 1: one left; the other actions are of no concern here.
    if (action == 0 || action == 1) self->callback_(action == 0, self->context_);
    return ERROR_SUCCESS;
  }

 private:
  UnregisterNotification unregister_;
  void (*callback_)(bool, void*);
  void* context_;
};

}  // namespace

std::unique_ptr<DeviceWatch> watch_video_nodes(void (*callback)(bool arrived, void* context), void* context) {
  static const HMODULE cfgmgr = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!cfgmgr) return nullptr;
  const auto register_notification = reinterpret_cast<RegisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Register_Notification")));
  const auto unregister_notification = reinterpret_cast<UnregisterNotification>(
      reinterpret_cast<void*>(GetProcAddress(cfgmgr, "CM_Unregister_Notification")));
  if (!register_notification || !unregister_notification) return nullptr;
  auto watch = std::make_unique<CmWatch>(unregister_notification, callback, context);
  NotifyFilter filter{};
  filter.size = sizeof filter;
  filter.type = 0;
  filter.u.interface_class = kVideoCameraInterfaces;
  if (register_notification(&filter, watch.get(), &CmWatch::on_change, &watch->handle_) != 0) {
    watch->handle_ = nullptr;
    return nullptr;
  }
  return watch;
}

}  // namespace kvos
