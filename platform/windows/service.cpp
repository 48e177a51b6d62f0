// Service support on Windows: the Service Control Manager's dispatcher and status reports, stop
// controls and console events as the service's signals, and accounts by their relative id.
#include "platform/service.h"

#include <windows.h>
#include <sddl.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/security.h"
#include "platform/windows/wide.h"

namespace kvos {

namespace {

// What the dispatcher thread and the service's own thread share; never destroyed, since the
// dispatcher may still run while the process exits.
struct ServiceState {
  std::mutex lock;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status {};
  HANDLE connected = nullptr;  // set once the manager called the service's main, or the dispatcher failed
  HANDLE finished = nullptr;   // set when the service reported STOPPED: its main may return
  bool is_service = false;
  // The signals of ServiceSignals (stop controls, console events), in the order they came.
  std::deque<int> pending;
  HANDLE pending_event = nullptr;
  bool taking_signals = false;
};

ServiceState& state() {
  static ServiceState* s = [] {
    auto* st = new ServiceState;
    st->connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    st->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    st->pending_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    st->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st->status.dwCurrentState = SERVICE_START_PENDING;
    return st;
  }();
  return *s;
}

void queue_signal(int signal) {
  ServiceState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.taking_signals) return;
  s.pending.push_back(signal);
  SetEvent(s.pending_event);
}

void report_locked(ServiceState& s, DWORD current, DWORD exit_code) {
  s.status.dwCurrentState = current;
  s.status.dwControlsAccepted = current == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.status.dwWin32ExitCode = exit_code;
  s.status.dwServiceSpecificExitCode = 0;
  const bool pending = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? 1 : 0;
  s.status.dwWaitHint = pending ? 2000 : 0;
  if (s.status_handle) SetServiceStatus(s.status_handle, &s.status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  // Stop is the one control a service here takes; interrogate too is refused, since the manager
  // keeps the last status reported and needs no fresh one.
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  {
    ServiceState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    report_locked(s, SERVICE_STOP_PENDING, NO_ERROR);
  }
  queue_signal(SIGTERM);
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  ServiceState& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    s.status_handle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", control_handler, nullptr);
    s.is_service = s.status_handle != nullptr;
    if (s.is_service) report_locked(s, SERVICE_START_PENDING, NO_ERROR);
  }
  SetEvent(s.connected);
  if (!s.is_service) return;
  // The dispatcher ends the process's service when this returns: only after STOPPED.
  WaitForSingleObject(s.finished, INFINITE);
}

// Reports STOPPED when the program ends without having said so, so the manager does not take a
// normal end for a crash.
void report_stopped_at_exit() {
  ServiceState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.is_service || s.status.dwCurrentState == SERVICE_STOPPED) return;
  report_locked(s, SERVICE_STOPPED, NO_ERROR);
  SetEvent(s.finished);
}

BOOL WINAPI console_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: queue_signal(SIGINT); return TRUE;
    case CTRL_BREAK_EVENT: queue_signal(SIGBREAK); return TRUE;
    // The console closing, sign-out and shut-down leave no time to be held back: a stop request.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: queue_signal(SIGTERM); return TRUE;
    default: return FALSE;
  }
}

// The value after `key` in the message's lines, or empty.
std::string_view field(std::string_view message, std::string_view key) {
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = message.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    at = end + 1;
  }
  return {};
}

}  // namespace

bool started_by_service_manager() {
  static const bool started = [] {
    ServiceState& s = state();
    try {
      // The dispatcher keeps its thread for the life of the service; it fails at once in a program
      // started from a console or by anything but the manager.
      std::thread([] {
        static wchar_t name[] = L"";
        SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) SetEvent(state().connected);
      }).detach();
    } catch (...) {
      return false;
    }
    WaitForSingleObject(s.connected, 30000);
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.is_service) std::atexit(report_stopped_at_exit);
    return s.is_service;
  }();
  return started;
}

