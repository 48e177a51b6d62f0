#include "receiver/app/receiver_main.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/program.h"
#include "platform/host_names.h"
#include "platform/signals.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/app/check_wiring.h"
#include "receiver/app/command_line.h"
#include "receiver/app/obs_features.h"
#include "receiver/app/obs_requests.h"
#include "receiver/app/preview.h"
#include "receiver/app/projector.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/app/restart_supervision.h"
#include "receiver/app/shutdown_wait.h"
#include "receiver/app/status_monitor.h"
#include "receiver/app/peek.h"
#include "receiver/app/network_mark_command.h"
#include "receiver/app/startup_clock.h"
#include "receiver/app/local_import.h"
#include "receiver/app/setup_import.h"
#include "receiver/core/autostart.h"
#include "receiver/core/files.h"
#include "receiver/core/secrets.h"
#include "receiver/core/live_role.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/camera_state.h"
#include "receiver/capture/capture_api.h"
#include "receiver/capture/media_loop.h"
#include "receiver/capture/record_with_obs.h"
#include "receiver/capture/recorder.h"
#include "receiver/link/control_server.h"
#include "receiver/link/control_session.h"
#include "receiver/link/destinations.h"
#include "receiver/app/edit_relay.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/firewall.h"
#include "receiver/link/network.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/link_versions.h"
#include "receiver/link/remote_live.h"
#include "receiver/link/rx_ok.h"
#include "receiver/output/brb_link.h"
#include "receiver/output/brb_slate.h"
#include "receiver/output/camera_output.h"
#include "receiver/output/camera_session.h"
#include "receiver/output/playback_output.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"
#include "receiver/app/panel_readings.h"
#include "receiver/app/telemetry_start.h"
#include "receiver/app/update_start.h"
#include "receiver/panel/api_router.h"
#include "receiver/panel/http_server.h"
#include "receiver/panel/panel_start.h"
#include "receiver/checks/card_sound.h"
#include "receiver/checks/vod_guide.h"
#include "receiver/panel/panel_state.h"
#include "receiver/support/crash.h"
#include "receiver/panel/diag_api.h"
#include "receiver/support/diag_link.h"
#include "receiver/support/report_files.h"

