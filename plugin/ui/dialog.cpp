/*
 * Sends dialog calls to the backend that is set, or to a headless one, and tracks open dialogs so
 * that all can be closed together. Closing waits for the count, not the slots, so each add needs
 * exactly one remove.
 */
#include "plugin/ui/dialog.h"

#include "platform/clock.h"

namespace kvui {
namespace {

std::atomic<DialogBackend*> current{nullptr};

HeadlessBackend& headless() {
  // Never deleted, so references to it stay good during program exit.
  static HeadlessBackend* h = new HeadlessBackend;
  return *h;
}

}  // namespace

void HeadlessBackend::wait_step(std::uint32_t ms) { kvos::sleep_ms(ms); }

void set_dialog_backend(DialogBackend* backend) { current.store(backend); }

DialogBackend& dialog_backend() {
  DialogBackend* b = current.load();
  return b ? *b : headless();
}

void dialog_run(kv_dialog& dialog) {
  dialog.pressed = false;
  dialog_backend().run(dialog);
}

void message_box(const std::string& title, const std::string& text) { dialog_backend().message_box(title, text); }

OpenDialogs& open_dialogs() {
  static OpenDialogs* o = new OpenDialogs;  // dialog threads may outlive the module's unload
  return *o;
}

int open_dialog_add(std::uint64_t id) {
  OpenDialogs& o = open_dialogs();
  o.count.fetch_add(1);
  for (int i = 0; i < kOpenDialogSlots; ++i) {
    // Reset for each slot, because a failed exchange overwrites it with the id found there.
    std::uint64_t empty = 0;
    if (o.entries[i].compare_exchange_strong(empty, id)) return i;
  }
  return -1;
}

void open_dialog_remove(int slot, std::uint64_t id) {
  OpenDialogs& o = open_dialogs();
  if (slot >= 0 && slot < kOpenDialogSlots) {
    std::uint64_t expected = id;
    // Clears the slot only while it still holds this id; for slot -1 just the count drops.
    o.entries[slot].compare_exchange_strong(expected, 0);
  }
  o.count.fetch_sub(1);
}

bool close_open_dialogs(std::uint32_t timeout_ms) {
  OpenDialogs& o = open_dialogs();
  DialogBackend& backend = dialog_backend();
  for (auto& slot : o.entries)
    if (std::uint64_t id = slot.load()) backend.post_close(id);
  const std::uint64_t deadline = kvos::tick_ms() + timeout_ms;
  while (o.count.load() > 0) {
    if (kvos::tick_ms() >= deadline) return false;
    backend.wait_step(10);
  }
  return true;
}

}  // namespace kvui
