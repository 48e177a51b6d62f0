/*
 * Decides which address the receiver listens on, which peers may reach it, and whether that choice
 * still holds. AdapterProbe lists the adapters on a worker thread, pick_network ranks them, and
 * choose_listen_address repeats both at start, guided by network.txt and bind.txt, until it has an
 * address or runs out of time. NetworkWatcher then runs NetworkWatch::pass about once a second,
 * which publishes the current choice or asks for a restart when the binding no longer fits. The
 * published choice and the refused category share one mutex; requests arrive through atomics.
 */
#include "receiver/link/network.h"

#include <exception>
#include <thread>

#include "platform/adapters.h"
#include "platform/file.h"
#include "platform/net.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/rx_process.h"

namespace kvnet {

// Set when a home-network address is chosen that differs from the one bind.txt held at the start.
std::atomic<bool> addr_changed{false};

// Guards both the published choice and the refused address category. It is never deleted, so a
// thread still running during process exit can lock it.
std::mutex& published_state_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {
BindChoice& published_slot() {
  static BindChoice* c = new BindChoice;
  return *c;
}
}  // namespace

BindChoice& bound_choice() {
  static BindChoice* c = new BindChoice;
  return *c;
}

// Returns a copy made under the lock, so the caller can read the strings while the watcher
// publishes a new choice.
BindChoice published_choice() {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  return published_slot();
}

void publish_choice(const BindChoice& choice) {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  published_slot() = choice;
}

// --- address texts ---

std::uint32_t parse_ipv4_strict(std::string_view text) {
  std::uint32_t result = 0;
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stops after three digits; a fourth then fails the dot or end check. The limit also keeps
    // `value` from overflowing.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return 0;
    result = (result << 8) | value;
  }
  return i == text.size() ? result : 0;
}

bool is_private_ipv4(std::string_view text) { return is_private_addr(parse_ipv4_strict(text)); }

bool is_tailnet_text(std::string_view text) {
  std::uint32_t a = 0;
  return kvos::parse_ipv4_system(text, &a) && is_tailnet_addr(a);
}

const char* network_kind_name(std::int32_t kind) {
  switch (kind) {
    case kind_tailscale: return "tailscale";
    case kind_lan: return "lan";
    case kind_public: return "public";
    default: return "none";
  }
}

const char* adapter_type_name(std::uint32_t if_type) {
  if (if_type == 71) return "wifi";
  if (if_type == 6) return "ethernet";
  return "";
}

// --- enumeration ---

namespace {

// One byte per UTF-16 unit: ASCII kept, everything else "?".
std::string ascii_description(std::string_view utf8) {
  std::string out;
  for (char16_t u : kvcore::wide_from_utf8(utf8)) out.push_back(u < 128 ? static_cast<char>(u) : '?');
  return out;
}

std::string network_name_text(std::string_view utf8) {
  std::u16string wide = kvcore::wide_from_utf8(utf8);
  // The limit counts UTF-16 units, so the UTF-8 result can be longer than 64 bytes.
  if (wide.size() > 64) wide.resize(64);
  return kvcore::utf8_from_wide(wide);
}

}  // namespace

AdapterInfo adapter_info_of(const kvos::AdapterAddress& r, const kvos::NetworkProfile& p) {
  AdapterInfo a;
  a.address = kvos::format_ipv4(r.address);
  a.if_type = r.type;
  a.up = r.up;
  a.has_gateway = r.has_gateway;
  a.hardware_preferred = r.hardware && r.preferred;
  a.description = ascii_description(p.description);
  a.category = p.category;
  a.prefix_len = r.prefix_len;
  a.network_name = network_name_text(p.network_name);
  // Both identifiers are lowered here because later checks compare them with plain equality; a
  // change of letter case must not look like another adapter or network.
  a.adapter_id = kvcore::ascii_lower(r.if_name);
  a.network_id = kvcore::ascii_lower(p.network_id);
  a.category_from = p.category_from;
  return a;
}

