// What a session camera's holder does alike on every host: a moved camera goes with its lock, its
// record and the system's own camera object; the one it replaces is shut down first.
#include "platform/session_cameras.h"

#include <utility>

namespace kvos {

SessionCamera::~SessionCamera() { shutdown(); }
SessionCamera::SessionCamera(SessionCamera&& o) noexcept { *this = std::move(o); }
SessionCamera& SessionCamera::operator=(SessionCamera&& o) noexcept {
  if (this != &o) {
    shutdown();
    lock_ = std::move(o.lock_);
    id_ = std::move(o.id_);
    record_ = std::move(o.record_);
    listed_ = o.listed_;
    o.listed_ = false;
    std::swap(system_, o.system_);
  }
  return *this;
}

}  // namespace kvos
