#pragma once
// The update the gaming PC offers: which versions and offers are acceptable, and the state the
// panel follows through the health line.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/checked_file.h"
#include "platform/process.h"
#include "receiver/core/authenticode.h"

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
inline constexpr char kInstallerNoPermission[] = "Windows permission was not given.";
inline constexpr char kInstallerSwitches[] =
    "/SILENT /SUPPRESSMSGBOXES /NORESTART /ROLE=streaming /AUTOSTART=%d /WAITOBS=1 /RESTARTOBS=1";

// The program that this system hands a checked installer to (the build's configuration; empty:
// none, so no installer starts here).
std::string installer_runner();

// What an installer must carry before it runs, and what runs it: the build's configuration (the
// publisher's organisation, the SHA-1 thumbprint of its root, the trusted roots, the runner).
struct UpdateConfig {
  kvcore::AuthenticodePins pins;
  std::string runner;
};
UpdateConfig update_config();
// Whether this build can install an update at all: a pinned root for the signature and a runner,
// or a system that runs the installer itself.
// A build without them never takes an offer, so nobody is asked for an update that must fail.
bool update_installs(const UpdateConfig& config);
inline constexpr char kUpdateNotHere[] =
    "This streaming PC's Korvanel doesn't install updates from the gaming PC: it updates with its package or its "
    "build.";
// Hands the checked file, by its open descriptor, to `runner` with the installer's switches
// (each its own argument), or with no runner, where the system runs it, opens it through the
// shell with those switches (`started` stays empty then); empty on success, else the reason for
// the update state.
std::string installer_start(const kvos::CheckedFile& file, const std::string& runner, bool autostart,
                            kvos::Process* started);

inline constexpr std::size_t kUpdatePiece = 65536;
inline constexpr std::uint32_t kUpdateSilenceMs = 15000;
inline constexpr char kUpdateIncomplete[] = "The update didn't arrive complete. Try again.";

// Receives exactly `length` bytes through `recv` (asked for at most 64 KiB at a time; 0 or less
// ends it: silence past the limit, or the peer closed) into a new file at `path`, hashing them as
// they come. True when all arrived and their SHA-256 is `sha256_hex` (either case); otherwise the
// file is deleted.
bool update_download(const std::function<std::int64_t(void* data, std::size_t n)>& recv, std::int64_t length,
                     const std::string& path, std::string_view sha256_hex);
// "<data folder>/update/Korvanel-Setup-<version>.exe"
std::string update_file_path(const std::string& data_dir, const std::string& version);

inline constexpr char kUpdateTitle[] = "Update Korvanel on this PC?";
inline constexpr char kUpdateBody[] =
    "Your gaming PC sent Korvanel %s (this PC has %s), so both PCs match.\n\nOBS closes for about a minute and opens "
    "again by itself. Windows asks for permission first.";
inline constexpr char kUpdateLater[] = "Not now, on the streaming PC.";
inline constexpr char kUpdateWentLive[] = "The streaming PC went live. Update after the stream.";
inline constexpr char kUpdateGone[] = "The update file is gone.";
inline constexpr char kUpdateChanged[] = "The update file changed after it arrived, so it wasn't run.";
inline constexpr char kUpdateUnsigned[] = "The update isn't signed by Korvanel, so it wasn't run.";
inline constexpr char kUpdateNotNewerFile[] =
    "That update isn't newer than this PC's Korvanel (checked on the file itself), so it wasn't run.";

// The second check, on the open file that will run: its SHA-256 again, its signature by the pinned
// publisher, and the product version in its version resource newer than `this_version`. Empty
// when it may run, else the reason for the update state.
std::string update_file_verify(const kvos::CheckedFile& file, std::string_view sha256_hex,
                               const kvcore::AuthenticodePins& pins, std::string_view this_version);

// What the user did with the update dialog: nobody there to ask (no window), closed it, or
// pressed "Update now".
enum class UpdateAnswer { nobody, later, now };
struct UpdateHandOver {
  std::string path, version, sha256;
};
// The dialog's body for this offer.
std::string update_body(const std::string& version, const std::string& this_version);
// Carries out the answer: the state, the log line, and on "Update now" the second check (live or
// recording, then `update_file_verify`) and the start through the configured runner.
// `live_or_recording` is asked only after "Update now".
void update_after_answer(const UpdateHandOver& offer, UpdateAnswer answer,
                         const std::function<bool()>& live_or_recording, const UpdateConfig& config);

// The state the panel reads: "" at start, "offered", "declined", "accepted" or "failed".
struct UpdateState {
  std::mutex mutex;
  std::string state, version, reason;
};
UpdateState& update_state();
// ",\"update\":{\"state\":...,\"ver\":...,\"why\":...}" under the state's mutex.
std::string update_state_json();

}  // namespace kvplugin
