#pragma once
// What the LIVE Studio sound feature knows of OBS and of the machine: its sound sources, the
// monitoring devices, the virtual camera, profiles and collections, the restore file and the two
// measurements of the sound check. The feature reaches OBS only through `kvls::Host`, so that its
// logic runs against a host of a test's own as well as against OBS.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvls {

// Kinds of sound source, as the feature tells them apart.
inline constexpr std::int32_t kKindOwn = 0;        // the system's own sound (Gaming PC, tracks)
inline constexpr std::int32_t kKindMic = 1;        // a microphone capture
inline constexpr std::int32_t kKindDesktop = 2;    // a capture of an output device's sound
inline constexpr std::int32_t kKindObsItself = 3;  // an application capture of OBS itself
inline constexpr std::int32_t kKindOther = 4;

// OBS's monitoring types.
inline constexpr std::int32_t kMonitorNone = 0;
inline constexpr std::int32_t kMonitorOnly = 1;
inline constexpr std::int32_t kMonitorAndOutput = 2;

struct Source {
  std::string uuid;
  std::string name;
  std::int32_t kind = kKindOther;
  std::int32_t monitoring = kMonitorNone;
  bool muted = false;
  bool active = false;
  std::string device_id;  // the device a desktop capture listens to; empty otherwise
};

// An output device as OBS's monitoring knows it; the id "default" is the machine's default output.
struct Device {
  std::string id;
  std::string name;
  bool operator==(const Device&) const = default;
};

enum class LogLevel { info, warning };

class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<Source> list_sources() = 0;
  virtual bool set_monitoring(const std::string& uuid, std::int32_t type) = 0;
  virtual Device monitoring_device() = 0;
  virtual bool set_monitoring_device(const Device& device) = 0;
  virtual std::vector<Device> monitoring_devices() = 0;
  virtual std::string default_render_endpoint() = 0;
  virtual bool vcam_active() = 0;
  virtual void vcam_set(bool on) = 0;
  virtual std::string picture_out() = 0;
  virtual std::int64_t now_ms() = 0;
  virtual std::string current_profile() = 0;
  virtual std::string current_collection() = 0;
  virtual std::vector<std::string> profiles() = 0;
  virtual std::vector<std::string> collections() = 0;
  virtual bool restore_read(std::string* text) = 0;
  virtual bool restore_write(const std::string& text) = 0;
  virtual void restore_delete() = 0;

  // The sound check's two measurements. Level meters on the sources with these uuids raise `peak`
  // (dB) to the loudest peak they see; the number attached is returned. Detach ends them all.
  virtual int meters_attach(const std::vector<std::string>& uuids, std::atomic<float>* peak) = 0;
  virtual void meters_detach() = 0;
  // On the check's own thread: records what the device plays for `ms` (or until `cancel`) and
  // gives the loudest sample (0..1); false when the device could not be captured.
  virtual bool peak_probe(const std::string& device_id, const std::atomic<bool>& cancel, int ms, float* peak) = 0;

  // OBS's log, and a task run later on OBS's UI thread (any thread may queue).
  virtual void log(LogLevel level, const std::string& text) = 0;
  virtual void queue_ui_task(std::function<void()> task) = 0;
};

}  // namespace kvls
