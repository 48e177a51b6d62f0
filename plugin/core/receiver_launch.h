#pragma once
// The receiver as the plug-in's companion process: started from the module's bin folder when OBS
// has finished loading (or adopted when one of the same name already runs), its output sent to a
// rotated log in the data folder, started again when it stops (within limits), stopped at OBS's
// exit, and tied to OBS so that it never outlives it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"

namespace kvplugin {

inline constexpr char kReceiverRunningPrefix[] = "Local\\KorvanelReceiverRunning-";
inline constexpr char kReceiverStopPrefix[] = "Local\\KorvanelReceiverStop-";
inline constexpr char kReceiverShowPrefix[] = "Local\\KorvanelReceiverShow-";
inline constexpr char kReceiverLogBase[] = "receiver";
inline constexpr int kReceiverLogsKept = 5;
inline constexpr std::uint64_t kRestartCheckNs = 2'000'000'000ull;
inline constexpr std::uint64_t kRestartWindowNs = 60'000'000'000ull;
inline constexpr std::uint32_t kRestartsPerWindow = 5;
inline constexpr std::int64_t kStopWaitMs = 5000;
inline constexpr std::int64_t kKillWaitMs = 2000;
// Tells the receiver that this plug-in started it, so that its restart is left to the plug-in.
inline constexpr char kFromObsOption[] = "--from-obs";

struct LaunchConfig {
  std::string receiver_path;  // the module's bin/kv_receiver; empty when the module has none
  std::string ffmpeg_dir;     // FFmpeg bundled beside OBS's program; empty: the system's libraries
  std::string data_dir;       // the data folder; empty: the receiver runs without a log
  std::string receiver_name;  // whose running lock tells that a receiver runs already
  std::vector<std::string> extra_args;  // after the fixed options (none in a real session)
  const kvos::Clock* clock = nullptr;   // the system clock when null
  // Called once per launcher, on the supervisor's thread, when the receiver could not be started or
  // stopped with an error: the last line it wrote (empty when it wrote none).
  std::function<void(const std::string& last_line)> on_failure;
};

class ReceiverLauncher {
 public:
  explicit ReceiverLauncher(LaunchConfig config);
  ~ReceiverLauncher();  // stops a receiver it started
  ReceiverLauncher(const ReceiverLauncher&) = delete;
  ReceiverLauncher& operator=(const ReceiverLauncher&) = delete;

  // A receiver of the configured name runs (its running lock is held), ours or another's.
  bool receiver_running() const;
  // Starts the receiver, or adopts the one that runs.
  void start();
  // The supervisor's restart check; does nothing before the next check time or once blocked.
  void check();
  // Stops the receiver this launcher started (a receiver adopted from elsewhere keeps running);
  // no restart follows.
  void stop();

  bool supervised() const { return supervised_; }
  // Our receiver's process id, 0 when we have none.
  int pid() const { return process_.valid() ? process_.id() : 0; }
  std::string log_path() const;

 private:
  const kvos::Clock& clock() const;
  void report_failure(const std::string& fallback);

  LaunchConfig config_;
  kvos::Process process_;
  bool supervised_ = false;
  bool stopped_ = false;
  bool failure_reported_ = false;
  std::uint64_t next_check_ns_ = 0;
  std::uint64_t window_start_ns_ = 0;
  std::uint32_t restarts_in_window_ = 0;
  std::uint64_t hold_off_end_ns_ = 0;
};

// Keeps the run before as base + ".prev.log" renamed to base + ".YYYYMMDD-HHMMSS.log" (its
// last-write time, local time), and at most `keep` such dated files (the oldest go first).
void rotate_logs(const std::string& folder, const std::string& base, int keep);

// The FFmpeg folder to hand the receiver: OBS's program folder where OBS keeps FFmpeg beside its
// program (the Windows layout), else empty, so that the receiver takes the system's libraries.
std::string ffmpeg_dir_beside(const std::string& program_folder);

// The last non-empty line of a log file (its last 16 KiB are read), without the line end.
std::string last_log_line(const std::string& path);

// The receiver's panel address from panel.port in the data folder ("http://127.0.0.1:<port>/live.html"),
// or empty (with the reason logged) when the panel does not run.
std::string receiver_panel_address(const std::string& data_dir);
// Asks the running receiver of that name to open its panel window (its Show event): the receiver
// opens it through its own owner-only launcher page, so the visit key is never on a command line.
// False when no receiver of that name runs.
bool show_receiver_panel(const std::string& receiver_name);
// The Tools item "Korvanel: Gaming PC panel (pairing, link)": the receiver's panel window, or a log
// line saying that the panel does not run.
void open_receiver_panel(const std::string& data_dir, const std::string& receiver_name);

// The data folder as the plug-in uses it (created when missing); empty when there is none.
std::string plugin_data_dir();

}  // namespace kvplugin
