#pragma once
// The streaming PC's role (beside OBS, or without OBS publishing the camera and playing the sound
// itself) with the sound device, the sound delay and the per-lane mix of the role without OBS: the
// file live-role.txt in the data folder, its reader, its validity rules, its durable save, and the
// panel request POST /api/role that changes it.
//
// live-role.txt is UTF-8 without a byte order mark, four CR LF lines in this order:
//   role=obs|standalone, endpoint=<device id>, offset_ms=<whole ms>, mix=<lane gains>
// e.g. "role=standalone\r\nendpoint=\r\noffset_ms=120\r\nmix=mic=0\r\n". The reader also takes LF
// line ends, any order and missing lines other than the role.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvcore {

struct LiveRole {
  bool standalone = false;  // false: "obs"; true: "standalone"
  std::u16string endpoint;  // sound output device id; empty for the default device
  double offset_ms = 0;     // -2000 to 2000; positive delays the sound, negative the picture
  std::u16string mix;       // "game=0.5,app0=1,mic=0"...; empty: every lane on at gain 1
};

// One lane of a parsed mix. Lanes: 0 game, 1 to 6 app0 to app5, 7 mic.
struct LaneGain {
  bool on = true;
  float gain = 1.0f;
};
inline constexpr int k_mix_lanes = 8;

inline constexpr std::size_t k_live_role_file_limit = 2048;  // files of this size or more are refused
inline constexpr std::size_t k_live_role_endpoint_max = 256;
inline constexpr std::size_t k_live_role_mix_max = 128;
inline constexpr double k_live_role_offset_max = 2000;

// Reads data_folder/live-role.txt. `ok` is true for a valid file or a missing one, false for a file
// that is present but unusable (a link, 2048 bytes or more, invalid UTF-8, a parse failure); both
// failing cases give the defaults.
LiveRole live_role_load(const std::string& data_folder, bool* ok = nullptr);
LiveRole live_role_parse(std::u16string_view text, bool* ok = nullptr);
// Parses a mix into the table, changing only the lanes it names; false on the first bad item (lanes
// set before it stay changed). One trailing ',' is accepted.
bool live_role_parse_mix(std::u16string_view mix, LaneGain lanes[k_mix_lanes]);
bool live_role_valid(const LiveRole& role);
std::u16string live_role_format(const LiveRole& role);
// Refuses an invalid record; otherwise a flushed whole-file replace through live-role.txt.tmp.
bool live_role_save(const std::string& data_folder, const LiveRole& role);

// What the role request needs of the receiver process.
struct LiveRoleProcess {
  std::string data_folder;                  // the receiver's data folder
  std::function<bool()> standalone_active;  // the current mode, read under the process's mutex
  // Starts a restart with the reason: true when it restarts now, false when it is deferred.
  std::function<bool(const char* reason)> restart_receiver;
};

// POST /api/role: the reply body. Error replies set `status` (400 or 500) and carry {"error":...};
// a success reply leaves `status` as the caller's request handling set it.
std::string live_role_set(std::string_view body, int& status, const LiveRoleProcess& process);

}  // namespace kvcore
