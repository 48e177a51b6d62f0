#pragma once
// Sound capture from the machine's sound server (PulseAudio on Linux, which PipeWire serves too):
// the listing of capture sources with the device each belongs to, and a record stream that gives
// the source's own sample format, unconverted, in blocks stamped on the monotonic clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvos {

// Results of a capture read.
inline constexpr int kSoundOk = 0;
inline constexpr int kSoundTimeout = 1;       // nothing within the time given
inline constexpr int kSoundFailed = -1;       // the stream ended (source gone, server gone)
inline constexpr int kSoundInterrupted = -3;  // interrupt() woke the read

// A source's sample format as it captures.
struct SoundFormat {
  bool is_float = false;
  int bits = 16;          // bits per sample
  bool packed_le = true;  // little-endian, each sample exactly bits / 8 bytes; false for any other layout
  int channels = 2;
  int rate = 48000;
};

// One capture source as the listing finds it.
struct SoundSource {
  std::string name;         // what open() takes
  std::string description;  // for people
  std::string sysfs_path;   // its device in sysfs without the leading "/sys" ("/devices/..."), or empty
  std::string bus_path;     // its device's bus path ("pci-0000:00:14.0-usb-0:2:1.2"), or empty
  bool monitor = false;     // the sound an output plays, rather than an input
  // The container id of the physical device a capture endpoint belongs to (Windows: the endpoint's
  // PKEY_Device_ContainerId when it is a class id); all zero when not found, for monitors, and always
  // on Linux, where `sysfs_path` and `bus_path` say which device it is.
  std::array<std::uint8_t, 16> container_id{};
  SoundFormat format;
};

// One block of captured sound; its bytes stay valid until the next read.
struct SoundBlock {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::int64_t time_ns = 0;  // when its first sample was captured (monotonic clock)
};

class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  virtual const SoundFormat& format() const = 0;
  // Waits up to timeout_ms for the next block.
  virtual int read(SoundBlock& out, int timeout_ms) = 0;
  // Wakes a waiting read (which gives kSoundInterrupted) and every later one; any thread.
  virtual void interrupt() = 0;
};

class SoundCaptureSystem {
 public:
  virtual ~SoundCaptureSystem() = default;
  // The capture sources, in the server's order; empty when the server cannot be reached.
  virtual std::vector<SoundSource> capture_sources() = 0;
  // A record stream on the source named `name` in its own format; null when it cannot be opened.
  virtual std::unique_ptr<SoundCapture> open_capture(const std::string& name) = 0;
};

// The user's sound server.
SoundCaptureSystem& sound_capture_system();
// The sound server at `server` (a server address such as "unix:/path/native"). Windows has one
// sound service for the whole machine, which this gives whatever the address; its outputs' sound
// is captured as "<output id>.monitor".
std::unique_ptr<SoundCaptureSystem> sound_capture_system_at(const std::string& server);

}  // namespace kvos