std::vector<AdapterInfo> enumerate_adapters() {
  std::vector<kvos::AdapterAddress> raw;
  // A failed query gives the same empty list as a PC without adapters.
  if (!kvos::enumerate_adapter_addresses(&raw)) return {};
  const auto profiles = kvos::network_profile_source();
  std::vector<AdapterInfo> out;
  out.reserve(raw.size());
  for (const auto& r : raw) out.push_back(adapter_info_of(r, profiles->profile(r)));
  return out;
}

bool AdapterProbe::Slot::refresh(std::vector<AdapterInfo>& out, std::uint32_t wait_ms) {
  // The deadline is set before the lock and the thread start, so both count against the caller's
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::shared_ptr<AdapterProbe> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At most one enumeration is in flight per slot. If a query takes 15 s and the caller gives up
    // after 10 s, the next refresh joins the same query and does not start a second thread behind
    // a stuck one.
    if (!in_flight_) {
      auto fresh = std::make_shared<AdapterProbe>();
      try {
        // The detached thread owns the probe and a copy of the function, so it uses neither the
        // slot nor the caller's list and may finish after the caller has given up.
        std::thread([fresh, enumerate = enumerate_] {
          std::vector<AdapterInfo> list;
          try {
            list = enumerate();
          } catch (const std::exception&) {
            list.clear();  // a failed enumeration is an empty one
          }
          std::lock_guard<std::mutex> probe_lock(fresh->mutex_);
          fresh->list_ = std::move(list);
          fresh->done_ = true;
          fresh->done_cv_.notify_all();
        }).detach();
      } catch (const std::exception&) {
        return false;  // no thread: nothing in flight, the next refresh tries again
      }
      in_flight_ = fresh;
    }
    probe = in_flight_;
  }
  {
    std::unique_lock<std::mutex> lock(probe->mutex_);
    // On a timeout in_flight_ stays set and `out` is untouched, so a later call can still collect
    // this answer.
    if (!probe->done_cv_.wait_until(lock, deadline, [&] { return probe->done_; })) return false;
    out = probe->list_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Several callers can wait on one probe. The first to get here clears it; a later one must not
  // clear a newer probe that has been started since.
  if (in_flight_ == probe) in_flight_.reset();
  return true;
}

bool AdapterProbe::refresh(std::vector<AdapterInfo>& out, std::uint32_t wait_ms) {
  // One slot for the whole process, never deleted, so all callers share the same query.
  static Slot* slot = new Slot(enumerate_adapters);
  return slot->refresh(out, wait_ms);
}

// --- adapter tests ---

bool adapter_home_usable(const AdapterInfo& a) {
  if (!a.up || !a.has_gateway || !a.hardware_preferred || a.adapter_id.empty()) return false;
  if (a.if_type != 6 && a.if_type != 71) return false;
  // These bounds match the ones in peer_allowed, which builds its subnet mask from this prefix
  // length.
  if (a.prefix_len < 8 || a.prefix_len > 31) return false;
  if (!is_private_ipv4(a.address)) return false;
  // Substrings looked for in the lowered description. They catch virtual and tunnel adapters that
  // otherwise look like Ethernet with a private address; "Hyper-V Virtual Ethernet Adapter", for
  // one, stops at the first entry.
  static const char* const refused[] = {"hyper-v", "vethernet", "virtualbox", "vmware", "wsl",
                                        "tap-",    "wintun",    "wireguard",  "tailscale", "zerotier",
                                        "openvpn", "vpn",       "loopback"};
  const std::string d = kvcore::ascii_lower(a.description);
  for (const char* r : refused)
    if (d.find(r) != std::string::npos) return false;
  return true;
}

bool adapter_home_private(const AdapterInfo& a) {
  // Category 2 is the one accepted as Private. The network must also have an identity, because the
  // watcher later compares it to notice a move to another network with the same address.
  return adapter_home_usable(a) && a.category == 2 && !a.network_id.empty();
}

bool adapter_is_tailscale(const AdapterInfo& a) {
  if (!a.up || a.adapter_id.empty() || !is_tailnet_addr(parse_ipv4_strict(a.address))) return false;
  const std::string d = kvcore::ascii_lower(a.description);
  // The whole description has to match. A mere mention of the word is not enough, and the address
  // must also lie in the tailnet range.
  return d == "tailscale" || d == "tailscale tunnel";
}

