/*
 * Grants or defers a restart while the receiver runs, and carries it out at the end of shutdown.
 * The two halves meet in restart_requested: restart_receiver sets it before the stop can run, and
 * restart_supervisor returns at once without it. The supervisor settles who starts the new
 * process, then reads and rewrites the history of restart times, and last either leaves the start
 * to the plug-in or spawns the process itself. A history that can't be read or written leads to a
 * held start, not a refused one.
 */
#include "receiver/app/restart_supervision.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/file.h"
#include "receiver/app/command_line.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_process.h"
#include "receiver/panel/panel_start.h"

namespace kvrx {
namespace {

constexpr std::int64_t kUnixTo1601Ms = 11'644'473'600'000ll;
constexpr std::int64_t kHistoryWindowMs = 300'000;
// One byte less than the buffer in read_history, so a read of 512 bytes shows that the file is too
// long.
constexpr std::uint64_t kHistoryLimit = 511;
constexpr std::size_t kRestartsPerWindow = 3;

std::mutex g_reason_mutex;
// The last deferral reason logged, so a caller that keeps retrying adds a line only when the
// reason changes. Guarded by g_reason_mutex.
std::string g_last_reason;

std::string file_in(const RestartSupervision& s, const char* name) {
  return s.data_dir.empty() ? kvcore::data_path(name) : s.data_dir + "/" + name;
}

// The history's kept entries; false when it cannot be read.
bool read_history(const std::string& path, std::int64_t now_ms, std::vector<std::int64_t>& kept) {
  kept.clear();
  kvos::ErrorCode error = 0;
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o, &error);
  // A missing file is an empty history, as on a first restart; another open error makes the
  // history unavailable.
  if (!f) return error == kvos::err::file_not_found;
  char buffer[kHistoryLimit + 1];
  const std::int64_t n = f.read_full(buffer, sizeof buffer);
  if (n < 0 || static_cast<std::uint64_t>(n) > kHistoryLimit) return false;
  std::size_t i = 0;
  while (i < static_cast<std::size_t>(n)) {
    std::int64_t value = 0;
    bool digits = false, overflow = false;
    while (i < static_cast<std::size_t>(n) && buffer[i] >= '0' && buffer[i] <= '9') {
      // The bound is 922337203685477579; ten times that plus 9 still fits. The digits of a larger
      // number are skipped, since signed overflow is undefined.
      if (value > (INT64_MAX - 9) / 10) overflow = true;
      if (!overflow) value = value * 10 + (buffer[i] - '0');
      digits = true;
      ++i;
    }
    while (i < static_cast<std::size_t>(n) && buffer[i] != '\n') ++i;
    ++i;
    // Drops future times, as left behind when the clock was set back, and an entry exactly 300000
    // ms old.
    if (digits && !overflow && value > 0 && value <= now_ms && now_ms - value < kHistoryWindowMs)
      kept.push_back(value);
  }
  return true;
}

bool write_history(const std::string& path, const std::vector<std::int64_t>& entries) {
  std::string text;
  for (std::int64_t e : entries) text += std::to_string(e) + "\n";
  return kvcore::write_file_atomic_flush(path, text);
}

void write_hold(const std::string& path, std::int64_t now_ms) {
  const std::string text = std::to_string(now_ms);
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  o.no_follow = true;
  kvos::File f = kvos::File::open(path, o);
  if (f) f.write_all(text.data(), text.size());
}

}  // namespace

bool spawn_receiver(const std::string& path, const std::vector<std::string>& args, kvos::ErrorCode* error) {
  kvos::SpawnOptions o;
  o.inherit_stdout = kvos::standard_stream_is_file(1);
  o.inherit_stderr = kvos::standard_stream_is_file(2);
  kvos::Process p = kvos::Process::spawn(path, args, o, error);
  return p.valid();
}

bool obs_alive_now() {
  ObsBlockHolder h = open_obs_block();
  const ObsBlockView v = h.view();
  return v.covers(offsetof(kvbridge::ObsStateBlock, publish_ns) + 8) &&
         kvbridge::obs_publish_fresh(kvbridge::obs_load64(v.block->publish_ns), kvos::system_clock().mono_ns());
}

bool restart_receiver(const std::string& who) {
  return restart_receiver(who, [](std::function<void()> stop) { stop(); });
}

