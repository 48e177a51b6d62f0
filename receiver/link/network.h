#pragma once
// The network the receiver listens on. An address is eligible only when it is this PC's Tailscale
// address or a verified home-network address (a private address of a physical Ethernet or Wi-Fi
// adapter whose network is known to be a Private one); without either the receiver listens on
// 127.0.0.1, this PC only. network.txt steers the choice, bind.txt remembers the last good address
// for the next start, listen-address.txt tells the OBS plug-in which address is in use.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/adapters.h"
#include "platform/clock.h"
#include "platform/wifi_signal.h"

namespace kvnet {

// --- address classes (IPv4 in host order) ---
constexpr bool is_loopback_addr(std::uint32_t a) { return (a >> 24) == 127; }
constexpr bool is_tailnet_addr(std::uint32_t a) { return (a & 0xFFC00000u) == 0x64400000u; }
constexpr bool is_private_addr(std::uint32_t a) {
  return (a >> 24) == 10 || (a & 0xFFF00000u) == 0xAC100000u || (a & 0xFFFF0000u) == 0xC0A80000u;
}
constexpr bool is_link_local_addr(std::uint32_t a) { return (a & 0xFFFF0000u) == 0xA9FE0000u; }

// Exactly four fields of 1 to 3 digits, each at most 255, no leading zero, nothing around them;
// 0 for anything else (so 0.0.0.0 is never eligible).
std::uint32_t parse_ipv4_strict(std::string_view text);
bool is_private_ipv4(std::string_view text);
// The system parser's reading of the text lies in 100.64.0.0/10.
bool is_tailnet_text(std::string_view text);

// Network kinds.
inline constexpr std::int32_t kind_none = 0, kind_tailscale = 1, kind_lan = 2, kind_public = 3;
const char* network_kind_name(std::int32_t kind);
const char* adapter_type_name(std::uint32_t if_type);

// One IPv4 address of one adapter.
struct AdapterInfo {
  std::string address;         // dotted
  std::uint32_t if_type = 0;   // 6 Ethernet, 71 Wi-Fi
  bool up = false;
  bool has_gateway = false;
  bool hardware_preferred = false;
  std::string description;     // ASCII; other characters are "?"
  std::int32_t category = 0;   // 0 unknown, 1 public, 2 private, 3 domain
  std::uint32_t prefix_len = 0;
  std::string network_name;
  std::string adapter_id;      // lower case
  std::string network_id;      // lower case; empty when unknown
  std::string category_from;   // what gave the category, in words; empty when unknown
};

struct BindChoice {
  std::string address = "127.0.0.1";
  std::int32_t kind = kind_none;
  std::int32_t prefix_len = 32;
  std::string reason = "no Tailscale or verified Private home network";
  std::int32_t alt_kind = kind_none;
  std::string network_name;
  std::string adapter_id;
  std::string network_id;
  std::int32_t if_type = 0;
  std::int32_t category = 0;
  std::string category_from;  // what gave the chosen adapter's category, in words
};

// One address of the adapter table with the profile of its network, as the decision reads it.
AdapterInfo adapter_info_of(const kvos::AdapterAddress& address, const kvos::NetworkProfile& profile);

// Every IPv4 address of this PC with its network profile; empty on failure. Can stall: callers go
// through AdapterProbe.
std::vector<AdapterInfo> enumerate_adapters();

// One enumeration in flight, shared between its thread and every caller waiting for it.
class AdapterProbe {
 public:
  using Enumerate = std::function<std::vector<AdapterInfo>()>;

  // The process-wide slot, enumerating with enumerate_adapters.
  static bool refresh(std::vector<AdapterInfo>& out, std::uint32_t wait_ms);

  // A slot of its own (tests give their own enumeration).
  class Slot {
   public:
    explicit Slot(Enumerate enumerate) : enumerate_(std::move(enumerate)) {}
    // True and the list when an enumeration finished within wait_ms. A late enumeration keeps
    // running and its list serves the next refresh, however old it is by then.
    bool refresh(std::vector<AdapterInfo>& out, std::uint32_t wait_ms);

