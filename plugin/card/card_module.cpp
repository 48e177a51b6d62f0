#include "plugin/card/card_module.h"

#include <callback/proc.h>
#include <obs.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "plugin/card/card_check.h"
#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/card_watchdog.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/game_sound.h"
#include "plugin/card/lip_sync.h"
#include "plugin/card/local_ops.h"
#include "plugin/card/self_sync.h"
#include "plugin/core/live_state.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/request_handler.h"

namespace kvcard {
namespace {

CardWatchdog& watchdog() {
  static CardWatchdog w;
  return w;
}

// OBS's on-air state as the request handler's guard sees it (OBS's UI thread).
kvplugin::OnAirSnapshot on_air_now() {
  kvplugin::RequestServices* services = kvplugin::request_services();
  return services && services->guard ? services->guard->snapshot() : kvplugin::OnAirSnapshot{};
}

// With KORVANEL_TEST_SEAMS=1 at load, tests of the loaded plug-in can put a Check sync result in
// place for Apply ("korvanel_card_test_result" in OBS's procedures); never registered otherwise.
void test_seams_register() {
  const char* on = std::getenv("KORVANEL_TEST_SEAMS");
  static bool registered = false;
  if (!on || std::strcmp(on, "1") != 0 || registered) return;
  registered = true;
  proc_handler_add(
      obs_get_proc_handler(),
      "void korvanel_card_test_result(in int kind, in int picture_ms, in int sound_ms, in int short_ms, "
      "in int sound_delay_ms, in float raw_ms, out int ticket)",
      [](void*, calldata_t* cd) {
        kvplugin::from_obs("korvanel_card_test_result", [&] {
          CardCheckResult r;
          r.verdict = 2;
          r.plan_kind = static_cast<int>(calldata_int(cd, "kind"));
          r.plan_picture_ms = static_cast<int>(calldata_int(cd, "picture_ms"));
          r.plan_sound_ms = static_cast<int>(calldata_int(cd, "sound_ms"));
          r.plan_short_ms = static_cast<int>(calldata_int(cd, "short_ms"));
          r.sound_delay_ms = static_cast<std::int32_t>(calldata_int(cd, "sound_delay_ms"));
          r.raw_ms = calldata_float(cd, "raw_ms");
          calldata_set_int(cd, "ticket", card_mode().check_result_store(r));
        });
      },
      nullptr);
}

// The chosen card as the live state's program scan looks for it (OBS's UI thread, where the
// live state is published too).
void selection_publish() {
  kvplugin::Module& m = kvplugin::module();
  if (!m.live) return;
  CardMode& mode = card_mode();
  obs_source_t* card = mode.card_source_get();
  kvplugin::CardSelection selection;
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    selection.name = mode.state.source;
    selection.id = mode.state.source_uuid;
  }
  selection.showing_picture = card && obs_source_get_width(card) > 0 && obs_source_get_height(card) > 0;
  obs_source_release(card);
  m.live->card = selection;
}

// The local delay's view of OBS and of the plug-in (OBS's UI thread).
void local_delay_load(kvplugin::Module& m, const std::string& config_dir) {
  LocalDelay& l = local_delay();
  l.reset(config_dir);
  l.env = LocalDelayEnv{};
  l.env.clock = m.options.clock;
  l.env.collection = [&m] { return m.frontend ? m.frontend->current_scene_collection() : std::string(); };
  l.env.save_collection = [&m] {
    if (m.frontend) m.frontend->save();
  };
  l.env.profile_path = [&m] { return m.frontend ? m.frontend->current_profile_path() : std::string(); };
  l.env.on_air = [&m] {
    // The go-live windows of streaming and recording (20 s after a start or stop) count as live.
    if (m.live && m.live->transition_end() > local_delay().now_ns()) return true;
    kvplugin::RequestServices* services = kvplugin::request_services();
    if (!services || !services->guard) return false;
    const kvplugin::OnAirSnapshot s = services->guard->snapshot();
    return s.streaming || s.recording || s.replay || s.platform_output || services->guard->go_live_window_open();
  };
  l.env.card_source = [] { return card_mode().card_source_get(); };
  l.env.sound_delay_ms = [] { return card_mode().sound_delay().delay_ms; };
  l.env.closing = [&m] { return m.obs_closing.load() != 0; };
}

kvplugin::FeatureAnswer local_command(std::string_view rest) {
  kvplugin::FeatureAnswer a;
  a.ok = local_delay().command(rest, &a.json);
  return a;
}

void local_event(kvplugin::Module&, int event) { local_delay().frontend_event(event); }
void local_save(obs_data_t* data, bool saving) { local_delay().save_hook(data, saving); }
void local_unhook() { local_delay().unhook(); }

// The self sync check's view of OBS and of the capture card check.
void self_sync_load(kvplugin::Module& m) {
  SelfSyncEnv& env = self_sync_env();
  env = SelfSyncEnv{};
  env.live = [&m] { return m.frontend && (m.frontend->streaming_active() || m.frontend->recording_active()); };
  env.on_air = [] {
    kvplugin::RequestServices* services = kvplugin::request_services();
    if (!services || !services->guard) return kvplugin::OnAirSnapshot{};
    services->guard->any_refresh();
    return services->guard->snapshot();
  };
  env.card_check_running = [] {
    CardMode& mode = card_mode();
    std::lock_guard<std::mutex> lock(mode.mutex);
    return mode.state.check_running;
  };
  self_sync_attach();
}

// The lip sync test's view of OBS's outputs, its control-path messages and the SRT source's sound.
void lip_sync_load(kvplugin::Module& m) {
  LipSyncEnv& env = lip_sync_env();
  env = LipSyncEnv{};
  env.streaming = [&m] { return m.frontend && m.frontend->streaming_active(); };
  env.recording = [&m] { return m.frontend && m.frontend->recording_active(); };
  env.virtualcam = [&m] { return m.frontend && m.frontend->virtualcam_active(); };
  env.card_source = [] { return card_mode().card_source_get(); };
  lip_sync_attach();
  m.lip_record_audio.store(lip_record_audio);
  m.lip_command.store([](std::string_view kind, std::string_view line) { return lip_command(kind, line); });
}

void lip_sync_unload(kvplugin::Module& m) {
  m.lip_command.store(nullptr);
  m.lip_record_audio.store(nullptr);
  // The environment stays: a control-path message still in flight reads it until the path closes.
  lip_sync_detach();
}

void load(kvplugin::Module& m, const std::string& config_dir) {
  local_delay_load(m, config_dir);
  self_sync_load(m);
  lip_sync_load(m);
  CardMode& mode = card_mode();
  mode.reset();
  mode.closing.store(false);
  mode.env.config_dir = config_dir;
  mode.env.clock = m.options.clock;
  mode.env.rx_block_name = m.options.rx_block_name;
  mode.env.on_air = on_air_now;
  mode.env.sleep_ms = [](std::uint32_t ms) { kvos::sleep_ms(ms); };
  mode.check.start = card_check_start;
  mode.check.finish = card_check_finish;
  mode.check.sound_restore = card_sound_restore;
  mode.check.lost_mix_restore = card_lost_mix_restore;
  mode.check.game_sound_tick = card_sound_tick;
  card_check_attach(mode);
  WatchdogWork work;
  work.tick = [](std::uint64_t tick) { card_mode().watchdog_tick(tick); };
  test_seams_register();
  if (!watchdog().start(std::move(work)))
    kvplugin::plugin_log_at(LOG_WARNING, "card mode: the card watcher could not start");
}

void event(kvplugin::Module&, int event) {
  CardMode& mode = card_mode();
  card_frontend_event(mode, event);
  if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING || event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED) {
    selection_publish();
    card_taps_renew(mode);
  }
  if (event == OBS_FRONTEND_EVENT_EXIT || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) {
    // OBS is closing: the watcher's periodic work ends with it.
    watchdog().stop();
    if (mode.dirty.exchange(0)) mode.save();
  }
}