bool restart_receiver(const std::string& who, const std::function<void(std::function<void()>)>& stop) {
  GateHold gate(obs_request_try_begin());
  const char* reason = "an OBS request is in flight";
  if (gate.taken()) {
    // Raised before the blocker is asked, so the flag isn't down between the check and the grant.
    // A blocked try lowers it; a grant leaves it up.
    restart_pending.store(true);
    reason = obs_restart_blocker();
    if (reason) {
      restart_pending.store(false);
    } else {
      kvlog::out("%s: restarting the Receiver\n", who.c_str());
      // Set before `stop` gets its action: shutdown ends in restart_supervisor, which would
      // otherwise find no granted restart.
      restart_requested.store(true);
      kvpanel::panel_keep_visit_for_restart();
      stop([] { stop_requested.store(true); });
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(g_reason_mutex);
  if (g_last_reason != reason) {
    kvlog::out("%s: restart deferred (%s)\n", who.c_str(), reason);
    g_last_reason = reason;
  }
  return false;
}

std::vector<std::string> split_command_line(std::u16string_view line) {
  std::vector<std::string> args;
  std::u16string current;
  bool in_arg = false, quoted = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char16_t c = line[i];
    if (!quoted && (c == u' ' || c == u'\t')) {
      if (in_arg) args.push_back(kvcore::utf8_from_wide(current));
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == u'\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == u'\\') ++n, ++i;
      if (i < line.size() && line[i] == u'"') {
        // Backslashes pair up only before a quote: three and a quote give one backslash and a
        // literal quote, while two and a quote give one backslash and leave the quote to open or
        // close on the next pass.
        current.append(n / 2, u'\\');
        if (n % 2) {
          current.push_back(u'"');
          ++i;
        }
      } else {
        current.append(n, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        current.push_back(u'"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_arg) args.push_back(kvcore::utf8_from_wide(current));
  return args;
}

void restart_supervisor(RestartSupervision& s) {
  if (!restart_requested.load()) return;
  const bool obs = s.obs_alive ? s.obs_alive() : obs_alive_now();
  // The plug-in brings back only the receiver it supervises; any other one starts itself.
  const bool leave_to_plugin = obs && s.plugin_supervised;
  // Checked before the history is touched, so a restart that can't happen isn't counted.
  if (!leave_to_plugin && (s.program_path.empty() || s.program_path.size() > 259 || s.restart_args.empty())) {
    kvlog::out("Restart: OBS is closed and the Receiver could not start itself again\n");
    return;
  }
  const std::int64_t now = s.clock->unix_ms() + kUnixTo1601Ms;
  std::vector<std::int64_t> kept;
  const std::string history = file_in(s, "restarts.txt");
  const bool readable = read_history(history, now, kept);
  // Holding is the default, cleared only once this restart is recorded. With two kept entries it
  // is the third and starts normally; with three it holds and the file isn't rewritten.
  bool hold = true;
  if (readable && kept.size() < kRestartsPerWindow) {
    kept.push_back(now);
    // If the write fails the entry is taken back, so a history of two isn't reported below as
    // three restarts.
    if (write_history(history, kept)) hold = false;
    else kept.pop_back();
  }
  if (hold) {
    s.restart_args.push_back("--hold-this-pc");
    kvlog::out("Restart: %s; the new Receiver stays on this PC only\n",
               readable && kept.size() >= kRestartsPerWindow ? "3 restarts within five minutes"
                                                             : "restart history unavailable");
  }
  if (leave_to_plugin) {
    // restart_args serve only the spawn further down, so on the plug-in's path the hold goes into
    // a file.
    if (hold) write_hold(file_in(s, "restart-hold.txt"), now);
    kvlog::out("Restart: OBS starts the Receiver again\n");
    return;
  }
  if (s.close_instance_lock) s.close_instance_lock();
  if (obs)
    kvlog::out("Restart: OBS doesn't start this Receiver, so it starts itself again\n");
  else
    kvlog::out("Restart: OBS is closed, so the Receiver starts itself again\n");
  // Both processes may write to one log file; flushing first puts this one's lines ahead of the
  // new one's.
  kvos::flush_standard_streams();
  kvos::ErrorCode error = 0;
  const bool started = s.spawn ? s.spawn(s.program_path, s.restart_args, &error)
                               : spawn_receiver(s.program_path, s.restart_args, &error);
  if (!started) kvlog::out("Restart: could not start the Receiver again (%lu)\n", static_cast<unsigned long>(error));
}

}  // namespace kvrx
