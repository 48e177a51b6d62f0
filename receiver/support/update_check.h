#pragma once
// Self-updating: the process-wide record the panel shows, the high-water marks of every feed this
// PC accepted (kept in update-check-live.json across restarts, so an older or re-signed feed is
// never taken after a newer one), one update check, and the panel's three update routes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/support/update_feed.h"

namespace kvos {
class CheckedFile;
class File;
}
namespace kvcore {
class CngHash;
}

namespace kvsupport {

struct UpdateChecker;

// What an installer must carry and what starts it: the publisher's organisation, the pinned root
// thumbprint and the trusted roots (the KORVANEL_UPDATE_PUBLISHER, KORVANEL_UPDATE_ROOT_SHA1 and
// KORVANEL_UPDATE_TRUST_STORE settings), and the program a checked installer is handed to
// (KORVANEL_INSTALLER_RUNNER). All empty when not set: no installer passes or starts.
struct InstallWorld {
  std::string organisation, root_sha1, trust_store, runner;
  int own_pid = 0;
  // Called with the installer's path once it is downloaded and closed (tests change it here).
  std::function<void(const std::string& path)> downloaded;
};
InstallWorld install_world();

// One HTTPS GET: the body into `body` and/or `file` (either may be null), at most `limit` bytes,
// fed to `hash` and counted into `progress` when given. False with `error` set when the whole body
// did not arrive.
using HttpGet = std::function<bool(const std::string& url, std::string* body, kvos::File* file, std::int64_t limit,
                                   kvcore::CngHash* hash, std::atomic<std::int64_t>* progress, std::string& error,
                                   int timeout_ms)>;
bool http_get(const std::string& url, std::string* body, kvos::File* file, std::int64_t limit, kvcore::CngHash* hash,
              std::atomic<std::int64_t>* progress, std::string& error, int timeout_ms);

// Why now is not a moment to update, or null.
using SafetyHook = std::function<const char*()>;

struct UpdateChecker {
  std::string data_dir;
  SafetyHook safety = [] { return static_cast<const char*>(nullptr); };
  // The world the checker sees; the real clock, random numbers, network and feed trust by default.
  std::function<std::int64_t()> now;
  std::function<int()> random;
  HttpGet get = http_get;
  std::function<FeedTrust()> trust = [] { return feed_trust(); };
  std::function<InstallWorld()> install = [] { return install_world(); };
  // Starts a detached worker thread; throws std::system_error when it cannot.
  std::function<void(void (*)(UpdateChecker*), UpdateChecker*)> spawn;

  std::mutex mutex;  // everything below but busy and downloaded
  std::string state = "idle", reason = "none";
  std::string latest_version, notes, message;
  SignedFeed stored;
  std::int64_t seen_seq = 0, last_attempt = 0, last_checked = 0, last_verified = 0, next_check = 0, fails = 0;
  std::string seen_version, seen_digest, feed_text;
  std::atomic<bool> busy{false};
  bool state_unreadable = false;
  std::atomic<std::int64_t> downloaded{0};
  std::int64_t download_total = 0;

  UpdateChecker();
};

// The process-wide checker.
UpdateChecker& update_checker();
// Called once by the receiver's start-up before the panel serves: the data folder, the safety
// hook, then the state file.
void update_checker_setup(UpdateChecker& c, const std::string& data_dir, SafetyHook safety);

inline constexpr char k_state_file[] = "update-check-live.json";
std::string update_state_path(const UpdateChecker& c);
// Both with the mutex held.
void update_state_load(UpdateChecker& c);
bool update_state_save(UpdateChecker& c);
// The marks, schedule and stored feed from the state file's text (mutex held).
void update_state_scan(UpdateChecker& c, std::string_view text);
// Sets state, reason and message under the mutex.
void update_status_set(UpdateChecker& c, std::string_view state, std::string_view reason, std::string_view message);

// One check; true when a newer version is available and recorded.
bool update_check(UpdateChecker& c);
void update_check_thread(UpdateChecker* c);

// The panel's update object; takes the mutex.
std::string update_state_json(UpdateChecker& c);
std::string time_or_null(std::int64_t t);
// The three update routes; false for any other path. Workers start through the checker's `spawn`;
// one that cannot start answers 500 and leaves busy and the state as they were.
bool api_update(UpdateChecker& c, std::string_view method, std::string_view path, std::string_view body, int& status,
                std::string& reply);

// One install (download, verification, start), on a worker thread with busy set.
void update_install(UpdateChecker& c);
void update_install_thread(UpdateChecker* c);

inline constexpr char k_installer_name[] = "Korvanel-ZezoZU-Setup.exe";
// The installer's signature: a valid chain to a trusted root, the pinned organisation and root, a
// time stamp. Revocation is not checked. False with `error` set.
bool publisher_check(const kvos::CheckedFile& file, const InstallWorld& world, std::string& error);
// The version resource: ProductName "Korvanel", FileDescription "Korvanel Live PC update" and the
// file version `version`. False with `error` set.
bool installer_version_check(const kvos::CheckedFile& file, const std::string& version, std::string& error);

// The two installed copies of the receiver program.
enum class InstalledCopy { plugin, program };
std::string installed_copy_path(InstalledCopy which);
bool is_plugin_copy(std::string_view program_path);
bool is_program_copy(std::string_view program_path);

}  // namespace kvsupport