namespace kvrx {

std::vector<std::u16string> wide_args(int argc, const char* const* argv) {
  std::vector<std::u16string> out;
  for (int i = 0; i < argc; ++i) out.push_back(kvcore::wide_from_utf8(argv[i] ? argv[i] : ""));
  return out;
}

// The saved role and mix, read through the core's live-role file.
ResolveHooks live_role_hooks() {
  ResolveHooks hooks;
  hooks.load_live_role = [] {
    bool ok = true;
    const kvcore::LiveRole saved = kvcore::live_role_load(kvcore::data_dir(), &ok);
    LiveRole role;
    role.ok = ok;
    role.without_obs = saved.standalone;
    role.playback_endpoint = saved.endpoint;
    role.playback_mix = saved.mix;
    role.av_offset_ms = saved.offset_ms;
    return role;
  };
  hooks.parse_mix = [](std::u16string_view text, MixLanes& lanes) {
    kvcore::LaneGain gains[kvcore::k_mix_lanes];
    for (int i = 0; i < kvcore::k_mix_lanes; ++i) gains[i] = {lanes[i].set != 0, lanes[i].gain};
    const bool ok = kvcore::live_role_parse_mix(text, gains);
    for (int i = 0; i < kvcore::k_mix_lanes; ++i) lanes[i] = {static_cast<std::uint8_t>(gains[i].on ? 1 : 0), gains[i].gain};
    return ok;
  };
  return hooks;
}

namespace {

constexpr std::int64_t k_ms_1601_to_1970 = 11644473600000LL;

// Control sessions still running; the shutdown waits for them.
std::atomic<int> g_sessions{0};

bool stop_or_deadline(double deadline) {
  if (stop_requested.load()) return true;
  return deadline > 0 && static_cast<double>(kvcore::mono_ns()) / 1e9 >= deadline;
}

// How the gaming PC reaches this receiver, from the listen address.
std::string reach_text(const std::string& bind) {
  if (bind.rfind("127.", 0) == 0) return "on this PC (test)";
  const std::uint32_t a = kvnet::parse_ipv4_strict(bind);
  const std::uint32_t first = a >> 24, second = (a >> 16) & 0xFF;
  return first == 100 && second >= 64 && second <= 127 ? "over the internet" : "over your network";
}

std::string utf8(const std::u16string& text) { return kvcore::utf8_from_wide(text); }

}  // namespace

bool restart_hold_applies(std::string_view text, std::int64_t now_ms_1601) {
  if (text.empty() || text.size() > 31) return false;
  std::int64_t v = 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') { negative = text[0] == '-'; i = 1; }
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  return v > 0 && now_ms_1601 >= v && now_ms_1601 - v < 120000;
}

bool read_restart_hold() {
  const std::string path = kvcore::data_path("restart-hold.txt");
  kvos::FileInfo info;
  if (path.empty() || !kvos::path_info(path, false, &info)) return false;
  // Never through a link, never blocked by a FIFO at the name; more than 31 bytes is not a time
  // this program wrote: no hold.
  std::string text;
  if (info.type == kvos::FileType::regular && kvcore::read_file_nofollow(path, &text) && text.size() > 31) text.clear();
  kvos::remove_file(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return restart_hold_applies(text, kvcore::unix_millis() + k_ms_1601_to_1970);
}

namespace {

// Where the receiver listens, and what the network watcher may do about it.
struct ListenPlan {
  kvnet::BindChoice choice;
  std::string pending_bind;    // a --bind address refused for now; the network watcher retries it
  bool fixed_address = false;  // --bind or restart protection: the watcher never moves it
};

// Single instance: the Running lock marks a live receiver of this name. An exit code when another
// receiver holds it (that one is asked to show itself) or the instance cannot be reserved.
std::optional<int> reserve_instance(const ReceiverOptions& options, kvos::NamedLock& running, kvos::NamedEvent& show) {
  const std::string running_name = "Local\\KorvanelReceiverRunning-" + options.name;
  const std::string show_name = "Local\\KorvanelReceiverShow-" + options.name;
  kvos::ErrorCode lock_error{};
  running = kvos::NamedLock::acquire(running_name, 0, &lock_error);
  if (!running) {
    if (kvos::NamedLock::held_elsewhere(running_name)) {
      bool shown = false;
      if (!options.hidden) {
        kvos::NamedEvent other = kvos::NamedEvent::open(show_name);
        shown = other && other.set();
      }
      // Says only what is so: this copy cannot tell who started the other one.
      kvlog::out(shown ? "The Korvanel Receiver is already running on this PC: its panel window opens now.\n"
                       : "The Korvanel Receiver is already running on this PC.\n");
    } else {
      kvlog::err("Could not reserve the Korvanel Receiver instance\n");
    }
    return kExitInstance;
  }
  show = kvos::NamedEvent::create(show_name, false);
  if (!show) {
    kvlog::err("Could not reserve the Korvanel Receiver instance\n");
    return kExitInstance;
  }
  return std::nullopt;
}

// Every file of the receiver lives in the data folder: without it nothing it keeps would survive
// the run. A folder another user owns or can write would let that user replace the pairing list or
// plant the settings this program trusts. An exit code when the folder cannot be used.
std::optional<int> check_data_folder_use(const std::string& data) {
  if (data.empty()) {
    kvlog::err("receiver: the data folder could not be created (set XDG_DATA_HOME or HOME)\n");
    return kExitDataFolder;
  }
  const kvcore::DataFolderCheck folder = kvcore::check_data_folder(data);
  switch (folder.state) {
    case kvcore::DataFolderState::ok:
      break;
    case kvcore::DataFolderState::tightened:
      kvlog::out("receiver: the data folder %s was open to other users (mode %03o); it is private (700) now\n",
                 kvlog::text(data).c_str(), static_cast<unsigned>(folder.mode & 0777));
      break;
    case kvcore::DataFolderState::foreign_owner:
      kvlog::err("receiver: the data folder %s belongs to another user (uid %u) or cannot be made private; "
                 "refusing to use it. Remove it, or set XDG_DATA_HOME to a folder of your own.\n",
                 kvlog::text(data).c_str(), static_cast<unsigned>(folder.owner));
      return kExitDataFolder;
    case kvcore::DataFolderState::not_a_folder:
      kvlog::err("receiver: the data folder %s could not be created, or is a link or not a folder; replace it with a "
                 "folder of your own\n", kvlog::text(data).c_str());
      return kExitDataFolder;
  }
  return std::nullopt;
}

// Installs the crash handler; true when the previous run left a crash dump.
bool set_up_crash_handler(const std::string& data) {
  const bool crashed_before = kvsupport::previous_crash(data, "receiver", "crash-receiver-*.dmp") ||
                              kvsupport::previous_crash(data, "receiver", "crash-kv_receiver.exe-*.dmp");
  kvsupport::crash_set_name("receiver");
  if (!kvsupport::crash_setup(data)) kvlog::err("receiver: the crash handler could not be installed; a crash leaves no dump\n");
  if (crashed_before) kvlog::out("receiver: the previous run crashed; its crash dump is in %s\n", data.c_str());
  return crashed_before;
}

// Loads the paired gaming PCs and the edit grants, makes the first one active and opens the
// pairing window when asked or when nothing is paired.
void load_pairings(State& st, const ReceiverOptions& options, const ProcessValues& process) {
  std::size_t paired_count = 0;
  std::string active_name;
  if (!process.no_save) {
    kvlink::pairing_store().load(st);
    kvlink::load_rx_ok(st);
    {
      // Grants of gaming PCs that are no longer paired go at start-up.
      std::vector<std::string> kids;
      {
        std::lock_guard<std::mutex> lock(st.mutex);
        for (const auto& pc : st.paired_pcs) kids.push_back(pc.kid);
      }
      kvlink::load_edit_grants(kids);
    }
  }
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    paired_count = st.paired_pcs.size();
    if (paired_count > 0) {
      kvlink::make_active_pc(st, 0);
      active_name = st.active_name;
    }
  }
  if (paired_count >= 2) kvlog::out("%zu Gaming PCs paired; active: %s\n", paired_count, kvlog::text(active_name).c_str());
  startup_mark("pairing store loaded");

  // No other thread runs yet, so the pairing fields are set without the lock. The panel that would
  // open the window on its pairing page is not part of this program, so a receiver with nothing
  // paired opens it at once whatever the start mode, and the code goes to the console.
  if (options.pair || paired_count == 0) {
    kvlink::open_pairing_window_startup(st, static_cast<double>(kvcore::mono_ns()) / 1e9);
  }
  if (paired_count > 0 && !options.pair)
    kvlog::out("paired with %s (kv_receiver --pair to pair a different Gaming PC)\n", kvlog::text(active_name).c_str());
  kvlink::show_pairing_code(st, static_cast<double>(kvcore::mono_ns()) / 1e9);
}

// Listen address: Tailscale or a verified home network, else this PC only. An exit code when the
// address asked for is refused.
std::optional<int> choose_listen_plan(const ReceiverOptions& options, const ProcessValues& process, ListenPlan& plan) {
  kvnet::BindChoice& choice = plan.choice;
  if (process.hold_this_pc) {
    plan.fixed_address = true;
    kvlog::out("Address: 127.0.0.1 (this PC only: restart protection; the network is tried again in 10 minutes)\n");
  } else if (options.bind_given) {
    plan.fixed_address = true;
    std::vector<kvnet::AdapterInfo> adapters;
    if (!kvnet::AdapterProbe::refresh(adapters, 10000))
      kvnet::log_network_unanswered(10);
    const kvnet::BindChoice fixed = kvnet::fixed_address_eligibility(adapters, options.bind);
    const int network = kvnet::read_network_choice();
    const bool refused =
        (fixed.kind == kvnet::kind_public && kvnet::parse_ipv4_strict(options.bind) == 0) ||
        (fixed.kind == kvnet::kind_lan && network != kvnet::choice_auto && network != kvnet::choice_lan);
    if (refused) {
      kvlog::err("--bind requires loopback, an active Tailscale address, or an eligible Private home-network address.\n");
      return kExitUsage;
    }
    if (fixed.kind == kvnet::kind_public) {
      kvlog::out("--bind %s is not allowed right now (%s): listening on this PC only until it is\n", options.bind.c_str(),
                 kvnet::fixed_refusal_words(adapters, options.bind).c_str());
      plan.pending_bind = options.bind;
    } else {
      choice = fixed;
      kvnet::save_bind_address(choice);
    }
  } else {
    choice = kvnet::choose_listen_address(options.hidden);
  }
  kvnet::bound_choice() = choice;
  startup_mark("network address chosen");
  if (kvnet::parse_ipv4_strict(choice.address) == 0) {
    kvlog::err("--bind requires a valid IPv4 address in the permitted range.\n");
    return kExitUsage;
  }
  return std::nullopt;
}

// Recording: the capture object is available to the media loop, the capture API and Record with
// OBS only once its recorder runs. True when recording is on.
bool start_recording(kvcapture::Capture& capture, const kvcapture::FF& mux) {
  // A Capture folder the data folder's check refuses (its line says why) leaves recording off.
  const std::string capture_folder = mux.complete() ? kvcore::data_path("Capture") : std::string();
  const bool recording = !capture_folder.empty();
  if (recording) {
    kvcapture::recorder_start(capture, mux, capture_folder);
    kvcapture::capture_services().capture = &capture;
    // A new active gaming PC ends the old one's recording and replay.
    kvlink::pairing_services().capture_sender_changed = [&capture](bool stop) {
      kvcapture::capture_sender_changed(capture, stop);
    };
    const kvcapture::CaptureStatus recovered = capture.snapshot();
    if (recovered.recovered != 0)
      kvlog::out("Recording: %u unfinished file(s) from an earlier run kept as *.recovered.* in the Capture folder\n",
                 recovered.recovered);
    if (recovered.recovered_remux != 0)
      kvlog::out("Recording: %u of them are MP4 and may not play until remuxed or repaired (see the .recovered.txt note)\n",
                 recovered.recovered_remux);
  }
  kvcapture::record_with_obs_read();
  return recording;
}

// The network watcher moves the listener when the network changes, unless the address is fixed.
void start_network_watcher(kvnet::NetworkWatcher& watcher, const ListenPlan& plan, const ProcessValues& process) {
  kvnet::WatchSetup watch;
  watch.bound = plan.choice;
  watch.fixed_address = plan.fixed_address;
  watch.hold_this_pc = process.hold_this_pc;
  watch.refused_fixed_address = plan.pending_bind;
  kvnet::WatchEnv watch_env;
  watch_env.restart_receiver = [](const char* who) { return restart_receiver(who); };
  watcher.start(std::move(watch), std::move(watch_env));
}

// A destinations save holds the OBS request gate for its whole run and asks the plug-in to apply
// the new list; the panel lists the stored one.
void set_destination_services() {
  kvlink::DestServices& d = kvlink::dest_services();
  d.gate_take = [](int timeout_ms) {
    return request_gate().take_until(kvos::system_clock().mono_ns() + static_cast<std::uint64_t>(timeout_ms) * 1'000'000);
  };
  d.gate_release = [] { request_gate().release(); };
  d.apply = []() -> std::optional<std::pair<int, std::string>> {
    ObsRequest request;
    ObsAnswer answer;
    if (!obs_apply_request(6, request, nullptr, nullptr) || !obs_request_answer(request, answer)) return std::nullopt;
    return std::make_pair(static_cast<int>(answer.code), answer.text);
  };
  kvpanel::set_feature_hook("dest", [](kvpanel::ApiCall&) { return kvlink::dest_list_message(); });
}

// The panel's routes whose work happens inside OBS, through the request channel.
void set_obs_request_routes() {
  kvpanel::set_feature_hook("req", [](kvpanel::ApiCall& c) { return api_req(c.arg, c.status); });
  kvpanel::set_feature_hook("preview", [](kvpanel::ApiCall&) { return preview_thumbnail(); });
  kvpanel::set_feature_hook("channels", [](kvpanel::ApiCall& c) { return channels_api(c.method, c.arg, c.status); });
  kvpanel::set_feature_hook("livestudio",
                            [](kvpanel::ApiCall& c) { return livestudio_api(c.method, c.arg, c.status); });
  kvpanel::set_feature_hook("projector", [](kvpanel::ApiCall& c) { return api_projector(c.method, c.arg, c.status); });
  kvpanel::set_feature_hook("myscenes",
                            [](kvpanel::ApiCall& c) { return api_apply_offer(c.method, c.arg, c.status); });
  kvpanel::set_feature_hook("obs-setup", [](kvpanel::ApiCall& c) { return api_obs_setup(c.method, c.arg, c.status); });
  kvpanel::set_feature_hook("obs-import", [](kvpanel::ApiCall& c) {
    if (c.path == "/api/obs-import/local") return api_obs_import_local(c.method, c.status);
    return api_obs_import(c.method, c.arg, c.status);
  });
}

// The role routes: what runs now and the saved choice, the sound outputs, the choice itself (a
// change restarts the receiver into it) and the test tone through the sound playback.
void set_role_routes() {
  kvpanel::set_feature_hook("role", [](kvpanel::ApiCall& c) -> std::string {
    if (c.path == "/api/role/endpoints") return kvoutput::audio_endpoints_json();
    if (c.path == "/api/role/tone") {
      if (kvoutput::playback_tone()) return "{\"ok\":1}";
      c.status = 409;
      return "{\"error\":\"Turn on Streaming PC without OBS first.\"}";
    }
    if (c.method == "POST") {
      kvcore::LiveRoleProcess process;
      process.data_folder = kvcore::data_dir();
      process.standalone_active = [] {
        std::lock_guard<std::mutex> lock(kvoutput::output_role().role_mutex);
        return kvoutput::output_role().without_obs;
      };
      // The reply goes out before the receiver stops: the page learns that it restarts.
      process.restart_receiver = [](const char* reason) {
        return restart_receiver(reason, [](std::function<void()> stop) { kvhttp::after_reply(std::move(stop)); });
      };
      return kvcore::live_role_set(c.arg, c.status, process);
    }
    return kvoutput::role_status_json(kvcore::data_dir());
  });
}

// The Remote lanes' endpoint: configured once, before the control server starts, and the Remote
// pairing file loaded. With the switch on (never in the shipped program) an invite may be made.
void start_remote_endpoint(const ReceiverOptions& options, const ProcessValues& process,
                           const kvnet::BindChoice& choice) {
  kvrw::EndpointConfig c;
  c.network_kind = choice.kind;
  c.media_port = options.media_port;
  c.control_port = options.control_port;
  c.remote_switch = remote_start().remote_switch;
  c.link_v4 = kvlink::link_v4_enabled();
  c.bind_path = process.no_save ? std::string() : kvcore::data_path(kvrw::k_bind_file);
  c.bound_address = kvnet::parse_ipv4_strict(choice.address);
  c.path_test_port = options.media_port;
  c.pc_name = kvlink::clean_pc_name(kvos::host_name());
  kvrw::Live& live = kvrw::live();
  live.load_remote_pairings(c);
  bool ready = false;
  {
    std::lock_guard<std::mutex> l(live.mutex);
    ready = live.remote_endpoint_ready();
  }
  if (!(c.remote_switch && c.link_v4 && ready)) return;
  kvlog::out("Remote: available on this network (Let a remote PC connect)\n");
  const std::string& file = remote_start().invite_file;
  if (file.empty()) return;
  kvrw::InviteTicket t;
  if (!live.open_invite(&t)) {
    kvlog::out("Remote: no invite could be made (no random bytes)\n");
    return;
  }
  std::string text = "{\"id\":\"" + t.id_hex + "\",\"gate\":\"" + t.gate_hex + "\",\"bind\":\"" + t.bind_hex +
                     "\",\"code\":\"" + t.code + "\"}\n";
  if (!kvcore::write_file_atomic(file, text)) kvlog::out("Remote: the invite could not be written to %s\n", file.c_str());
  else kvlog::out("Remote: invite made (code %s, valid 10 minutes)\n", t.code.c_str());
  kvcore::wipe_string(text);
  kvcore::wipe_string(t.gate_hex);
  kvcore::wipe_string(t.bind_hex);
}

// What the link side asks of this process.
void set_pairing_services() {
  kvlink::PairingServices& services = kvlink::pairing_services();
  services.pc_name = [] { return kvos::host_name(); };
  services.forget_remote_pairing = [](const std::string& kid) { return kvrw::live().forget_remote_pairing(kid); };
  // A new pairing takes over the active gaming PC only while OBS reads idle.
  services.obs_idle = [] { return obs_reads_idle(); };
  // A new active gaming PC brings a new passphrase: the listener starts again with it.
  services.media_input_interrupt = [] { kvcapture::relisten_requested.store(true); };
  // Requests written for the old active gaming PC are refused by the plug-in from now on.
  services.brb_reset = [](State&) {
    kvoutput::brb_block_reset(kvoutput::brb_runtime());
    if (kvbridge::RxBlock* h = channel().main_block.load()) kvbridge::rx_pc_changed(h);
  };
}

// The control server's settings: every session it runs is counted, so the shutdown waits for it.
kvlink::ControlServerConfig control_server_config(const kvnet::BindChoice& choice, bool av_check) {
  static kvlink::SessionServices session_services;
  session_services.bound = [] { return kvnet::bound_choice(); };
  session_services.handler = kvlink::unbuilt_feature_answer;
  kvlink::dest_attach(session_services);
  kvoutput::brb_attach(session_services);
  obs_requests_attach(session_services);
  preview_attach(session_services);
  kvcapture::camera_state_attach(session_services);
  kvsupport::diag_attach(session_services);
  edit_relay_attach(session_services);
  checks_attach(session_services, av_check);
  telemetry_attach(session_services);

  kvlink::ControlServerConfig server_config;
  server_config.bound = choice;
  // Part of the listen choice: on a home network only its own subnet may connect.
  server_config.peer_filter = [choice](std::uint32_t peer) { return kvnet::peer_allowed(peer, choice); };
  server_config.remote_served = [] { return kvrw::live().remote_served(); };
  server_config.remote_attempt_begin = [](std::uint32_t peer) { return kvrw::live().attempt_begin(peer); };
  server_config.remote_attempt_end = [](std::uint32_t peer, bool success) { kvrw::live().attempt_end(peer, success); };
  server_config.session = [](kvlink::Session& session) {
    g_sessions.fetch_add(1);
    kvlink::control_session(session, session_services);
    g_sessions.fetch_sub(1);
  };
  return server_config;
}

// What a restart at the end of the run starts again, and the command Start at sign-in runs (empty
// when the panel is off).
void plan_restart(const ReceiverOptions& options, const ProcessValues& process, const std::string& pending_bind,
                  kvos::NamedLock& running, RestartSupervision& supervision, std::u16string& own_path,
                  std::u16string& background_command) {
  ComposeInputs inputs;
  supervision.program_path = kvos::current_program_path();
  inputs.own_path = supervision.program_path.size() < 260 ? kvcore::wide_from_utf8(supervision.program_path) : u"";
  inputs.no_save = process.no_save;
  inputs.av_check = process.av_check;
  inputs.pending_bind = pending_bind;
  inputs.bind_tailnet_or_private = kvnet::is_tailnet_text(options.bind) || kvnet::is_private_ipv4(options.bind);
  const ComposedCommands commands = compose_command_lines(options, inputs);
  own_path = inputs.own_path;
  background_command = commands.background;
  if (!commands.restart.empty()) supervision.restart_args = split_command_line(commands.restart);
  // Only the plug-in knows that it started this process; a receiver started by hand with the same
  // options is never left to a plug-in that would not bring it back.
  supervision.plugin_supervised = process.from_obs;
  supervision.close_instance_lock = [&running] { running.release(); };
}

// Waits for a pairing, beating the main block's heartbeat meanwhile.
void wait_until_paired(double deadline, kvbridge::RxBlock* main) {
  while (!stop_or_deadline(deadline)) {
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      if (state().paired) break;
    }
    // The plug-in's sources judge the receiver alive by this beat, paired or not.
    if (main) kvbridge::rx_write_heartbeat(main, static_cast<std::int64_t>(kvcore::mono_ns()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The status monitor's thread; it writes into `ring`, which outlives it.
std::thread start_status_monitor(const kvbridge::RxMapping& main_block, const kvbridge::RxMapping& aux_block,
                                 kvos::File& ring, double deadline, const std::string& bind, const std::string& data) {
  MonitorSetup monitor;
  monitor.main = main_block.header;
  monitor.aux = aux_block.header;
  monitor.ring = &ring;
  monitor.deadline = deadline;
  monitor.network_text = reach_text(bind);
  monitor.take_ctl_counts = kvlink::take_link_counts;
  monitor.feed_loss_counted = telemetry_feed_lost;
  monitor.live_log = [data](const std::string& line) {
    kvsupport::log_rotate(data, kvsupport::k_dropcheck_log, line.data(), line.size(), kvsupport::k_dropcheck_limit);
  };
  monitor.once_a_second = [last = kvcore::mono_ns()]() mutable {
    kvlink::save_rx_ok();
    kvcapture::record_with_obs_step();
    const std::uint64_t now = kvcore::mono_ns();
    kvchecks::card_sound_watch(static_cast<double>(now - last) / 1e9);
    last = now;
  };
  return std::thread(status_monitor_main, std::move(monitor));
}

// Receives the feed until the stop or the deadline; `capture` and `mux` are null without recording.
void receive_media(const ReceiverOptions& options, const ProcessValues& process, const std::string& bind,
                   const std::string& data, double deadline, const kvbridge::RxMapping& main_block,
                   const kvbridge::RxMapping& aux_block, kvcapture::Capture* capture, const kvcapture::FF* mux,
                   kvoutput::CameraOutput& camera, kvoutput::PlaybackOutput& playback) {
  kvcapture::MediaLoopConfig loop;
  loop.bind = bind;
  loop.port = options.media_port;
  loop.latency_ms = options.latency_ms;
  loop.deadline = deadline;
  loop.main = main_block.header;
  loop.aux = aux_block.header;
  loop.stop = &stop_requested;
  loop.av_check = process.av_check;
  loop.live_log_folder = data;
  loop.hooks.loss_sample = telemetry_loss;
  // A Remote pairing's feed is keyed by its lane's media key, not by the pairing's own passphrase:
  // until that key is built, such a feed is not listened for (no hook gives its passphrase).
  loop.lanes.is_remote = [](const std::string& kid) { return kvrw::live().is_remote_paired(kid); };
  // Its passphrase is the media accept key the gaming PC earned with a path check; until it has
  // one the listener waits (saying so once) and leaves the media port to that check.
  static std::atomic<bool> key_wait_said{false};
  loop.lanes.media_key = [](const std::string& kid, const std::uint8_t key[32], std::string& passphrase,
                            std::uint64_t& generation) {
    kvrw::live().set_remote_media_key(kid, key);
    const bool ok = kvrw::live().query(passphrase, generation);
    if (ok) {
      key_wait_said.store(false);
    } else if (!key_wait_said.exchange(true)) {
      kvlog::out("Remote gaming PC: waiting for it to check its path and ask for a media key before listening\n");
    }
    return ok;
  };
  loop.lanes.reset_media_key = [] { kvrw::live().drop_remote_media_key(); };
  loop.lanes.current_generation = [] { return kvrw::live().media_key_revision(); };
  loop.lanes.state_current = [](std::uint64_t generation) { return kvrw::live().media_key_current(generation); };
  loop.lanes.release = [](std::uint64_t generation) { kvrw::live().release_media_key(generation); };
  // Sync-check cues are shown only for the test the gaming PC asked for, while OBS is bound to
  // the feed (or the A/V check runs); every other cue stays hidden from viewers.
  static CueGate picture_gate, sound_gate;
  auto cue_hook = [av_check = process.av_check](CueGate& gate) {
    return [&gate, av_check](std::uint32_t cue) {
      std::uint64_t generation = 0;
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        generation = state().feed_pc_generation;
      }
      gate.feed_started(generation);
      return gate.allowed(cue, av_check, kvcore::mono_ns());
    };
  };
  loop.hooks.cue_picture_allowed = cue_hook(picture_gate);
  loop.hooks.cue_sound_allowed = cue_hook(sound_gate);
  const bool publishing = camera.publishing();
  if (publishing) {
    loop.hooks.camera_submit = [&camera](const AVFrame* frame, std::int64_t due_ns, std::int32_t rate_class) {
      return camera.submit(frame, due_ns, rate_class);
    };
  }
  // At every new timeline of the feed and at its end the camera drops its queue and the sound
  // playback anchors every ring afresh.
  if (publishing || playback.engine()) {
    loop.hooks.camera_reset = [&camera, &playback, publishing] {
      if (publishing) camera.reset();
      playback.reset();
    };
  }
  if (capture) {
    loop.capture = capture;
    loop.mux = mux;
  }
  kvcapture::run_media_loop(state(), loop);
}

// The stop event another program sets to end this run, and the thread that waits for it (none
// when the event could not be made).
std::thread start_stop_waiter(kvos::NamedEvent& stop_event) {
  const std::string stop_name = "Local\\KorvanelReceiverStop-" + std::to_string(kvos::current_process_id());
  stop_event = kvos::NamedEvent::create(stop_name, true);
  std::thread stop_waiter;
  if (stop_event) {
    stop_waiter = std::thread([&stop_event] {
      while (!stop_requested.load())
        if (stop_event.wait(200)) stop_requested.store(true);
    });
  }
  return stop_waiter;
}

// Makes the feed blocks; every request to OBS travels through the main block. False when they
// could not be made: the receiver cannot show anything without its main block, so it stops in
// order and says it failed.
bool open_feed_blocks(const ReceiverOptions& options, kvbridge::RxMapping& main_block, kvbridge::RxMapping& aux_block) {
  bool made = true;
  if (!kvbridge::create_feed_blocks(main_block, aux_block, options.name)) {
    stop_requested.store(true);
    made = false;
  }
  channel().main_block = main_block.header;
  return made;
}

// The OBS plug-in's own listener follows the receiver onto a network it may use.
void publish_listen_address(const kvnet::BindChoice& choice, const std::string& bind) {
  const bool on_network = choice.kind == kvnet::kind_tailscale || choice.kind == kvnet::kind_lan;
  kvnet::listen_address_file(on_network ? bind : std::string());
  kvnet::publish_choice(choice);
}

// Waits for the control sessions and the panel's requests still running.
void await_sessions_and_panel(bool supervise_restart, RestartSupervision& supervision) {
  WorkInFlightWait wait;
  wait.idle = [] {
    return g_sessions.load() == 0 && kvpanel::panel_idle() && kvlink::edit_stop_threads_running() == 0;
  };
  if (supervise_restart) wait.before_exit = [&supervision] { restart_supervisor(supervision); };
  await_work_in_flight(wait);
}

}  // namespace

RemoteStart& remote_start() {
  static RemoteStart start;
  return start;
}

int run_receiver(const ReceiverOptions& options, ProcessValues& process) {
  no_save.store(process.no_save);
  // The folder first: every file read below lives in it, and a folder refused would otherwise be
  // blamed on the first of those files.
  const std::string data = kvcore::data_dir();
  if (const std::optional<int> code = check_data_folder_use(data)) return *code;
  if (read_restart_hold()) process.hold_this_pc = true;
  if (!kvos::route_stop_signals(&stop_requested)) kvlog::err("receiver: console signals not routed; stop with the stop event\n");

  kvos::NamedLock running;
  kvos::NamedEvent show;
  if (const std::optional<int> code = reserve_instance(options, running, show)) return *code;
  // A listen address left by a run that ended without its shutdown must not mislead the plug-in.
  kvnet::listen_address_file("");
  startup_mark("config and paths ready");
  const bool crashed_before = set_up_crash_handler(data);

  if (const int code = kvcapture::ffmpeg_startup(utf8(options.ffmpeg_dir), [](const char* step) { startup_mark(step); }); code != 0)
    return code;

  State& st = state();
  st.media_port = static_cast<std::uint16_t>(options.media_port);
  edit_relay_start();
  load_pairings(st, options, process);

  // The user's own marks of home networks answer for a network's category from the first enumeration on.
  kvnet::install_network_category_lookups();
  ListenPlan plan;
  if (const std::optional<int> code = choose_listen_plan(options, process, plan)) return *code;
  const kvnet::BindChoice& choice = plan.choice;
  const std::string bind = choice.address;

  kvcapture::Capture capture;
  const kvcapture::FF mux = kvcapture::load_mux_table();
  const bool recording = start_recording(capture, mux);

  kvos::NamedEvent stop_event;
  std::thread stop_waiter = start_stop_waiter(stop_event);

  kvbridge::RxMapping main_block, aux_block;
  const bool startup_failed = !open_feed_blocks(options, main_block, aux_block);
  kvcapture::camera_gate_attach_block(aux_block.header);
  publish_listen_address(choice, bind);

  kvnet::NetworkWatcher watcher;
  start_network_watcher(watcher, plan, process);
  // The panel's firewall word is wanted before the home network is: it says whether marking one
  // will be enough. The worker is joined at the end, before the published state it writes goes away.
  kvnet::FirewallWorker firewall;
  if (!firewall.start())
    kvlog::err("Network check: the firewall check could not start\n");
  telemetry_start(data, crashed_before);

  set_pairing_services();
  set_destination_services();
  set_obs_request_routes();
  set_role_routes();
  set_test_cue_route();
  card_checks_start(options.standalone_camera || options.standalone_playback);
  kvsupport::diag_start(utf8(options.ffmpeg_dir));
  update_start(data);
  start_remote_endpoint(options, process, choice);
  kvlink::ControlServer server(control_server_config(choice, process.av_check));
  std::thread control_thread([&server, &bind, &options] { server.run(bind, static_cast<std::uint16_t>(options.control_port)); });

  RestartSupervision supervision;
  std::u16string own_path;
  std::u16string background_command;
  plan_restart(options, process, plan.pending_bind, running, supervision, own_path, background_command);

  kvpanel::PanelProgram& panel = kvpanel::panel_program();
  panel.previous_crash = crashed_before;
  panel.no_save = process.no_save;
  panel.own_path = own_path;
  panel.run_command = background_command;
  panel.fixed_address = plan.fixed_address;
  panel.restart_hold = process.hold_this_pc;
  panel.fixed_refused = plan.pending_bind;
  panel.via = kvpanel::via_text(bind);
  panel.read_obs = [](std::uint64_t now_ns) { return read_panel_obs(now_ns); };
  panel.projector_state = [] { return projector_status_json(read_projector_status()); };
  panel.obs_busy_reason = [] { return obs_restart_blocker(); };
  panel.standalone = [] {
    std::lock_guard<std::mutex> lock(kvoutput::output_role().role_mutex);
    return kvoutput::output_role().without_obs;
  };
  panel.role_ready = [] { return kvvc::session::camera_registered(); };
  kvpanel::PanelOptions panel_options{options.ui_port, options.ui_root_given, utf8(options.ui_root),
                                      options.ui_window && !options.hidden, &show};
  // The built-in VOD guide goes in front of the panel's own files.
  panel_options.file_hooks = [](kvhttp::FileHook& files) { kvvod::hook(files); };
  kvpanel::panel_start(panel_options);
  // With the panel on, Start at sign-in is brought in line with the user's recorded choice (the
  // command is empty without the panel, and then nothing is touched).
  kvcore::autostart_get_set(kvcore::run_key_location(own_path), process.no_save, background_command, 3);

  kvoutput::CameraOutput camera;
  const bool camera_failed = !camera.start(options.standalone_camera, picture_delay_ns(options));
  if (camera_failed) stop_requested.store(true);

  kvoutput::PlaybackOutput playback;
  if (options.standalone_playback && main_block.header) {
    std::array<kvoutput::PlaybackLane, kvoutput::kPlaybackSlots> lanes{};
    for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = {options.mix_gains[i].set != 0, options.mix_gains[i].gain};
    playback.start(main_block.header, aux_block.header, lanes, options.playback_endpoint, sound_delay_ms(options),
                   kvvc::playback::sound_server_factory());
  }
  const double deadline = options.seconds > 0 ? static_cast<double>(kvcore::mono_ns()) / 1e9 + options.seconds : 0;
  std::thread obs_watcher = start_obs_watcher(deadline);
  // While the feed is lost, OBS gets the Be Right Back slate through the feed block.
  std::thread slate_thread([&deadline, &main_block, &options] {
    kvoutput::brb_slate_thread(&deadline, main_block.header, options.standalone_camera);
  });

  wait_until_paired(deadline, main_block.header);
  kvos::File stats_ring;
  std::thread monitor_thread;
  if (!stop_or_deadline(deadline)) {
    stats_ring = open_stats_ring(kvcore::data_path("receiver-stats.ring"));
    monitor_thread = start_status_monitor(main_block, aux_block, stats_ring, deadline, bind, data);
    receive_media(options, process, bind, data, deadline, main_block, aux_block, recording ? &capture : nullptr,
                  recording ? &mux : nullptr, camera, playback);
  }

  stop_requested.store(true);
  control_thread.join();
  if (monitor_thread.joinable()) monitor_thread.join();
  if (obs_watcher.joinable()) obs_watcher.join();
  slate_thread.join();
  kvpanel::panel_stop();
  // The camera session, the sound playback, then the camera's publisher.
  camera.stop_session();
  playback.stop();
  camera.stop();
  kvnet::listen_address_file("");
  watcher.stop();
  firewall.stop();
  // A run bounded by --seconds ends for good: it never starts the receiver again.
  const bool supervise_restart = options.seconds <= 0;
  await_sessions_and_panel(supervise_restart, supervision);
  channel().main_block = nullptr;
  kvcapture::camera_gate_attach_block(nullptr);
  // The recorder finishes the open file before the capture object stops.
  capture.stop();
  kvcapture::capture_services().capture = nullptr;
  kvlink::pairing_services().capture_sender_changed = nullptr;
  if (stop_waiter.joinable()) stop_waiter.join();
  stop_event.close();
  telemetry_finish();
  kvsupport::clean_exit_marker(data, "receiver");
  kvlog::out("kv_receiver: stopped\n");
  std::fflush(stdout);
  if (supervise_restart) restart_supervisor(supervision);
  if (camera_failed) return kExitFailedStop;
  return startup_failed ? kExitFeedBlocks : kExitOk;
}

int receiver_main(const std::vector<std::u16string>& args, bool hidden) {
  // Output is UTF-8 already; every line must reach a log captured by the plug-in at once.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  startup_clock_init();

  ReceiverOptions options;
  ProcessValues process;
  if (const int code = parse_command_line(args, hidden, options, process); code >= 0) return code;
  if (options.peek) return peek_feed_block(options.name, options.peek_file);
  if (options.network_mark != 0) {
    no_save.store(process.no_save);
    return network_mark_command(options.network_mark == 1);
  }
  if (const int code = resolve_options(options, live_role_hooks()); code >= 0) return code;

  return run_receiver(options, process);
}

}  // namespace kvrx