std::string command(kvplugin::OnAirGuard& guard, std::string_view kind, const std::string& request) {
  CardMode& mode = card_mode();
  // The guard the request came with is the one the commands see.
  mode.env.on_air = [&guard] { return guard.snapshot(); };
  std::string reply = mode.command(kind, request);
  mode.env.on_air = on_air_now;
  selection_publish();
  return reply;
}

void unload(kvplugin::Module& m) {
  const std::uint64_t started = kvos::tick_ms();
  CardMode& mode = card_mode();
  watchdog().stop();
  card_check_cancel(mode, "OBS is closing", true, 0);
  card_check_detach(mode);
  self_sync_detach();
  self_sync_env() = SelfSyncEnv{};
  lip_sync_unload(m);
  if (mode.dirty.exchange(0)) mode.save();
  mode.env.on_air = nullptr;
  // A 1 ns step still waiting ends here, its OBS callbacks removed before the module's view of OBS goes.
  local_delay().mic_step_end(true, nullptr, true);
  local_delay().env = LocalDelayEnv{};
  kvplugin::plugin_log_at(LOG_INFO, "card mode: unloaded in %d ms", static_cast<int>(kvos::tick_ms() - started));
}

}  // namespace

const kvplugin::CardHooks& card_hooks() {
  static const kvplugin::CardHooks hooks{load, event, command, unload, local_event, local_save, local_command, local_unhook,
                                               self_sync_feature};
  return hooks;
}

}  // namespace kvcard
