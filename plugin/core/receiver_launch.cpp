/*
 * Runs the receiver as a child process and restarts it when it ends, with helpers for its log
 * files and its panel. start() either adopts a receiver that already runs or spawns one, and
 * check(), called again and again, notices the end of the process and goes back through start()
 * within a restart limit. process_ is valid only for a receiver spawned here, while supervised_ is
 * also set for an adopted one; stop() acts on the first and leaves the second running. Once stop()
 * has set stopped_, start() and check() do nothing.
 */
#include "plugin/core/receiver_launch.h"

#include <cctype>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "plugin/core/plugin_log.h"
#include "receiver/core/files.h"

namespace kvplugin {
namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// A folder or other non-regular entry counts as missing. *info is written only when the result is
// true.
bool file_exists(const std::string& path, kvos::FileInfo* info = nullptr) {
  kvos::FileInfo i;
  if (!kvos::path_info(path, true, &i) || i.type != kvos::FileType::regular) return false;
  if (info) *info = i;
  return true;
}

// base + "." + 8 digits + "-" + 6 digits + ".log", nothing else.
bool is_dated_log(const std::string& name, const std::string& base) {
  // The exact length comes first, so the fixed positions read below are within the string. For the
  // base "receiver" it is 28, as in "receiver.20240131-235959.log"; "receiver.prev.log" has 17 and
  // is refused here.
  if (name.size() != base.size() + 1 + 8 + 1 + 6 + 4) return false;
  if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
  const std::string rest = name.substr(base.size() + 1);
  for (int i = 0; i < 15; ++i) {
    if (i == 8) {
      if (rest[i] != '-') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
      return false;
    }
  }
  return rest.compare(15, 4, ".log") == 0;
}

// Turns a count of 100-ns units since 1601 into whole seconds since 1970. A time 864,000,000,000
// units past the 1970 mark gives 86,400 s, one day; a time before the mark becomes 0, since the
// unsigned subtraction would wrap.
std::string dated_name(const std::string& base, std::uint64_t write_time) {
  const std::time_t t = static_cast<std::time_t>(
      write_time > kUnixEpochTicks ? (write_time - kUnixEpochTicks) / 10'000'000ull : 0);
  static std::mutex local_time_lock;  // std::localtime shares one result
  std::tm tm{};
  {
    std::lock_guard<std::mutex> hold(local_time_lock);
    // The result is copied while the lock is held, as the next call overwrites it. If the
    // conversion fails, tm stays zero and the stamp reads ".19000100-000000.log", which
    // is_dated_log still accepts and which sorts as the oldest.
    if (const std::tm* p = std::localtime(&t)) tm = *p;
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%04d%02d%02d-%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return base + stamp;
}

}  // namespace

void rotate_logs(const std::string& folder, const std::string& base, int keep) {
  if (keep < 1) keep = 1;
  const std::string prev = join(folder, base + ".prev.log");
  kvos::FileInfo info;
  if (file_exists(prev, &info)) {
    // An empty previous log holds nothing to keep and would only push an older, useful one out.
    if (info.size == 0)
      kvos::remove_file(prev);
    else
      kvos::move_no_replace(prev, join(folder, dated_name(base, info.write_time)), false);
  }
  // Each round lists the folder again and removes one file: with 7 dated logs and keep at 5, two
  // rounds remove and the third returns. The limit of 500 bounds the work in a very full folder.
  for (int round = 0; round < 500; ++round) {
    std::vector<kvos::DirEntry> entries;
    if (!kvos::list_dir(folder, &entries)) return;
    int count = 0;
    std::string oldest;
    for (const kvos::DirEntry& e : entries) {
      if (e.info.type != kvos::FileType::regular || !is_dated_log(e.name, base)) continue;
      ++count;
      // The stamp has a fixed width and runs from year to second, so the smallest name is the
      // earliest time.
      if (oldest.empty() || e.name < oldest) oldest = e.name;
    }
    if (count <= keep) return;
    // Giving up on a failed removal matters, as the next round would choose the same file again.
    if (!kvos::remove_file(join(folder, oldest))) return;
  }
}

std::string plugin_data_dir() { return kvcore::data_dir(); }

std::string ffmpeg_dir_beside(const std::string& program_folder) {
  if (program_folder.empty()) return {};
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(program_folder, &entries)) return {};
  for (const kvos::DirEntry& e : entries) {
    // Symbolic links count too, because "libavformat.so" is commonly a link to a versioned file.
    if (e.info.type != kvos::FileType::regular && e.info.type != kvos::FileType::symlink) continue;
    if (e.name.rfind("libavformat.so", 0) == 0 || e.name.rfind("avformat-", 0) == 0) return program_folder;
  }
  return {};
}

