#pragma once
// The dongle engine's life in the plug-in: module load and unload, the one shared engine (made,
// found, refreshed), device notifications, the callbacks through which the engine hands picture,
// sound and state to the dongle sources, and the two host callbacks the plug-in core passes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "plugin/dongle/engine.h"

namespace kvdongle {

inline constexpr char kDongleSourceId[] = "korvanel_dongle";
inline constexpr char kDongleSourceName[] = "Korvanel Dongle";

using DongleIsLive = bool (*)();
using DongleAddToScene = bool (*)(char* buffer, std::size_t size);

// Starts the engine's machinery and registers the `korvanel_dongle` source; nothing more than
// taking this load's clock (null: the system's) when the type is registered already.
void dongle_module_load(const char* config_path, DongleIsLive is_live, DongleAddToScene add_to_scene,
                        const kvos::Clock* clock = nullptr);
// Tests only: the next load draws the sources itself (the drawing path) on OBS's OpenGL renderer,
// as it does where OBS draws with Direct3D 11.
void dongle_set_drawing_path_for_tests(bool on);
// Stops device notifications and the engine and joins every thread of the module.
void dongle_module_unload();
// True between load and unload (the control link refuses dongle commands otherwise).
bool dongle_module_loaded();
// The host's is-live callback given at load (null when none was given).
DongleIsLive dongle_module_is_live();

// The engine, made on first use; rescan refreshes the device list (at most every 3 s on the
// module's clock without a device notification in between).
std::shared_ptr<KvdEngine> dongle_get_engine(bool rescan);
std::shared_ptr<KvdEngine> dongle_make_engine();
// A device node arrived (true) or left (false).
void dongle_devices_changed(bool arrived);

// The host callbacks: OBS streams or records; the dongle source added to the current scene on
// OBS's UI thread, the scene's name into the buffer.
bool dongle_host_is_live();
bool dongle_host_add_to_scene(char* buffer, std::size_t size);
// Through the host's callback: the scene's name, "your scene" when it has none, empty on failure.
std::string dongle_add_to_scene();

// The engine's sinks (walk every live dongle source).
void dongle_sink_frame(std::int64_t time_ns, const std::uint8_t* bytes, std::uint64_t size);
void dongle_sink_sound(std::int64_t time_ns, const std::int16_t* samples, std::int32_t frames);
void dongle_sink_state(const std::string& state);
void dongle_sink_jpeg(std::int64_t frame_id, const std::uint8_t* bytes, std::uint64_t size);
void dongle_sink_frame_due(std::int64_t time_ns, std::int64_t frame_id);

// What the module chose at load, for the status reply.
struct DongleModuleInfo {
  bool mf_ready = false;
  bool gpu_path = false;
  bool nvdec = false;
  bool notifications = false;
  std::string decode_reason;
  std::string config_path;
};
DongleModuleInfo dongle_module_info();

}  // namespace kvdongle
