#include "platform/signals.h"

#include <signal.h>
#include <sys/types.h>

namespace kvos {
namespace {
std::atomic<std::atomic<bool>*> g_flag{nullptr};

extern "C" void on_stop_signal(int) {
  if (std::atomic<bool>* flag = g_flag.load()) flag->store(true);
}
}  // namespace

bool route_stop_signals(std::atomic<bool>* flag) {
  static_assert(std::atomic<bool>::is_always_lock_free, "stores from a signal handler");
  g_flag.store(flag);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  bool ok = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ok = sigaction(sig, &action, nullptr) == 0 && ok;
  return ok;
}

bool ask_process_to_stop(int pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

}  // namespace kvos
