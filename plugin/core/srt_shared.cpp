/*
 * Holds the SRT state of the whole process in one block and gives the control path locked access
 * to it. The receivers, the passphrase and the track names each have their own mutex, while the
 * clock hint is read from separate atomics without one. Storing a passphrase updates the module's
 * copy first and the receivers' copies after it, and the two locks are not held together.
 */
#include "plugin/core/srt_shared.h"

#include <cstring>

#include "receiver/core/secrets.h"

namespace kvplugin {

SrtShared& srt_shared() {
  static SrtShared* s = new SrtShared;  // outlives unload with the module's other state
  return *s;
}

bool srt_ready() {
  SrtShared& s = srt_shared();
  std::lock_guard<std::mutex> lock(s.receivers_lock);
  for (const SrtPortReceiver* r : s.receivers)
    if (r->running() && (r->listener_open() || !r->sender_connected())) return true;
  return false;
}

std::string srt_passphrase_now() {
  SrtShared& s = srt_shared();
  std::shared_lock<std::shared_mutex> lock(s.passphrase_lock);
  return s.passphrase;
}

void srt_passphrase_store(std::string_view text) {
  SrtShared& s = srt_shared();
  // Keeps at most 47 characters, so the last byte of the wiped buffer stays zero and
  // srt_passphrase_now can read it as a C string.
  if (text.size() >= sizeof s.passphrase) text = text.substr(0, sizeof s.passphrase - 1);
  {
    std::unique_lock<std::shared_mutex> lock(s.passphrase_lock);
    kvcore::wipe_bytes(s.passphrase, sizeof s.passphrase);
    std::memcpy(s.passphrase, text.data(), text.size());
  }
  std::lock_guard<std::mutex> lock(s.receivers_lock);
  for (SrtPortReceiver* r : s.receivers) r->set_passphrase(text);
}

std::vector<std::string> srt_track_names() {
  SrtShared& s = srt_shared();
  std::lock_guard<std::mutex> lock(s.track_lock);
  std::vector<std::string> out;
  for (const auto& name : s.track_names) out.emplace_back(name);
  return out;
}

ClockHint srt_clock_hint() {
  const SrtShared& s = srt_shared();
  return {s.hint_off.load(), s.hint_rtt.load(), s.hint_fps.load(), s.hint_pts0.load(), s.hint_set_ns.load()};
}

}  // namespace kvplugin
