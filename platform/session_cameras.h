#pragma once
// The session camera list: cameras a program offers to the applications of this user for as long as
// it runs (where the system has its own virtual camera service, that service's list). Each camera
// is a record in an owner-only per-user folder (friendly name, source id, lifetime) together with a
// lock its creator holds: a camera whose creator has ended is not listed, whatever its record says.
// Programs started with different KORVANEL_SESSION values have lists of their own. Where the system's
// service makes the camera, a system without that service answers creating one with module_not_found
// (its library is missing) or proc_not_found (the library lacks the entry point).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/named_objects.h"

namespace kvos {

struct SessionCameraRecord {
  std::string friendly_name;
  std::string source_id;
  std::string lifetime;  // "session"
  std::string access;    // "current_user"
};

class SessionCamera {
 public:
  SessionCamera() = default;
  ~SessionCamera();
  SessionCamera(SessionCamera&&) noexcept;
  SessionCamera& operator=(SessionCamera&&) noexcept;
  SessionCamera(const SessionCamera&) = delete;
  SessionCamera& operator=(const SessionCamera&) = delete;

  // Makes a camera, held by this process, not listed yet. `error`: the system's error number, or the
  // service's own failure value (top bit set) where it gives one that is no error number.
  static SessionCamera create(const SessionCameraRecord& record, ErrorCode* error = nullptr);
  // Lists it: its record is written whole into the list.
  bool start(ErrorCode* error = nullptr);
  // Takes it off the list; the camera is still held.
  bool remove(ErrorCode* error = nullptr);
  // Takes it off the list and lets it go.
  void shutdown();

  bool valid() const { return lock_.held(); }
  bool listed() const { return listed_; }

 private:
  NamedLock lock_;
  std::string id_;
  SessionCameraRecord record_;
  bool listed_ = false;
  struct SystemCamera;  // the system service's camera, where the system has one
  SystemCamera* system_ = nullptr;
};

// The listed cameras whose creators still run (records of ended creators are cleared away).
std::vector<SessionCameraRecord> list_session_cameras();

}  // namespace kvos
