#pragma once
// Shared by the setup import's tests.
#include <functional>
#include <stdexcept>
#include <string>

namespace kvobsimport::test {

// The runtime error's text (file-system errors included), or "ok" when the call returned.
inline std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "ok";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

}  // namespace kvobsimport::test
