#include "receiver/app/receiver_main.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/signals.h"
#include "receiver/app/bridge/rx_feed.h"
#include "receiver/app/command_line.h"
#include "receiver/app/status_monitor.h"
#include "receiver/app/peek.h"
#include "receiver/app/startup_clock.h"
#include "receiver/core/files.h"
#include "receiver/core/live_role.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/capture/ffmpeg.h"
#include "receiver/capture/media_loop.h"
#include "receiver/link/control_server.h"
#include "receiver/link/control_session.h"
#include "receiver/link/edit_grants.h"
#include "receiver/link/network.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/rx_ok.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"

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
  if (path.empty()) return false;
  std::string text;
  bool present = false;
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    present = true;
    char buffer[33];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    // More than 31 bytes is not a time this program wrote: no hold.
    if (n <= 31) text.assign(buffer, n);
  }
  if (present) std::remove(path.c_str());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return restart_hold_applies(text, kvcore::unix_millis() + k_ms_1601_to_1970);
}

int run_receiver(const ReceiverOptions& options, ProcessValues& process) {
  if (read_restart_hold()) process.hold_this_pc = true;
  if (!kvos::route_stop_signals(&stop_requested)) kvlog::err("receiver: console signals not routed; stop with the stop event\n");

  // Single instance: the Running lock marks a live receiver of this name.
  const std::string running_name = "Local\\KorvanelReceiverRunning-" + options.name;
  const std::string show_name = "Local\\KorvanelReceiverShow-" + options.name;
  kvos::ErrorCode lock_error{};
  kvos::NamedLock running = kvos::NamedLock::acquire(running_name, 0, &lock_error);
  if (!running) {
    if (kvos::NamedLock::held_elsewhere(running_name)) {
      if (!options.hidden) {
        kvos::NamedEvent show = kvos::NamedEvent::open(show_name);
        if (show) show.set();
      }
      kvlog::out("The Korvanel Receiver is already running on this PC (OBS starts it). Use its panel: OBS > Tools > Korvanel.\n");
    } else {
      kvlog::err("Could not reserve the Korvanel Receiver instance\n");
    }
    return kExitInstance;
  }
  kvos::NamedEvent show = kvos::NamedEvent::create(show_name, false);
  if (!show) {
    kvlog::err("Could not reserve the Korvanel Receiver instance\n");
    return kExitInstance;
  }

  const std::string data = kvcore::data_dir();
  if (data.empty()) {
    kvlog::err("receiver: the data folder could not be created (set XDG_DATA_HOME or HOME)\n");
    return kExitFailedStop;
  }
  startup_mark("config and paths ready");
  kvlog::out("receiver: crash reports are not built into this program yet\n");

  if (const int code = kvcapture::ffmpeg_startup(utf8(options.ffmpeg_dir), [](const char* step) { startup_mark(step); }); code != 0)
    return code;

  no_save.store(process.no_save);
  State& st = state();
  st.media_port = static_cast<std::uint16_t>(options.media_port);
  std::size_t paired_count = 0;
  std::string active_name;
  if (!process.no_save) {
    kvlink::pairing_store().load(st);
    kvlink::load_rx_ok(st);
    {
      kvlink::EditGrants& grants = kvlink::edit_grants_store();
      std::lock_guard<std::mutex> lock(grants.mutex);
      grants.load();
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
  if (paired_count >= 2) kvlog::out("%zu Gaming PCs paired; active: %s\n", paired_count, active_name.c_str());
  startup_mark("pairing store loaded");

  // No other thread runs yet, so the pairing fields are set without the lock.
  if (options.pair || (paired_count == 0 && options.ui_port == 0)) {
    kvlink::open_pairing_window_startup(st, static_cast<double>(kvcore::mono_ns()) / 1e9);
  }
  if (paired_count > 0 && !options.pair)
    kvlog::out("paired with %s (kv_receiver --pair to pair a different Gaming PC)\n", active_name.c_str());
  if (st.pairing_open && st.pairing_code.size() == 6) {
    const std::string& c = st.pairing_code;
    // The panel that would show the code is not part of this program, so the code is printed
    // whether or not stdout is a console: a code nobody can read would make pairing impossible.
    kvlog::out("\n  Now open Korvanel on your gaming PC and type this code:\n\n            %c %c %c   %c %c %c\n\n"
               "  Waiting... (code valid 10 minutes)\n\n", c[0], c[1], c[2], c[3], c[4], c[5]);
  }

  // Listen address: this PC only unless a usable --bind is given.
  kvnet::BindChoice choice;
  if (process.hold_this_pc) {
    kvlog::out("Address: 127.0.0.1 (this PC only: restart protection; the network is tried again in 10 minutes)\n");
  } else if (options.bind_given) {
    const std::uint32_t a = kvnet::parse_ipv4_strict(options.bind);
    if (a == 0) {
      kvlog::err("--bind requires a valid IPv4 address in the permitted range.\n");
      return kExitUsage;
    }
    if ((a >> 24) == 127) {
      choice.address = options.bind;
    } else {
      // The network checks that may allow other addresses are not part of this program yet.
      kvlog::out("--bind %s is not allowed right now (%s): listening on this PC only until it is\n", options.bind.c_str(), "unknown");
    }
  }
  kvnet::bound_choice() = choice;
  const std::string bind = choice.address;
  startup_mark("network address chosen");

  const std::string stop_name = "Local\\KorvanelReceiverStop-" + std::to_string(kvos::current_process_id());
  kvos::NamedEvent stop_event = kvos::NamedEvent::create(stop_name, true);
  std::thread stop_waiter;
  if (stop_event) {
    stop_waiter = std::thread([&stop_event] {
      while (!stop_requested.load())
        if (stop_event.wait(200)) stop_requested.store(true);
    });
  }

  kvbridge::RxMapping main_block, aux_block;
  bool startup_failed = false;
  if (!kvbridge::create_feed_blocks(main_block, aux_block, options.name)) {
    // The receiver cannot show anything without its main block: stop in order, and say it failed.
    stop_requested.store(true);
    startup_failed = true;
  }

  kvlink::ControlServerConfig server_config;
  server_config.bound = choice;
  server_config.session = [](kvlink::Session& session) {
    g_sessions.fetch_add(1);
    kvlink::control_session(session);
    g_sessions.fetch_sub(1);
  };
  kvlink::ControlServer server(server_config);
  std::thread control_thread([&server, &bind, &options] { server.run(bind, static_cast<std::uint16_t>(options.control_port)); });

  kvlog::out("receiver: panel, camera, playback, telemetry (and so the OBS watcher), diagnostics and the Be Right Back slate are not built into this program yet\n");
  const double deadline = options.seconds > 0 ? static_cast<double>(kvcore::mono_ns()) / 1e9 + options.seconds : 0;

  while (!stop_or_deadline(deadline)) {
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      if (state().paired) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kvos::File stats_ring;
  std::thread monitor_thread;
  if (!stop_or_deadline(deadline)) {
    stats_ring = open_stats_ring(kvcore::data_path("receiver-stats.ring"));
    MonitorSetup monitor;
    monitor.main = main_block.header;
    monitor.aux = aux_block.header;
    monitor.ring = &stats_ring;
    monitor.deadline = deadline;
    monitor.network_text = reach_text(bind);
    monitor_thread = std::thread(status_monitor_main, std::move(monitor));

    kvcapture::MediaLoopConfig loop;
    loop.bind = bind;
    loop.port = options.media_port;
    loop.latency_ms = options.latency_ms;
    loop.deadline = deadline;
    loop.main = main_block.header;
    loop.aux = aux_block.header;
    loop.stop = &stop_requested;
    kvcapture::run_media_loop(state(), loop);
  }

  stop_requested.store(true);
  control_thread.join();
  if (monitor_thread.joinable()) monitor_thread.join();
  const auto wait_began = std::chrono::steady_clock::now();
  while (g_sessions.load() > 0) {
    if (std::chrono::steady_clock::now() - wait_began > std::chrono::milliseconds(5000)) {
      kvlog::out("kv_receiver: requests still busy at exit; ending without teardown\n");
      std::fflush(stdout);
      std::_Exit(kExitFailedStop);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (stop_waiter.joinable()) stop_waiter.join();
  stop_event.close();
  kvlog::out("kv_receiver: stopped\n");
  std::fflush(stdout);
  return startup_failed ? kExitFailedStop : kExitOk;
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
  if (const int code = resolve_options(options, live_role_hooks()); code >= 0) return code;

  return run_receiver(options, process);
}

}  // namespace kvrx
