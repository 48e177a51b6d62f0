#include "platform/signals.h"

#include <windows.h>

#include <string>

#include "platform/windows/children.h"
#include "platform/windows/security.h"

namespace kvos {

namespace {

std::atomic<std::atomic<bool>*> g_flag {nullptr};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  std::atomic<bool>* flag = g_flag.load();
  if (!flag) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      flag->store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns: the time it allows (5 s) goes to the
      // program's own orderly stop, which ends the process before that when it is done.
      flag->store(true);
      Sleep(4500);
      return TRUE;
    default:
      return FALSE;
  }
}

// Windows has no stop signal that reaches a process without a console (a program started from the
// desktop, by the plug-in or by a test runner): a process that routes its stop requests also
// listens on an event named after its id, which only its own user may set.
std::wstring stop_event_name(DWORD pid) { return L"Local\\korvanel.stop." + std::to_wstring(pid); }

DWORD WINAPI stop_event_watch(void* event) {
  for (;;) {
    if (WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) != WAIT_OBJECT_0) return 0;
    if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
  }
}

}  // namespace

bool route_stop_signals(std::atomic<bool>* flag) {
  g_flag.store(flag);
  static const bool event_ok = [] {
    win::Attributes sa(win::owner_only_sddl());
    HANDLE event = CreateEventW(sa.get(), FALSE, FALSE, stop_event_name(GetCurrentProcessId()).c_str());
    if (!event) return false;
    HANDLE t = CreateThread(nullptr, 64 * 1024, stop_event_watch, event, 0, nullptr);
    if (!t) return false;
    CloseHandle(t);
    return true;
  }();
  const bool console_ok = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  return event_ok && console_ok;
}

// The process's stop event when it routes its stops; else, for a child this seam started (each
// leads a process group of its own), Ctrl+Break to that group. For any other process a console
// event could reach a group it was never meant for, so none is sent.
bool ask_process_to_stop(int pid) {
  if (pid <= 0) return false;
  if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(static_cast<DWORD>(pid)).c_str())) {
    const bool set = SetEvent(event) != 0;
    CloseHandle(event);
    return set;
  }
  return win::is_spawned_child(pid) && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) != 0;
}

}  // namespace kvos