std::string last_log_line(const std::string& path) {
  constexpr std::uint64_t kTail = 16 * 1024;
  kvos::OpenOptions o;
  o.read = true;
  o.share = kvos::Share::read;
  kvos::File f = kvos::File::open(path, o);
  kvos::FileInfo info;
  if (!f || !f.info(&info)) return {};
  // For a file of 20,000 bytes reading starts at 3,616, which leaves 16,384. The first line of
  // that tail may lack its beginning.
  const std::uint64_t from = info.size > kTail ? info.size - kTail : 0;
  if (!f.seek(from)) return {};
  std::string text(static_cast<std::size_t>(info.size - from), '\0');
  const std::int64_t n = f.read_full(text.data(), text.size());
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  std::size_t end = text.size();
  // Walks backwards a line at a time until one holds more than spaces and tabs. In "a\nerr\n
  // \r\n" the blank line is passed over and "err" returned.
  for (;;) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    if (end == 0) return {};
    const std::size_t newline = text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    std::string line = text.substr(begin, end - begin);
    if (line.find_first_not_of(" \t") != std::string::npos) return line;
    end = begin;
  }
}

std::string receiver_panel_address(const std::string& data_dir) {
  std::string text;
  long port = 0;
  if (!data_dir.empty() && kvcore::read_small_file(join(data_dir, "panel.port"), 64, &text)) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Reading stops once the value passes 65535, so a long run of digits can't overflow:
    // "99999999" ends at 99999 and is refused below. An empty or non-numeric file leaves 0, which
    // is refused as well.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && port <= 65535; ++i)
      port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > 65535) {
    plugin_log_at(LOG_INFO, "the Korvanel Receiver's panel isn't running");
    return {};
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/live.html";
}

bool show_receiver_panel(const std::string& receiver_name) {
  kvos::NamedEvent show = kvos::NamedEvent::open(std::string(kReceiverShowPrefix) + receiver_name);
  return show && show.set();
}

void open_receiver_panel(const std::string& data_dir, const std::string& receiver_name) {
  // The address serves only as a sign that the panel runs; the receiver opens the window itself.
  if (receiver_panel_address(data_dir).empty()) return;
  if (show_receiver_panel(receiver_name))
    plugin_log_at(LOG_INFO, "asked the Korvanel Receiver to open its panel window");
  else
    plugin_log_at(LOG_INFO, "the Korvanel Receiver isn't running, so its panel can't open");
}

ReceiverLauncher::ReceiverLauncher(LaunchConfig config) : config_(std::move(config)) {}

ReceiverLauncher::~ReceiverLauncher() {
  if (process_.valid()) stop();
}

const kvos::Clock& ReceiverLauncher::clock() const {
  return config_.clock ? *config_.clock : kvos::system_clock();
}

std::string ReceiverLauncher::log_path() const {
  return config_.data_dir.empty() ? std::string() : join(config_.data_dir, std::string(kReceiverLogBase) + ".log");
}

bool ReceiverLauncher::receiver_running() const {
  return kvos::NamedLock::held_elsewhere(std::string(kReceiverRunningPrefix) + config_.receiver_name);
}