// --- the decision ---

BindChoice choice_from_adapter(const AdapterInfo& a, std::int32_t kind, std::string_view reason) {
  BindChoice c;
  c.address = a.address;
  c.adapter_id = a.adapter_id;
  c.network_id = a.network_id;
  c.if_type = static_cast<std::int32_t>(a.if_type);
  c.category = a.category;
  c.category_from = a.category_from;
  c.kind = kind;
  c.reason = std::string(reason);
  // Only a home network keeps its real prefix, which peer_allowed turns into a subnet. Tailscale
  // peers are judged by the tailnet range, so 32 stands there.
  c.prefix_len = kind == kind_lan ? static_cast<std::int32_t>(a.prefix_len) : 32;
  c.network_name = kind == kind_lan ? a.network_name : std::string();
  c.alt_kind = kind_none;
  return c;
}

BindChoice pick_network(const std::vector<AdapterInfo>& list, std::string_view preferred, int choice) {
  const AdapterInfo* t = nullptr;
  const AdapterInfo* h = nullptr;
  const AdapterInfo* p = nullptr;
  for (const auto& r : list) {
    // An address that cannot be resolved to a single adapter is skipped, since later checks look
    // the adapter up by address again.
    if (!r.up || !kvcore::find_unique_by_name(list, r.address)) continue;
    // The first match is kept unless a later one has the preferred address, so the saved address
    // wins among several candidates of one kind.
    if (adapter_is_tailscale(r) && (!t || r.address == preferred)) t = &r;
    if (adapter_home_private(r)) {
      if (!h || r.address == preferred) h = &r;
    } else if (adapter_home_usable(r) && (!p || r.category == 1)) {
      p = &r;
    }
  }
  // The home network wins when it was chosen, or under auto when there is no Tailscale. With both
  // present, auto takes Tailscale and names the home network in alt_kind. The LAN choice without a
  // home network still falls through to Tailscale.
  if (choice != choice_tailscale && h && (choice == choice_lan || !t)) {
    BindChoice c = choice_from_adapter(*h, kind_lan, "home network");
    if (t) c.alt_kind = kind_tailscale;
    return c;
  }
  // Nothing can be bound here, so the address keeps its default. The kind, reason and alt_kind
  // tell the user why, and what the other choice would offer.
  if (!t) {
    BindChoice c;
    if (choice == choice_tailscale && h) c.alt_kind = kind_lan;
    if (choice != choice_tailscale && p) {
      c.kind = kind_public;
      c.reason = "the home network could not be verified as Private";
      if (p->category == 1) c.network_name = p->network_name;
      c.if_type = static_cast<std::int32_t>(p->if_type);
      c.category = p->category;
      c.category_from = p->category_from;
    }
    return c;
  }
  BindChoice c = choice_from_adapter(*t, kind_tailscale, "this PC's Tailscale address");
  if (h) c.alt_kind = kind_lan;
  return c;
}

BindChoice fixed_address_eligibility(const std::vector<AdapterInfo>& list, std::string_view address) {
  const auto r = kvcore::find_unique_by_name(list, address);
  if (r && adapter_is_tailscale(*r)) return choice_from_adapter(*r, kind_tailscale, "fixed Tailscale address");
  if (r && adapter_home_private(*r)) return choice_from_adapter(*r, kind_lan, "fixed home-network address");
  BindChoice c;
  // A loopback address is accepted as given and keeps the default kind. Any other ineligible one
  // comes back as kind_public without its address, so the caller cannot bind it by mistake.
  if (is_loopback_addr(parse_ipv4_strict(address))) {
    c.address = std::string(address);
  } else {
    c.kind = kind_public;
    c.reason = "fixed address is ineligible";
  }
  return c;
}

const char* firewall_category(const std::vector<AdapterInfo>& list, std::string_view address) {
  const auto r = kvcore::find_unique_by_name(list, address);
  if (!r) return "missing";
  if (r->category == 1) return "public";
  if (r->category == 3) return "domain";
  // Covers the remaining categories, 2 included: an adapter can be marked Private and still be
  // refused for its type or description.
  return "unknown";
}

