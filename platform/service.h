#pragma once
// What a system service needs from the OS: the service manager's status channel, its stop request,
// and the accounts it serves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvos {

// Whether the process was started by a service manager that listens for status messages.
bool started_by_service_manager();
// Sends one status message ("READY=1\nSTATUS=..." lines) to the service manager; false when none
// listens or it could not be sent.
bool notify_service_manager(std::string_view message);

// Stop requests to a service: from a call on, the termination signal is the stop request and every
// other usual signal is held back and reported here instead of acting.
class ServiceSignals {
 public:
  ServiceSignals();
  ~ServiceSignals();
  ServiceSignals(const ServiceSignals&) = delete;
  ServiceSignals& operator=(const ServiceSignals&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Waits up to timeout_ms for a signal; its number, or 0 when none came.
  int wait(int timeout_ms);
  static bool is_stop(int signal);
  static std::string name(int signal);

 private:
  int fd_ = -1;
};

// The account running this process (its effective user).
std::uint32_t current_uid();
// The uid of a named account, when the password database knows it.
std::optional<std::uint32_t> account_uid(std::string_view name);
// The account under which the system's frame server runs the session camera, the one reader of
// the camera ring besides the user: LocalService on Windows, the "korvanel-cam" account here,
// when it exists.
std::optional<std::uint32_t> camera_frame_server_account();
// Whether `uid` is an ordinary sign-in account: in the system's range for such accounts
// (UID_MIN..UID_MAX of /etc/login.defs, 1000..60000 when unset) and known to the password database.
bool ordinary_account(std::uint32_t uid);
// The account a service's one argument names, written as this system names a signed-in user: on
// Windows its SID, beginning "S-1-5-21-" (a local or domain account) or "S-1-12-1-" (a work or
// school account), case-sensitive; elsewhere its decimal uid without sign or leading zero. Its
// account number when the text is exactly that and names an ordinary sign-in account, and from then
// on the process names that account by the SID given.
std::optional<std::uint32_t> service_user_argument(std::string_view arg);
// That argument's form in words, for a usage line ("the SID of ...", "the uid of ...").
const char* service_user_argument_words();

}  // namespace kvos