void ReceiverLauncher::start() {
  if (stopped_) return;
  if (receiver_running()) {
    // process_ stays invalid for an adopted receiver, so pid() is 0 and stop() won't end it, but
    // check() will start one of our own if it goes away.
    supervised_ = true;
    plugin_log_at(LOG_INFO, "Korvanel Receiver already running: using it");
    return;
  }
  // On a first start supervised_ stays false here, so check() does not try again later.
  if (config_.receiver_path.empty() || !file_exists(config_.receiver_path)) {
    plugin_log_at(LOG_INFO, "Korvanel Receiver not installed with this plugin: Gaming PC source needs it running");
    return;
  }
  std::vector<std::string> args{config_.receiver_path, "--ui", kFromObsOption};
  if (!config_.ffmpeg_dir.empty()) {
    args.push_back("--ffmpeg-dir");
    args.push_back(config_.ffmpeg_dir);
  }
  args.insert(args.end(), config_.extra_args.begin(), config_.extra_args.end());

  kvos::SpawnOptions options;
  options.end_with_parent = true;
  const std::string log = log_path();
  if (!log.empty() && kvos::make_dirs(config_.data_dir)) {
    const std::string base = kReceiverLogBase;
    // The order matters: the old ".prev.log" gets its dated name first, and only then does the
    // last run's log take its place. The other way round the older log would be overwritten.
    rotate_logs(config_.data_dir, base, kReceiverLogsKept);
    const std::string prev = join(config_.data_dir, base + ".prev.log");
    if (file_exists(log)) kvos::move_replace(log, prev, false);
    options.output_file = log;
  }
  kvos::ErrorCode error = 0;
  kvos::Process p = kvos::Process::spawn(config_.receiver_path, args, options, &error);
  if (!p.valid()) {
    plugin_log_at(LOG_INFO, "could not start the Korvanel Receiver (error %lu)", static_cast<unsigned long>(error));
    report_failure("The system could not start " + config_.receiver_path + " (error " + std::to_string(error) + ").");
    return;
  }
  process_ = std::move(p);
  supervised_ = true;
  plugin_log_at(LOG_INFO, "started the Korvanel Receiver (pid %lu); log: %s", static_cast<unsigned long>(process_.id()),
             log.empty() ? "none" : log.c_str());
}

void ReceiverLauncher::check() {
  if (stopped_ || !supervised_) return;
  const std::uint64_t now = clock().mono_ns();
  if (now < next_check_ns_) return;
  next_check_ns_ = now + kRestartCheckNs;
  // Stays 0 when there is no process of our own, so the end of an adopted receiver is not reported
  // as a failure.
  int code = 0;
  if (process_.valid()) {
    if (!process_.wait(0, &code)) return;
    process_ = kvos::Process();
    plugin_log_at(LOG_INFO, "the Korvanel Receiver stopped (exit %lu)", static_cast<unsigned long>(code));
  }
  if (receiver_running()) return;  // another receiver of the name serves OBS: nothing failed for the user
  // Must come before start(), which moves the log aside whose last line the report quotes.
  if (code != 0) report_failure("It stopped with exit code " + std::to_string(code) + ".");
  if (now < hold_off_end_ns_) return;
  if (now - window_start_ns_ > kRestartWindowNs || window_start_ns_ == 0) {
    window_start_ns_ = now;
    restarts_in_window_ = 0;
  }
  // Five restarts within a window go ahead; the sixth attempt sets a pause of a minute instead. By
  // its end the window is over 60 s old, so the count begins afresh.
  if (++restarts_in_window_ > kRestartsPerWindow) {
    hold_off_end_ns_ = now + kRestartWindowNs;
    plugin_log_at(LOG_INFO, "the Korvanel Receiver keeps stopping; trying again in a minute");
    return;
  }
  plugin_log_at(LOG_INFO, "starting the Korvanel Receiver again");
  start();
}

// Prefers the last line of the receiver's log, which usually names the cause, and uses the
// fallback when there is none. The flag is set before the callback runs, so later failures stay
// silent.
void ReceiverLauncher::report_failure(const std::string& fallback) {
  if (failure_reported_ || !config_.on_failure) return;
  failure_reported_ = true;
  const std::string log = log_path();
  std::string line = log.empty() ? std::string() : last_log_line(log);
  config_.on_failure(line.empty() ? fallback : line);
}

void ReceiverLauncher::stop() {
  // Set even when there is no process of our own, so that no later check() starts one.
  stopped_ = true;
  if (!process_.valid()) return;
  bool asked = false;
  kvos::NamedEvent stop_event =
      kvos::NamedEvent::open(std::string(kReceiverStopPrefix) + std::to_string(process_.id()));
  if (stop_event) asked = stop_event.set();
  // A receiver that got the stop event has up to 5 s to finish by itself. If the event couldn't be
  // opened or set there is nothing to wait for, so a process still running is killed at once.
  if (!process_.wait(asked ? kStopWaitMs : 0)) {
    process_.kill();
    process_.wait(kKillWaitMs);
  }
  process_ = kvos::Process();
  plugin_log_at(LOG_INFO, "stopped the Korvanel Receiver");
}

}  // namespace kvplugin
