#pragma once
// Sound output for the playback engine: a narrow device interface (a stream on one output of the
// machine's sound server, at the output's own format), the judgement of an output's format, the
// conversion of stereo float frames into it, the factory that opens an output by id, and the list
// of outputs. Results are HRESULT-style numbers, which the role status shows as they are.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvvc::playback {

using HResult = std::int32_t;
inline constexpr HResult k_ok = 0;
inline constexpr HResult k_fail = static_cast<HResult>(0x80004005u);
inline constexpr HResult k_unexpected = static_cast<HResult>(0x8000FFFFu);
inline constexpr HResult k_device_invalidated = static_cast<HResult>(0x88890004u);  // missing or unloaded output
inline constexpr HResult k_unsupported_format = static_cast<HResult>(0x88890008u);
inline bool failed(HResult hr) { return hr < 0; }

// The format of an open device; these values before one opens.
struct DeviceFormat {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t valid_bits = 32;
  std::uint32_t container_bits = 32;
  std::uint32_t is_float = 1;
  std::uint32_t left_index = 0;
  std::uint32_t right_index = 1;
  std::uint32_t mono = 0;
};

// An output's sample format as the sound server reports it.
enum class SampleKind { float32, s16, s24, s24_in_32, s32, other };
struct MixFormat {
  SampleKind kind = SampleKind::float32;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  int front_left = -1;   // the position of the front-left speaker among the channels, -1 none
  int front_right = -1;
};

// The device format for an output's mix format, or k_unsupported_format: 1 to 16 channels, 8,000
// to 384,000 frames a second, 32-bit float or 16-, 24- or 32-bit integer samples.
HResult judge_mix_format(const MixFormat& mix, DeviceFormat& out);
// Bytes of one frame in the device's format.
inline std::size_t frame_bytes(const DeviceFormat& f) { return static_cast<std::size_t>(f.channels) * f.container_bits / 8; }
// Converts `frames` stereo float frames (left, right) into `out` (frames x frame_bytes): the other
// channels silent, mono outputs get (left + right) / 2, values clamped to -1..1, integers rounded
// to the nearest step and stored little-endian.
void convert_frames(const DeviceFormat& f, const float* stereo, std::uint32_t frames, std::uint8_t* out);

class Device {
 public:
  virtual ~Device() = default;
  virtual const DeviceFormat& format() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;
  // Frames queued and not yet played.
  virtual HResult padding(std::uint32_t& frames) = 0;
  virtual HResult write(const float* stereo, std::uint32_t frames) = 0;
  // The play position in frames at the format's rate and its monotonic time in ns.
  virtual HResult position(double& frames, std::uint64_t& time_ns) = 0;
  virtual HResult start() = 0;
  // Waits up to `ms` for the device to want more; 0 when it does, else a time-out or failure.
  virtual int wait(int ms) = 0;
};

// Opens the output `id` (empty: the default one); null with `hr` set when it cannot.
using DeviceFactory = std::function<std::unique_ptr<Device>(const std::u16string& id, HResult* hr)>;
// The factory of the machine's sound server.
DeviceFactory sound_server_factory();

struct AudioEndpoint {
  std::u16string id;    // what the factory takes
  std::u16string name;  // for people; empty when unknown
  bool is_default = false;
};
// The outputs of the sound server, on a short thread of its own; k_fail (and an empty list) when
// the server cannot be reached.
HResult list_audio_endpoints(std::vector<AudioEndpoint>& out);

}  // namespace kvvc::playback
