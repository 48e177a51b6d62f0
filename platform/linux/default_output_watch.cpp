// The default-output watch through libpulse: its own threaded main loop, a subscription to the
// server's change events, and a server-info query after each one that compares the default sink's
// name with the one seen before.
#include "platform/default_output_watch.h"

#include <pulse/pulseaudio.h>

#include <time.h>

#include <mutex>

namespace kvos {

// Shared by the caller's thread and the loop's thread: the mutex guards current and known, while
// the loop's own lock guards the context once the loop runs.
struct DefaultOutputWatch::Impl {
  std::function<void()> changed;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool running = false;
  mutable std::mutex lock;
  std::string current;
  // False until the first answer arrives, so that answer sets the starting name without reporting
  // a change.
  bool known = false;

  static void on_state(pa_context* c, void* u) {
    auto* self = static_cast<Impl*>(u);
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(c, &Impl::on_event, self);
      if (pa_operation* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
        pa_operation_unref(op);
      // Fetches the starting name; without it the first real change would be taken as the starting
      // point and go unreported.
      self->ask();
    }
    if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) pa_threaded_mainloop_signal(self->loop, 0);
  }
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* u) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) static_cast<Impl*>(u)->ask();
  }
  static void on_info(pa_context*, const pa_server_info* info, void* u) {
    auto* self = static_cast<Impl*>(u);
    // No info or no default sink reads as an empty name, so losing the default output also counts
    // as a change.
    const std::string name = info && info->default_sink_name ? info->default_sink_name : "";
    bool fire = false;
    {
      std::lock_guard<std::mutex> guard(self->lock);
      fire = self->known && name != self->current;
      self->current = name;
      self->known = true;
    }
    // Called after the guard is released, so the callback may call current(). It runs in the
    // loop's thread and must not call stop(), which waits for that thread to end.
    if (fire && self->changed) self->changed();
  }
  // In the loop's thread.
  void ask() {
    // Dropping our reference does not cancel the query; on_info still gets the answer.
    if (pa_operation* op = pa_context_get_server_info(context, &Impl::on_info, this)) pa_operation_unref(op);
  }
};

DefaultOutputWatch::DefaultOutputWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
}

DefaultOutputWatch::~DefaultOutputWatch() { stop(); }

bool DefaultOutputWatch::start() {
  Impl& m = *impl_;
  // A second start while running keeps the existing connection.
  if (m.running) return true;
  m.loop = pa_threaded_mainloop_new();
  if (!m.loop) return false;
  m.context = pa_context_new(pa_threaded_mainloop_get_api(m.loop), "Korvanel output watch");
  bool ok = m.context != nullptr;
  if (ok) {
    pa_context_set_state_callback(m.context, &Impl::on_state, &m);
    // A plug-in does not start a sound server of its own.
    ok = pa_context_connect(m.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
         pa_threaded_mainloop_start(m.loop) >= 0;
  }
  if (ok) {
    // Set before the outcome is known, so that stop() below also ends the thread when the
    // connection fails.
    m.running = true;
    pa_threaded_mainloop_lock(m.loop);
    // Waits for the connection's outcome, at most 5 s.
    for (int i = 0; i < 50; ++i) {
      const pa_context_state_t s = pa_context_get_state(m.context);
      if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) break;
      // The loop's thread needs this lock to run its callbacks and advance the state; sleeping
      // with it held would stall the connection.
      pa_threaded_mainloop_unlock(m.loop);
      struct timespec pause{0, 100'000'000};
      nanosleep(&pause, nullptr);
      pa_threaded_mainloop_lock(m.loop);
    }
    ok = pa_context_get_state(m.context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(m.loop);
  }
  if (!ok) stop();
  return ok;
}

void DefaultOutputWatch::stop() {
  Impl& m = *impl_;
  if (m.running) {
    pa_threaded_mainloop_lock(m.loop);
    // Disconnecting touches the context, so it needs the loop's lock. The lock must be released
    // before the loop is stopped, because the loop's thread may need it to finish.
    pa_context_disconnect(m.context);
    pa_threaded_mainloop_unlock(m.loop);
    pa_threaded_mainloop_stop(m.loop);
    m.running = false;
  }
  // Also cleans up after a start that failed halfway; the nulled pointers make a repeated stop
  // harmless.
  if (m.context) pa_context_unref(m.context);
  m.context = nullptr;
  if (m.loop) pa_threaded_mainloop_free(m.loop);
  m.loop = nullptr;
  std::lock_guard<std::mutex> guard(m.lock);
  // A later start() then takes its first answer as a new starting point instead of comparing it
  // with a stale name.
  m.known = false;
  m.current.clear();
}

std::string DefaultOutputWatch::current() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->current;
}

}  // namespace kvos
