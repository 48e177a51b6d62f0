#pragma once
// One libpulse connection with its own loop thread, shared by the sound capture and the playback
// output. Every call on the context or its streams happens with the loop locked.
#include <pulse/pulseaudio.h>

#include <string>

namespace kvos::pulse {

// How long connecting, listing and opening may take before the server counts as not answering.
inline constexpr pa_usec_t kAnswerUsec = 5 * PA_USEC_PER_SEC;

// One connection to the server with its own loop thread. Every call on the context or its
// streams happens with the loop locked.
class Connection {
 public:
  explicit Connection(const std::string& server, const char* client_name = "Korvanel dongle sound") {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
    if (!context_) return;
    pa_context_set_state_callback(context_, &Connection::context_state, this);
    // A plug-in does not start a sound server of its own.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return;
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    running_ = true;
    lock();
    ready_ = wait_until([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    unlock();
  }
  ~Connection() {
    if (running_) {
      lock();
      pa_context_disconnect(context_);
      unlock();
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the loop locked: waits until `done` holds, the connection failed, or the answer time ran
  // out; gives `done`'s last value.
  template <typename Pred>
  bool wait_until(Pred done) {
    bool timed_out = false;
    struct Timer {
      Connection* self;
      bool* flag;
    } timer{this, &timed_out};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_timeval_add(pa_gettimeofday(&when), kAnswerUsec);
    pa_time_event* ev = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
          auto* t = static_cast<Timer*>(u);
          *t->flag = true;
          t->self->signal();
        },
        &timer);
    bool ok = done();
    while (!ok && !timed_out && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_threaded_mainloop_wait(loop_);
      ok = done();
    }
    api->time_free(ev);
    return ok;
  }

  // With the loop locked: runs an operation to its end (or until the answer time ran out).
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  static void context_state(pa_context*, void* u) { static_cast<Connection*>(u)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  bool ready_ = false;
};

}  // namespace kvos::pulse
