#pragma once
// The update the gaming PC offers: which versions and offers are acceptable, and the state the
// panel follows through the health line.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/checked_file.h"
#include "platform/process.h"

namespace kvplugin {

inline constexpr std::int64_t kUpdateMaxBytes = 67'108'864;
inline constexpr std::size_t kUpdateVersionMax = 23;
inline constexpr std::size_t kUpdateReasonMax = 159;
inline constexpr char kUpdateNotValid[] = "That update is not valid.";
inline constexpr char kUpdateNotNewer[] = "The streaming PC already has this version or a newer one.";
inline constexpr char kUpdateLive[] = "OBS on the streaming PC is live or recording. Update after the stream.";
inline constexpr char kUpdateWaiting[] = "An update is already waiting for a click on the streaming PC.";
inline constexpr char kUpdateNoPlace[] = "No place to save the update.";

// -1, 0 or 1. A text that is not exactly three non-negative integers joined by dots counts as 0.0.0.
int version_compare(std::string_view a, std::string_view b);

// The parts of an "update.offer" line.
struct UpdateOffer {
  std::string version;
  std::string sha256;  // 64 hex digits
  std::int64_t length = 0;
};
// Why the offer in `line` is refused (one of the texts above), or empty with `offer` filled.
std::string update_offer_refusal(std::string_view line, std::string_view this_version, bool live_or_recording,
                                 bool has_data_dir, UpdateOffer* offer);

inline constexpr char kInstallerNotStarted[] = "The installer could not start.";
inline constexpr char kInstallerSwitches[] =
    "/SILENT /SUPPRESSMSGBOXES /NORESTART /ROLE=streaming /AUTOSTART=%d /WAITOBS=1 /RESTARTOBS=1";

// The program that this system hands a checked installer to (the build's configuration; empty:
// none, so no installer starts here).
std::string installer_runner();
// Hands the checked file, by its open descriptor, to `runner` with the installer's switches
// (each its own argument); empty on success, else the reason for the update state.
std::string installer_start(const kvos::CheckedFile& file, const std::string& runner, bool autostart,
                            kvos::Process* started);

// The state the panel reads: "" at start, "offered", "declined", "accepted" or "failed".
struct UpdateState {
  std::mutex mutex;
  std::string state, version, reason;
};
UpdateState& update_state();
// ",\"update\":{\"state\":...,\"ver\":...,\"why\":...}" under the state's mutex.
std::string update_state_json();

}  // namespace kvplugin