   private:
    Enumerate enumerate_;
    std::mutex mutex_;
    std::shared_ptr<AdapterProbe> in_flight_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::vector<AdapterInfo> list_;
};

// --- adapter tests and the decision ---
bool adapter_home_usable(const AdapterInfo& a);
bool adapter_home_private(const AdapterInfo& a);
bool adapter_is_tailscale(const AdapterInfo& a);

// Network choice of network.txt.
inline constexpr int choice_auto = 0, choice_tailscale = 1, choice_lan = 2;

BindChoice pick_network(const std::vector<AdapterInfo>& list, std::string_view preferred, int choice);
BindChoice choice_from_adapter(const AdapterInfo& a, std::int32_t kind, std::string_view reason);
BindChoice fixed_address_eligibility(const std::vector<AdapterInfo>& list, std::string_view address);
// Why a fixed address is refused: "public", "domain", "unknown" or "missing".
const char* firewall_category(const std::vector<AdapterInfo>& list, std::string_view address);

// Logs that the adapters' question got no answer within the seconds, naming what did not answer.
void log_network_unanswered(unsigned long seconds);

// What the start-up choice waits with; tests give their own clock, sleep and adapter refresh.
struct ChooseEnv {
  std::function<bool(std::vector<AdapterInfo>&, std::uint32_t)> refresh = AdapterProbe::refresh;
  const kvos::Clock* clock = &kvos::system_clock();
  std::function<void(std::uint32_t ms)> sleep = kvos::sleep_ms;
};
BindChoice choose_listen_address(bool background_start, const ChooseEnv& env = ChooseEnv());

// Set when the start-up choice found the home-network address moved since the last run.
extern std::atomic<bool> addr_changed;

// The choice the receiver listens on: written once at start-up before the worker threads start,
// only read afterwards.
BindChoice& bound_choice();
// The copy the panel shows, under its own lock; the network watcher replaces it after each check
// unless the address is fixed.
BindChoice published_choice();
void publish_choice(const BindChoice& choice);
// Guards the published choice, the refused address's category and the firewall word; the panel
// reads them under it. Never held together with the network choice lock.
std::mutex& published_state_mutex();

// --- files of the data folder (nothing is written with --no-save) ---
int read_network_choice();
bool write_network_choice(std::string_view word);
std::string read_bind_address();
void save_bind_address(const BindChoice& choice);
void listen_address_file(std::string_view address);

// --- peers ---
bool peer_allowed(std::uint32_t peer, const BindChoice& bound);
bool peer_is_local(std::uint32_t peer, std::uint32_t local);

// --- the network watcher ---
// The start-up decision is final for the life of the process; the watcher keeps it honest. A
// verified binding (Tailscale or home network) that stops being eligible stops the receiver, so
// that the next start decides afresh; a receiver on this PC only restarts as soon as an eligible
// address comes up; a refused --bind address is taken once it becomes eligible.

// The panel asks for a check now; the watcher takes and clears it.
extern std::atomic<bool> recheck_requested;
// A network choice made in the panel: network.txt is written and the restart is due at this tick
// (ms; 0 when none). `net_busy` shows the panel that it is being applied; the watcher clears it when
// the restart is deferred and tries again every pass while the deadline stands.
extern std::atomic<std::uint64_t> restart_deadline;
extern std::atomic<bool> net_busy;
// The panel holds it while writing network.txt and setting the deadline, the watcher while reading
// both, so that the watcher never sees a new choice without its restart.
std::mutex& network_choice_mutex();
// Set by the watcher when it takes a re-check request; the firewall check takes it.
extern std::atomic<bool> firewall_recheck_requested;
// Why the refused --bind address is still refused ("public", "domain", "unknown", "missing");
// empty when none was refused.
std::string refused_address_category();
void set_refused_address_category(std::string_view category);

struct WatchSetup {
  BindChoice bound;                   // the choice listened on
  bool fixed_address = false;         // from --bind or restart protection: never moved, never published
  bool hold_this_pc = false;          // restart protection: ends after about ten minutes
  std::string refused_fixed_address;  // the --bind address refused at start-up; empty when none
};

struct WatchEnv {
  std::function<bool(std::vector<AdapterInfo>&, std::uint32_t)> refresh = AdapterProbe::refresh;
  const kvos::Clock* clock = &kvos::system_clock();
  std::function<int()> network_choice = read_network_choice;
  // Asks for a restart that is granted only when safe (false: deferred, ask again later). Unset:
  // granted at once.
  std::function<bool(const char* who)> restart_receiver;
  std::atomic<bool>* stop = nullptr;               // null: the receiver's stop flag
  std::atomic<bool>* restart_requested = nullptr;  // null: the receiver's restart flag
};

// The watcher's passes, one at a time; the thread runs one a second.
class NetworkWatch {
 public:
  NetworkWatch(WatchSetup setup, WatchEnv env);
  // One pass; false when the watcher is done (stop asked, or it stopped or restarted the receiver).
  bool pass();
  std::uint64_t passes() const { return passes_; }

 private:
  bool leave_and_stop_receiver(const char* why);
  WatchSetup setup_;
  WatchEnv env_;
  std::atomic<bool>& stop_;
  std::atomic<bool>& restart_;
  bool verified_ = false;
  std::uint64_t passes_ = 0;
  std::uint64_t next_check_ms_ = 0;
  bool unanswered_ = false;
  std::uint64_t unanswered_deadline_ms_ = 0;
};

// The watcher's thread; stopping asks it to leave and joins it.
class NetworkWatcher {
 public:
  NetworkWatcher() = default;
  ~NetworkWatcher() { stop(); }
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  bool start(WatchSetup setup, WatchEnv env = WatchEnv());
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_asked_ = false;
};

// --- Wi-Fi signal ---
// An open WLAN client of the system; a default one has no client (no interface has a signal).
struct WlanHandle {
  kvos::WifiClient client;
  // The system's client (on Windows the WLAN client of version 2).
  static WlanHandle open() { return WlanHandle{kvos::WifiClient::open()}; }
};
// ,"signal_dbm":N for the interface's received signal strength, or "" (no handle, no such interface,
// a level that does not read). Appended to an adapter's JSON object by the diagnostics' list.
std::string wifi_signal_json(const WlanHandle* handle, std::string_view interface_name);
// The same over the text of a kernel wireless table.
std::string wifi_signal_from_table(std::string_view table, std::string_view interface_name);

}  // namespace kvnet
