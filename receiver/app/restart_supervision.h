#pragma once
// Restart supervision: a new live role or network address needs a fresh receiver process.
//
// `restart_receiver` grants a restart only when it is safe (no request to OBS in flight, OBS neither
// starting the stream nor live, recording, reconnecting or in a transition) and then lets the
// ordinary shutdown run. `restart_supervisor`, the last step of shutdown, starts the new process,
// or leaves that to the OBS plug-in when OBS runs and this is the receiver the plug-in supervises.
// A history of restarts limits them to 3 within five minutes; beyond that, or without a history,
// the new receiver holds this PC only, so that a bad network setting cannot restart it forever.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace kvrx {

bool restart_receiver(const std::string& who);
// The same grant, leaving the stop to `stop`, which is given the stop as an action to run when the
// caller is ready (a panel reply still to be sent); false when the restart is deferred.
bool restart_receiver(const std::string& who, const std::function<void(std::function<void()>)>& stop);

// The restart command line in its quoted form, split into arguments the way it was quoted.
std::vector<std::string> split_command_line(std::u16string_view line);

// The live-state block exists, is ours and was published less than 3 s ago.
bool obs_alive_now();
// Starts the successor receiver, its output going where this one's goes when that is a file.
bool spawn_receiver(const std::string& path, const std::vector<std::string>& args, kvos::ErrorCode* error);

struct RestartSupervision {
  std::string program_path;
  std::vector<std::string> restart_args;  // the restart command line; [0] is the program
  bool plugin_supervised = false;         // the plug-in started this receiver (--from-obs)
  std::function<void()> close_instance_lock;
  // Seams for tests: the clock for the history's times, the data folder, OBS's liveness and the
  // process start.
  const kvos::Clock* clock = &kvos::system_clock();
  std::string data_dir;                   // empty: the data folder
  std::function<bool()> obs_alive = obs_alive_now;
  std::function<bool(const std::string& path, const std::vector<std::string>& args, kvos::ErrorCode* error)> spawn =
      spawn_receiver;
};

// Does nothing unless a restart was granted.
void restart_supervisor(RestartSupervision& s);

}  // namespace kvrx