namespace {
// The saved address is up on an adapter whose network can be told apart, but that network is not
// (or no longer) trusted as the home network: waiting cannot change that, only the user's mark can.
// Without the network's identity (the router not yet in the neighbour table) it may still become
// known, so that case is waited for.
bool saved_address_untrusted(const std::vector<AdapterInfo>& list, const std::string& saved) {
  const auto r = kvcore::find_unique_by_name(list, saved);
  return r && adapter_home_usable(*r) && !r->network_id.empty() && !adapter_home_private(*r);
}
}  // namespace

void log_network_unanswered(unsigned long seconds) {
  kvlog::out("Network check: %s did not answer within %lu s\n", kvos::network_answerer_name(), seconds);
}

BindChoice choose_listen_address(bool background_start, const ChooseEnv& env) {
  const int choice = read_network_choice();
  std::string saved = read_bind_address();
  // Keeps the text from the file, because `saved` is cleared next when it belongs to the kind of
  // network the user did not choose. The comparison at the end needs the original.
  const std::string as_read = saved;
  if (choice == choice_lan && is_tailnet_text(saved)) saved.clear();
  if (choice == choice_tailscale && is_private_ipv4(saved)) saved.clear();
  // Seconds to wait for an address: 90 for a saved one in a background start, when the network may
  // still be coming up, and 5 otherwise. Without a saved address it is 5 in the background and 0
  // in the foreground, which still makes one query.
  const double limit = !saved.empty() ? (background_start ? 90.0 : 5.0) : (background_start ? 5.0 : 0.0);
  const std::uint64_t start_ns = env.clock->mono_ns();

  BindChoice result;
  const char* suffix = "";
  for (;;) {
    std::vector<AdapterInfo> list;
    if (!env.refresh(list, 10000)) {
      log_network_unanswered(10);
      list.clear();
    }
    result = pick_network(list, saved, choice);
    // Measured after the query, so a silent one counts in full: with a limit of 5 s, a single
    // unanswered wait of 10 s already ends the search.
    const bool expired = static_cast<double>(env.clock->mono_ns() - start_ns) / 1e9 >= limit;
    if (!saved.empty() && result.address == saved) {
      kvlog::out("Address: %s (saved) on %s\n", result.address.c_str(), network_kind_name(result.kind));
      return result;
    }
    const bool untrusted = !saved.empty() && saved_address_untrusted(list, saved);
    if (result.kind == kind_tailscale || result.kind == kind_lan) {
      // With no saved address there is nothing better to wait for, so the first eligible network
      // is taken at once.
      if (saved.empty()) break;
      if (untrusted) {
        suffix = "; the saved one's network is no longer marked as your home network";
        break;
      }
      // Under auto, a Tailscale address replaces the saved one without waiting. A home-network
      // result waits until the limit, since the saved address may still appear.
      if (expired || (choice == choice_auto && result.kind == kind_tailscale)) {
        suffix = "; the saved one is gone";
        break;
      }
    } else if (untrusted) {
      // bind.txt stays: once the network is marked again, the next start takes the same address.
      kvlog::out("Address: 127.0.0.1 for now: the saved address %s is up, but its network is no longer marked as "
                 "your home network: to let the gaming PC in, mark it in the panel (\"Yes, this is my home "
                 "network\"), or use Tailscale\n",
                 saved.c_str());
      return result;
    } else if (expired) {
      if (!saved.empty())
        kvlog::out("Address: 127.0.0.1 for now: the saved address %s did not come up within %.0f s (%s)\n",
                   saved.c_str(), limit, result.reason.c_str());
      else
        kvlog::out("Address: 127.0.0.1 (this PC only: %s): to let the gaming PC in, mark your home network in the "
                   "panel, or use Tailscale\n",
                   result.reason.c_str());
      return result;
    }
    env.sleep(1000);
  }
  kvlog::out("Address: %s (%s%s)\n", result.address.c_str(), result.reason.c_str(), suffix);
  if (!as_read.empty() && as_read != result.address && result.kind == kind_lan) addr_changed = true;
  save_bind_address(result);
  return result;
}

