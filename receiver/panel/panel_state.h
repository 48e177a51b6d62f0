#pragma once
// What the panel polls: GET /api/state (pairing, the feed, OBS, the self test, the media clock, the
// paired PCs, the network) and the small versioned GET /api/status-ro for readers that only watch
// the feed. Both read the receiver state under its lock, build their text and change nothing.
//
// Texts from outside (PC names, scene and service names, reasons) go in escaped: quote and
// backslash backslashed, control bytes left out. The page puts every value in as text, never markup.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "receiver/link/network.h"
#include "receiver/link/rx_state.h"

namespace kvpanel {

// The live-state block of the OBS plug-in as one reading (the app reads it; the panel sits below).
struct ObsReading {
  bool block = false;  // the block exists and is ours
  int state = 0;       // 0 no usable OBS (see reason), 1 running and not streaming, 2 streaming
  std::string reason;  // why there is no state
  double live_seconds = 0;
  std::string service;
  std::string scene;
  int has_dorezo = 0, has_console = 0, shown = 0;
  std::uint32_t ack_seq = 0;
  int ack_ok = 0;
  std::string ack_text;
  int recording = 0;
  int extras = 0, extras_live = 0;
  std::string dest_err;
  bool program = false;  // the program snapshot was read
  std::uint32_t prog = 0;
  int dorezo_any = 0, dorezo_vis = 0, console_any = 0, console_vis = 0, card_vis = 0, prog_bind = 0;
  std::uint32_t flags = 0;
  int stream_busy = 0;
  int camera_in_scene = -1;  // -1: no state reported, or a block older than version 6
  std::string plats = "[]";  // the streaming platforms' live state (JSON array)
};
inline constexpr const char* k_no_obs_reason = "OBS isn't open, or Korvanel isn't loaded in it";

// The network as the panel shows it.
struct NetworkReading {
  kvnet::BindChoice bound;    // the choice listened on since start
  kvnet::BindChoice current;  // the network watcher's latest
  bool restart_pending = false;
  bool addr_changed = false;
  bool restart_hold = false;
  std::string fw = "unknown";
  std::string fixed_refused, fixed_why;
};

// What the state text needs besides the receiver state.
struct StateInputs {
  double now_s = 0;  // monotonic seconds, the receiver state's clock
  std::string me;    // this PC's name
  std::string via;   // how the feed reaches this PC
  ObsReading obs;
  NetworkReading net;
  // In capture-card mode the card sync summary, read before the state lock is taken; else empty.
  std::string card_summary;
  bool standalone = false;  // this receiver runs the streaming PC without OBS
  bool role_ready = false;  // that role runs, or the virtual camera is registered on this PC
};

// The receiver process's side, set once at start-up.
struct PanelProgram {
  bool previous_crash = false;
  bool no_save = false;
  std::u16string own_path;     // empty: the program's path is unknown (Start at sign-in unavailable)
  std::u16string run_command;  // the Start at sign-in command
  bool fixed_address = false;  // --bind or the restart hold
  bool restart_hold = false;
  std::string fixed_refused;   // the --bind address refused at start
  std::string via;
  // Reads the live-state block at that monotonic time; start-up sets it.
  std::function<ObsReading(std::uint64_t now_ns)> read_obs = [](std::uint64_t) {
    ObsReading r;
    r.reason = k_no_obs_reason;
    return r;
  };
  // The projector status for the panel ("proj"): empty when there is none; start-up sets it.
  std::function<std::string()> projector_state = [] { return std::string(); };
  // The scene edit relay's status object ("edit"): empty when there is none; start-up sets it.
  std::function<std::string()> edit_status = [] { return std::string(); };
  // The OBS change generation of the live-state block when it reads valid and fresh, else 0.
  std::function<std::int32_t(std::uint64_t now_ns)> obs_generation = [](std::uint64_t) { return 0; };
  // Whether this receiver runs without OBS, and whether that role is ready on this PC (it runs, or
  // the virtual camera is registered), each read under the role's own lock; start-up sets them.
  std::function<bool()> standalone = [] { return false; };
  std::function<bool()> role_ready = [] { return false; };
  // Why OBS is not idle for a network restart; null when it is.
  std::function<const char*()> obs_busy_reason = [] { return static_cast<const char*>(nullptr); };
};
PanelProgram& panel_program();
// Whether this copy can change Start at sign-in: only the copy that tools/install.sh put where the
// OBS plug-in starts it, with a command to register and settings that are kept.
bool autostart_available(const PanelProgram& p);

// A network restart chosen in the panel is pending, and when it may run (the system tick, ms):
// the network watcher carries it out.
inline std::atomic<bool>& network_restart_pending = kvnet::net_busy;
inline std::atomic<std::uint64_t>& network_restart_at_ms = kvnet::restart_deadline;

// "via" from the listening address.
std::string via_text(const std::string& address);

// The base object of GET /api/state, from a state and inputs (the caller holds no lock).
std::string panel_state_text(kvrx::State& st, const StateInputs& in);
// The base object for the program's own state and readings.
std::string panel_state_json();
StateInputs program_state_inputs();
// Start at sign-in can be changed by this copy: its path is known and it is the installed copy
// that the switch starts (another copy's switch could only ever fail).
bool autostart_changeable(std::u16string_view own_path);
// The whole GET /api/state reply: the base object and the router's members.
std::string panel_state_reply();

// GET /api/status-ro.
std::string status_ro_text(kvrx::State& st, double now_s);
std::string status_ro_json();

}  // namespace kvpanel