bool notify_service_manager(std::string_view message) {
  ServiceState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.is_service) return false;
  const std::string_view status = field(message, "STATUS=");
  DWORD current = s.status.dwCurrentState;
  DWORD code = NO_ERROR;
  if (field(message, "READY=").substr(0, 1) == "1" || status == "RUNNING") current = SERVICE_RUNNING;
  if (field(message, "STOPPING=").substr(0, 1) == "1" || status == "STOP_PENDING") current = SERVICE_STOP_PENDING;
  if (status == "START_PENDING") current = SERVICE_START_PENDING;
  if (status.substr(0, 7) == "STOPPED") {
    current = SERVICE_STOPPED;
    code = static_cast<DWORD>(std::strtoul(std::string(status.substr(7)).c_str(), nullptr, 10));
  }
  report_locked(s, current, code);
  if (current == SERVICE_STOPPED) SetEvent(s.finished);
  return true;
}

ServiceSignals::ServiceSignals() {
  ServiceState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.taking_signals) return;  // one taker per process, as one signal queue serves it
  if (!SetConsoleCtrlHandler(console_handler, TRUE)) return;
  s.taking_signals = true;
  fd_ = 0;
}

ServiceSignals::~ServiceSignals() {
  if (fd_ < 0) return;
  SetConsoleCtrlHandler(console_handler, FALSE);
  ServiceState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.taking_signals = false;
  s.pending.clear();
}

int ServiceSignals::wait(int timeout_ms) {
  if (fd_ < 0) return 0;
  ServiceState& s = state();
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(s.lock);
      if (!s.pending.empty()) {
        const int signal = s.pending.front();
        s.pending.pop_front();
        return signal;
      }
    }
    if (WaitForSingleObject(s.pending_event, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
      return 0;
  }
}

bool ServiceSignals::is_stop(int signal) { return signal == SIGTERM; }

std::string ServiceSignals::name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGBREAK: return "SIGBREAK";
    default: return "signal " + std::to_string(signal);
  }
}

std::uint32_t current_uid() { return win::process_uid(); }

// The Frame Server runs camera sources as LocalService, whose account number is its SID's last part.
std::optional<std::uint32_t> camera_frame_server_account() { return 19u; }

std::optional<std::uint32_t> account_uid(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::wstring wide = win::widen(std::string(name));
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use {};
  LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return std::nullopt;
  std::vector<unsigned char> sid(sid_size);
  std::wstring domain(domain_size, L'\0');
  if (!LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use))
    return std::nullopt;
  std::uint32_t uid = 0;
  if (!win::uid_of_sid(sid.data(), &uid)) return std::nullopt;
  return uid;
}

bool ordinary_account(std::uint32_t uid) {
  // Windows numbers the accounts people sign in with from 1000 on; below are the built-in ones.
  if (uid < 1000) return false;
  const std::wstring text = win::sid_for_uid(uid);
  PSID sid = nullptr;
  if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) return false;
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use {};
  const bool known = LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) && use == SidTypeUser;
  LocalFree(sid);
  return known;
}

std::optional<std::uint32_t> service_user_argument(std::string_view arg) {
  if (arg.size() < 9 || (arg.substr(0, 9) != "S-1-5-21-" && arg.substr(0, 9) != "S-1-12-1-")) return std::nullopt;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(win::widen(std::string(arg)).c_str(), &sid)) return std::nullopt;
  std::uint32_t uid = 0;
  wchar_t* text = nullptr;
  const bool named = win::uid_of_sid(sid, &uid) && ConvertSidToStringSidW(sid, &text);
  // Only the system's own print of the SID is kept: the text given may spell it otherwise.
  const std::wstring canonical = named ? std::wstring(text) : std::wstring();
  if (text) LocalFree(text);
  LocalFree(sid);
  if (!named || uid < 1000) return std::nullopt;
  const std::wstring before = win::sid_for_uid(uid);
  win::remember_account(canonical, uid);
  if (!ordinary_account(uid)) {
    win::remember_account(before, uid);
    return std::nullopt;
  }
  return uid;
}

const char* service_user_argument_words() {
  return "the SID of the signed-in user the camera serves (for example: S-1-5-21-...-1001, as \"whoami /user\" "
         "shows it)";
}

}  // namespace kvos
