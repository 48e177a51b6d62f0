// Installing an offered update: the download into a private folder, its proofs, and the start.
#include "receiver/support/update_check.h"

namespace kvsupport {

void update_install(UpdateChecker& c) {
  update_status_set(c, "available", "launch_failed", "Installing updates isn't part of this Korvanel yet.");
}

void update_install_thread(UpdateChecker* c) {
  try {
    update_install(*c);
  } catch (...) {
    update_status_set(*c, "available", "launch_failed", "the installer didn't start");
  }
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->state != "installing") c->busy.store(false);
}

}  // namespace kvsupport