// --- files ---

namespace {

std::string data_file(std::string_view name) {
  // An unavailable data folder becomes an empty path, which the callers below treat as a failed
  // read or a skipped write.
  try {
    return kvcore::data_path(name);
  } catch (const std::exception&) {
    return {};
  }
}

// Missing is kept apart from failed because read_network_choice answers them differently.
enum class ReadOutcome { ok, missing, failed };

// At most `limit` bytes of a small file of the data folder.
ReadOutcome read_head(std::string_view name, std::size_t limit, std::string* out) {
  out->clear();
  const std::string path = data_file(name);
  if (path.empty()) return ReadOutcome::failed;
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::all;
  kvos::ErrorCode error = 0;
  kvos::File f = kvos::File::open(path, o, &error);
  if (!f) {
    return error == kvos::err::file_not_found || error == kvos::err::path_not_found ? ReadOutcome::missing
                                                                                    : ReadOutcome::failed;
  }
  // The buffer is sized for the read and then cut to the bytes received, so a shorter file is
  // normal. A result of exactly `limit` bytes may be only the start of a longer file.
  out->resize(limit);
  const std::int64_t n = f.read_full(out->data(), limit);
  if (n < 0) {
    out->clear();
    return ReadOutcome::failed;
  }
  out->resize(static_cast<std::size_t>(n));
  return ReadOutcome::ok;
}

void trim_trailing_crlf_space(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
}

bool eligible_saved_address(std::string_view text) { return is_tailnet_text(text) || is_private_ipv4(text); }

}  // namespace

int read_network_choice() {
  std::string text;
  const ReadOutcome r = read_head("network.txt", 32, &text);
  // No file means that the user never chose, so auto applies. An unreadable, overlong or unknown
  // text falls back to Tailscale only, so a damaged file cannot open the home network. The words
  // must match exactly: "LAN" also ends as Tailscale only.
  if (r == ReadOutcome::missing) return choice_auto;
  if (r == ReadOutcome::failed || text.size() >= 32) return choice_tailscale;
  trim_trailing_crlf_space(text);
  if (text == "auto") return choice_auto;
  if (text == "lan") return choice_lan;
  return choice_tailscale;
}

bool write_network_choice(std::string_view word) {
  // The word is written as given; one that read_network_choice does not know will read back as the
  // Tailscale choice.
  if (kvrx::no_save) return false;
  const std::string path = data_file("network.txt");
  if (path.empty()) return false;
  return kvcore::write_file_atomic(path, std::string(word) + "\r\n");
}

std::string read_bind_address() {
  std::string text;
  if (read_head("bind.txt", 63, &text) != ReadOutcome::ok) return {};
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  trim_trailing_crlf_space(text);
  // The file can be edited by hand, so its text is checked again: anything but a tailnet or
  // private address counts as no saved address.
  return eligible_saved_address(text) ? text : std::string();
}

void save_bind_address(const BindChoice& choice) {
  if (kvrx::no_save || !eligible_saved_address(choice.address)) return;
  // Skips the write and its log line when the file already holds this address.
  if (read_bind_address() == choice.address) return;
  const std::string path = data_file("bind.txt");
  if (path.empty()) return;
  if (kvcore::write_file_atomic(path, choice.address + "\r\n"))
    kvlog::out("Address saved for next time: %s\n", choice.address.c_str());
}

void listen_address_file(std::string_view address) {
  if (kvrx::no_save) return;
  const std::string path = data_file("listen-address.txt");
  if (path.empty()) return;
  if (address.empty()) {
    kvos::remove_file(path);
    return;
  }
  // Written under a temporary name and then moved into place, so a reader sees a complete line and
  // never a half-written one. An empty address removes the file instead.
  const std::string tmp = path + ".tmp";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.share = kvos::Share::none;
  kvos::File f = kvos::File::open(tmp, o);
  if (!f) return;
  const std::string line = std::string(address) + "\r\n";
  const bool written = f.write_all(line.data(), line.size());
  // The close result counts as well, because a write error may only show up there; without both
  // the move is not tried.
  const bool closed = f.close();
  if (!written || !closed || !kvos::move_replace(tmp, path, false)) {
    // No stale address may stay behind for the plug-in to read.
    kvos::remove_file(tmp);
    kvos::remove_file(path);
  }
}

