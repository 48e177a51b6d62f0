#include "plugin/editor/editor_module.h"

#include <obs.h>

#include <cstring>

#include "plugin/core/request_handler.h"
#include "plugin/editor/checkpoint.h"
#include "plugin/editor/obs_host.h"

namespace kvedit_obs {
namespace {

struct HostRecord {
  HostRecord(kvplugin::Frontend& frontend, const kvos::Clock& clock, kvedit::EditorEnv env)
      : host(frontend, clock), core(host, std::move(env)) {
    host.attach(&core);
  }
  ObsHost host;
  kvedit::EditorCore core;
  // The record of an earlier load in this process, stopped and kept with its own: a task OBS
  // delivers late still finds its core closed, never freed memory.
  HostRecord* earlier = nullptr;
};

// This load's record; never freed (see `earlier`). Each load makes its own, since the frontend and
// clock a record holds are that load's and may be gone by the next.
HostRecord* the_host = nullptr;

void queue_ui(void (*fn)(void*), void* param) { obs_queue_task(OBS_TASK_UI, fn, param, false); }

void start(kvplugin::Module& m) {
  if (the_host && the_host->core.started() && !the_host->core.closing.load()) return;  // this load's own
  kvedit::EditorEnv env;
  env.clock = m.options.clock;
  env.queue_ui = queue_ui;
  env.hook_global_signals = hook_global_signals;
  env.rx_session = &m.rx_session_id;
  env.rx_generation = &m.rx_pc_generation;
  auto* record = new HostRecord(*m.frontend, m.options.clock ? *m.options.clock : kvos::system_clock(), std::move(env));
  record->earlier = the_host;
  the_host = record;
  if (kvplugin::RequestServices* s = kvplugin::request_services()) the_host->host.set_guard(s->guard.get());
  if (char* folder = m.handle ? obs_module_get_config_path(m.handle, kvedit::kCheckpointFolderName) : nullptr) {
    the_host->host.set_checkpoint_folder(folder);
    bfree(folder);
  }
  the_host->core.start();
}

void stop(kvplugin::Module&) {
  if (!the_host) return;
  the_host->host.set_guard(nullptr);  // the core's guard lets go of its outputs at unload
  the_host->core.stop();
  the_host->host.close_frame();
}

void event(kvplugin::Module&, int e) {
  if (the_host) the_host->core.frontend_event(e);
}

void poll(kvplugin::Module&) {
  if (the_host) the_host->core.poll();
}

bool wait_wake(kvplugin::Module&, std::uint32_t ms) {
  if (the_host) return the_host->core.wait_wake(ms);
  kvos::sleep_ms(ms);
  return false;
}

void request(kvplugin::Module& m, const kvplugin::RxRequestRecord& r) {
  if (!the_host) return;
  const kvedit::EditTicket ticket{r.session_id, r.request_id, r.pc_generation};
  char tag[sizeof r.argument + 1] = {};
  std::memcpy(tag, r.argument, sizeof r.argument);
  const kvplugin::RequestServices* s = kvplugin::request_services();
  the_host->core.request(&ticket, r.time_ns, tag, m.rx_session_id.load(), m.rx_pc_generation.load(),
                         s && s->setup_busy, m.obs_closing.load() != 0);
}

const kvplugin::EditorHooks kHooks{start, stop, event, poll, wait_wake, request};

}  // namespace

const kvplugin::EditorHooks& editor_hooks() { return kHooks; }

kvedit::EditorCore* editor_core() { return the_host ? &the_host->core : nullptr; }

}  // namespace kvedit_obs
