#include "platform/signals.h"

#include <windows.h>

#include "platform/windows/children.h"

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

}  // namespace

bool route_stop_signals(std::atomic<bool>* flag) {
  g_flag.store(flag);
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

// A console program's polite stop is Ctrl+Break to its process group. Only the children this seam
// started lead groups known to be their own; for any other process the event could reach a group
// it was never meant for, so it is not sent.
bool ask_process_to_stop(int pid) {
  return pid > 0 && win::is_spawned_child(pid) && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) != 0;
}

}  // namespace kvos