// --- peers ---

bool peer_allowed(std::uint32_t peer, const BindChoice& bound) {
  // Loopback is admitted whatever the binding is. With kind none or public it is the only peer
  // that gets in.
  if (is_loopback_addr(peer)) return true;
  if (bound.kind == kind_tailscale) return is_tailnet_addr(peer);
  if (bound.kind == kind_lan) {
    const std::uint32_t local = parse_ipv4_strict(bound.address);
    if (!is_private_addr(local) || !is_private_addr(peer) || bound.prefix_len < 8 || bound.prefix_len > 31)
      return false;
    const std::uint32_t mask = 0xFFFFFFFFu << (32 - bound.prefix_len);
    return (peer & mask) == (local & mask);
  }
  return false;
}

bool peer_is_local(std::uint32_t peer, std::uint32_t local) {
  // A tailnet peer counts as local only when this end of the connection is a tailnet or loopback
  // address too. Other peers are judged by their own address alone.
  if (!is_tailnet_addr(peer)) return is_loopback_addr(peer) || is_private_addr(peer) || is_link_local_addr(peer);
  return is_tailnet_addr(local) || is_loopback_addr(local);
}

}  // namespace kvnet

// --- the network watcher ---

namespace kvnet {

// Makes the next pass query at once and not wait for its schedule. pass() also hands the request
// on through firewall_recheck_requested.
std::atomic<bool> recheck_requested{false};
std::atomic<bool> firewall_recheck_requested{false};
// Tick milliseconds at which the watcher restarts the receiver; 0 means that no restart is
// planned.
std::atomic<std::uint64_t> restart_deadline{0};
std::atomic<bool> net_busy{false};

// pass() holds this while it reads the choice and the restart deadline, so a writer that changes
// both under the same lock is never seen halfway.
std::mutex& network_choice_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

namespace {
std::string& refused_category_slot() {
  static std::string* s = new std::string;
  return *s;
}

constexpr std::uint32_t k_answer_wait_ms = 10000;
constexpr std::uint64_t k_unanswered_limit_ms = 120000;
constexpr std::uint64_t k_unanswered_retry_ms = 5000;
constexpr std::uint64_t k_verified_check_ms = 10000;
constexpr std::uint64_t k_unverified_check_ms = 30000;
// Counted in passes, not in time. With the watcher's pause of 1 s between them, 600 passes take at
// least about ten minutes, and longer when queries are slow.
constexpr std::uint64_t k_hold_passes = 600;

// The adapter behind a verified binding is still the one it was bound to, and still eligible.
bool binding_still_eligible(const std::vector<AdapterInfo>& list, const BindChoice& bound, int choice,
                            bool restart_pending) {
  const auto r = kvcore::find_unique_by_name(list, bound.address);
  if (!r || r->adapter_id != bound.adapter_id) return false;
  if (bound.kind == kind_tailscale) return adapter_is_tailscale(*r);
  if (!adapter_home_private(*r) || static_cast<std::int32_t>(r->prefix_len) != bound.prefix_len ||
      r->network_id != bound.network_id)
    return false;
  // A home network under the Tailscale-only choice stays only while the panel's own restart is on
  // its way (it says why); a hand-edited network.txt ends the binding now.
  return choice != choice_tailscale || restart_pending;
}
}  // namespace

std::string refused_address_category() {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  return refused_category_slot();
}

void set_refused_address_category(std::string_view category) {
  std::lock_guard<std::mutex> lock(published_state_mutex());
  refused_category_slot() = std::string(category);
}

// The initializers of stop_, restart_ and verified_ read env_ and setup_, so those two must stay
// declared before them in the class. Null pointers in the environment select the process-wide
// flags.
NetworkWatch::NetworkWatch(WatchSetup setup, WatchEnv env)
    : setup_(std::move(setup)),
      env_(std::move(env)),
      stop_(env_.stop ? *env_.stop : kvrx::stop_requested),
      restart_(env_.restart_requested ? *env_.restart_requested : kvrx::restart_requested),
      verified_(setup_.bound.kind == kind_tailscale || setup_.bound.kind == kind_lan) {}

bool NetworkWatch::leave_and_stop_receiver(const char* why) {
  kvlog::out("%s", why);
  // The address file goes first, so that no reader picks up an address about to close. The restart
  // flag is set before the stop flag: whoever sees the stop also sees that a restart is wanted.
  // Returning false lets pass() end the watcher directly.
  listen_address_file("");
  restart_.store(true);
  stop_.store(true);
  return false;
}

// One round of the watch; false ends the watcher's thread. Due restarts come first, since they
// need no adapter list. The query follows, then the checks that depend on its answer.
bool NetworkWatch::pass() {
  if (stop_.load()) return false;
  auto restart = [this](const char* who) {
    // The hook may answer false to put the restart off. The pass then goes on with the old
    // binding, and a later pass tries again if the cause is still there.
    if (env_.restart_receiver) return env_.restart_receiver(who);
    kvlog::out("%s: restarting the Receiver\n", who);
    restart_.store(true);
    stop_.store(true);
    return true;
  };
  auto end_pass = [this] {
    ++passes_;
    return true;
  };
  const std::uint64_t deadline = restart_deadline.load();
  if (deadline != 0 && env_.clock->tick_ms() >= deadline) {
    if (restart("Network choice")) return false;
    net_busy.store(false);  // deferred: the panel may be used again; the deadline stays for the next pass
  }
  if (setup_.hold_this_pc && passes_ >= k_hold_passes && restart("Network hold over")) return false;

  // exchange takes the request exactly once, so one that arrives after this point waits for the
  // next pass.
  const bool recheck = recheck_requested.exchange(false);
  const std::uint64_t now = env_.clock->tick_ms();
  if (recheck) firewall_recheck_requested.store(true);
  // A verified binding whose query stayed silent for 120 s is not asked again: this pass gives it up.
  const bool ask = !(verified_ && unanswered_ && now >= unanswered_deadline_ms_);
  if (ask && !recheck && now < next_check_ms_) return end_pass();
  std::uint32_t wait = k_answer_wait_ms;
  // Cuts the wait to what is left of the 120 s. With 4 s left the query gets 4000 ms and not
  // 10000, so giving up is not delayed by a last full wait.
  if (verified_ && unanswered_ && unanswered_deadline_ms_ > now && unanswered_deadline_ms_ - now < wait)
    wait = static_cast<std::uint32_t>(unanswered_deadline_ms_ - now);

  std::vector<AdapterInfo> list;
  // When the time is already up, `ask` is false and no query is made. The pass then counts as
  // unanswered and reaches the give-up check below.
  const bool answered = ask && env_.refresh(list, wait);
  const char* const who = kvos::network_answerer_name();
  const std::string gave_up = std::string("Network check: ") + who +
                              " has not confirmed the network for 120 s; stopping the Receiver (it starts again on "
                              "this PC only until " + who + " answers).\n";
  if (!answered) {
    // Only the first silence sets the deadline; later ones must not move it. Silence first met at
    // tick 50000 gives 170000. An unverified binding also notes the silence but never gives up for
    // it.
    if (!unanswered_) {
      if (verified_)
        kvlog::out("Network check: %s did not answer within %lu s; keeping the verified network and checking again.\n",
                   who, static_cast<unsigned long>(k_answer_wait_ms / 1000));
      unanswered_deadline_ms_ = now + k_unanswered_limit_ms;
    }
    unanswered_ = true;
    if (verified_ && env_.clock->tick_ms() >= unanswered_deadline_ms_) return leave_and_stop_receiver(gave_up.c_str());
    // Counted from the start of the pass, so after a full wait of 10 s the retry is already due at
    // the next pass.
    next_check_ms_ = now + k_unanswered_retry_ms;
    return end_pass();
  }
  if (unanswered_) {
    // An answer that arrives after the deadline no longer rescues the binding; without this check
    // the result would depend on how late the query returned.
    if (verified_ && env_.clock->tick_ms() >= unanswered_deadline_ms_) return leave_and_stop_receiver(gave_up.c_str());
    unanswered_ = false;
    if (verified_) kvlog::out("Network check: %s answered again.\n", who);
  }
  next_check_ms_ = now + (verified_ ? k_verified_check_ms : k_unverified_check_ms);

  int choice = choice_auto;
  bool restart_pending = false;
  {
    std::lock_guard<std::mutex> lock(network_choice_mutex());
    choice = env_.network_choice();
    restart_pending = restart_deadline.load() != 0;
  }
  const BindChoice& bound = setup_.bound;
  // A verified binding is compared within its own kind, so that a Tailscale address coming up does
  // not replace a bound home network in the published choice. Only an unverified binding follows
  // the user's present choice.
  const int pick_choice = bound.kind == kind_lan ? choice_lan : bound.kind == kind_tailscale ? choice_auto : choice;
  const BindChoice current = pick_network(list, bound.address, pick_choice);
  publish_home_candidate(home_candidate(list));
  if (verified_ && !binding_still_eligible(list, bound, choice, restart_pending))
    return leave_and_stop_receiver("Network binding is no longer eligible; stopping the Receiver.\n");

  if (!setup_.refused_fixed_address.empty()) {
    const BindChoice r = fixed_address_eligibility(list, setup_.refused_fixed_address);
    // The refused fixed address has become eligible, so a restart can bind it. A home-network
    // address also needs a choice that permits it, or the restart would repeat without effect.
    if (r.kind == kind_tailscale || (r.kind == kind_lan && choice != choice_tailscale)) {
      if (restart("Fixed address allowed again")) return false;
      recheck_requested.store(false);
    } else {
      set_refused_address_category(firewall_category(list, setup_.refused_fixed_address));
    }
  }
  // An unverified binding is given up as soon as the pick names another address, for example when
  // Tailscale comes up after a start on this PC only. Fixed addresses are left to the check above.
  if (!verified_ && !setup_.fixed_address && current.address != bound.address) {
    if (restart("Network address changed")) return false;
    recheck_requested.store(false);
  }
  if (!setup_.fixed_address) publish_choice(current);
  return end_pass();
}

bool NetworkWatcher::start(WatchSetup setup, WatchEnv env) {
  // A watcher whose thread has ended by itself is still joinable, so stop() has to be called
  // before it can be started again.
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = false;
  }
  try {
    thread_ = std::thread([this, watch = NetworkWatch(std::move(setup), std::move(env))]() mutable {
      for (;;) {
        if (!watch.pass()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        // Pauses 1 s between passes, but stop() ends the pause at once. The predicate also catches
        // a stop asked for while the pass was running.
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_asked_; })) return;
      }
    });
  } catch (const std::exception&) {
    kvlog::err("Network check: the network watcher could not start\n");
    return false;
  }
  return true;
}

void NetworkWatcher::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the thread cannot check the flag, miss the change and then sleep
    // through the notification.
    stop_asked_ = true;
  }
  wake_.notify_all();
  // Waits for a running pass to end, which can include a query of up to 10 s. It must not be
  // called from the watcher's own thread, which cannot join itself.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kvnet

// --- Wi-Fi signal ---

namespace kvnet {

namespace {

// Starts with a comma because it is appended to the fields of a JSON object: -58 gives
// ,"signal_dbm":-58. Without a reading the field is left out entirely.
std::string signal_field(std::optional<int> dbm) { return dbm ? ",\"signal_dbm\":" + std::to_string(*dbm) : std::string(); }

}  // namespace

std::string wifi_signal_from_table(std::string_view table, std::string_view interface_name) {
  return signal_field(kvos::wireless_table_level(table, interface_name));
}

std::string wifi_signal_json(const WlanHandle* handle, std::string_view interface_name) {
  // No handle gives the same empty text as no reading, so callers can append the result without a
  // check.
  if (!handle) return {};
  return signal_field(handle->client.signal_dbm(interface_name));
}

}  // namespace kvnet
