#pragma once
// The end-to-end drivers' output: one line per step, flushed at once so that the script's log
// shows how far a run came.
#include <cstdio>
#include <string>

namespace kvtest {

inline void say(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
}

// Prints "FAIL: why"; false, so a step can return it.
inline bool fail(const std::string& why) {
  say("FAIL: " + why);
  return false;
}

}  // namespace kvtest
