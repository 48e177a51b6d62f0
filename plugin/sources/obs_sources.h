#pragma once
// The OBS input sources fed by the receiver on this PC: the Gaming PC picture with its game sound,
// its camera, its microphone and single app-sound tracks. Each source runs one reader thread.

namespace kvsources {

inline constexpr char kGameSourceId[] = "korvanel_dorezo";
inline constexpr char kCameraSourceId[] = "korvanel_dorezo_camera";
inline constexpr char kMicSourceId[] = "korvanel_dorezo_mic";
inline constexpr char kAppSourceId[] = "korvanel_dorezo_app";

// The reader threads: one per Gaming PC, camera or mic source, and one per app sound source.
inline constexpr char kReaderThreadName[] = "korvanel-dorezo";
inline constexpr char kAppThreadName[] = "korvanel-app";

// Registers the four source types with OBS (once per process; later calls do nothing).
void register_sources();

}  // namespace kvsources
