#pragma once
// A lock over something this machine has only one of (its session camera names, its camera broker),
// held by every test that uses it, whichever test program or copy of the test run it is in.
#include <memory>
#include <string>

namespace kvtest {

class MachineLock {
 public:
  // Blocks until no other holder of the same name remains on this machine.
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool held() const { return hold_ != nullptr; }

 private:
  struct Hold;  // the host's form of the hold
  std::unique_ptr<Hold> hold_;
};

// The session camera and its broker: a camera publisher finds a broker any test started, so a test
// that counts unpublished pictures or reads the camera's picture holds this as the broker tests do.
inline const char* const k_camera_lock = "camera-broker-tests";

}  // namespace kvtest
