/*
 * Gathers the entries of a diagnostics report, redacts their text, fills a list of known secrets
 * and refuses the report when one of them is still found. report_build runs the panel's path:
 * report_parts collects entries and secrets, then report_summary puts the summary in front and
 * applies the size budget. Both share the entries vector and the privacy list, and the caller's
 * build mutex covers the whole run. Trimming marks an entry as dropped by clearing its name, and
 * report_budget removes the marked ones at the end.
 */
#include "receiver/support/report.h"

#include <cstring>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/link/destinations.h"
#include "receiver/support/redact.h"
#include "receiver/support/report_files.h"
#include "receiver/support/system_report.h"
#include "receiver/support/zip_writer.h"

namespace kvsupport {
namespace {

// What one entry adds to the archive total: the name counts twice and the data once, so a 20-byte
// name with 1,000 bytes of data counts 76 + 40 + 1,000 = 1,116. It must agree with zip_size,
// because trimming lowers that total by this amount.
std::uint64_t entry_size(const ReportEntry& e) { return 76 + 2 * e.name.size() + e.data.size(); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool holds(const std::string& haystack, const std::string& needle) {
  // find() reports an empty needle at position 0, so without the first test an empty string would
  // match every entry.
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

// Overwrites the strings before clear(), which would otherwise release the memory with the stream
// keys still in it.
void wipe_destinations(kvlink::DestList& list) {
  for (kvlink::DestEntry& d : list) {
    kvcore::wipe_string(d.name);
    kvcore::wipe_string(d.platform);
    kvcore::wipe_string(d.server);
    kvcore::wipe_string(d.key);
  }
  list.clear();
}

// Wipes the privacy list on every way out of a build.
struct PrivacyGuard {
  PrivacyList& list;
  ~PrivacyGuard() { privacy_wipe(list); }
};

void add_secret(PrivacyList& privacy, const std::string& s) {
  if (!s.empty()) privacy.push_back(s);
}

}  // namespace

ReportConfig& report_config() {
  static ReportConfig config;
  return config;
}

std::mutex& report_build_mutex() {
  static std::mutex m;
  return m;
}

void privacy_wipe(PrivacyList& privacy) {
  for (std::string& s : privacy) kvcore::wipe_string(s);
  privacy.clear();
}

// The compiler fills in both macros when it compiles this source file, so the stamp changes only
// when this file is built again.
std::string report_build_stamp() { return __DATE__ " " __TIME__; }

std::string report_header(const std::string& id) {
  return "Korvanel Streaming PC diagnostics\nReport ID: " + id + "\nbuild " + report_build_stamp() + "\n" +
         windows_version() + "\n";
}

std::string report_file_text(const std::string& path, bool strict) {
  kvos::FileInfo info;
  // An empty result makes report_add_logs leave the entry out; without this test log_tail would
  // supply its "(no file)" text as if it were a log.
  if (!kvos::path_info(path, false, &info) || info.type == kvos::FileType::missing ||
      info.type == kvos::FileType::directory || info.type == kvos::FileType::symlink)
    return {};
  std::string text = redact_report(log_tail(path, k_report_log_limit), strict);
  // log_tail can add its marker line and redaction can change the length, so the limit is applied
  // again here. With 10 bytes too many and the next line break at index 14, the first 15 bytes go.
  // With no line break from there on, nothing is kept.
  if (text.size() > k_report_log_limit) {
    const std::size_t window = text.size() - k_report_log_limit;
    const std::size_t nl = text.find('\n', window);
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  return text;
}

void report_add_logs(std::vector<ReportEntry>& entries, const std::string& folder, std::string_view prefix,
                     const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string text = report_file_text(folder + "/" + name, false);
    if (!text.empty()) entries.push_back({std::string(prefix) + name, std::move(text)});
  }
}

bool report_privacy_check(const PrivacyList& privacy, const std::vector<ReportEntry>& entries) {
  for (const std::string& s : privacy) {
    if (s.empty()) continue;
    std::string wide(s.size() * 2, '\0');
    // Puts a zero byte after each byte, which is UTF-16LE for ASCII text: "ab" becomes 61 00 62
    // 00. Crash dumps can hold strings in that form.
    for (std::size_t i = 0; i < s.size(); ++i) wide[2 * i] = s[i];
    bool found = false;
    for (const ReportEntry& e : entries)
      if (holds(e.name, s) || holds(e.data, s) || holds(e.name, wide) || holds(e.data, wide)) {
        found = true;
        break;
      }
    // The wide copy is a secret too, so the search only breaks out of its loop and the return
    // waits until the copy is wiped.
    kvcore::wipe_string(wide);
    if (found) return false;
  }
  return true;
}

// Handles either the .prev.log files (old_pass) or the current logs, and stops as soon as the
// total fits. Previous logs are dropped whole; current ones lose their oldest lines first.
void report_trim_logs(std::vector<ReportEntry>& entries, std::uint64_t& total, std::uint64_t limit, bool old_pass) {
  for (ReportEntry& e : entries) {
    if (total <= limit) return;
    if (e.name.size() < 6 || e.name.find("/logs/") == std::string::npos) continue;
    const bool prev = e.name.size() >= 9 && ends_with(e.name, ".prev.log");
    if (prev != old_pass) continue;
    const std::uint64_t excess = total - limit, d = e.data.size();
    std::size_t nl = std::string::npos;
    // Looks for the first line break at or after the excess, so the cut both suffices and ends on
    // a whole line. With a total of 5,000,300, a limit of 5,000,000 and a break at index 340, 341
    // bytes go and the total becomes 4,999,959.
    if (excess < d) nl = e.data.find('\n', static_cast<std::size_t>(excess));
    // A break on the last byte would leave an empty log, so that entry is dropped like one without
    // a break.
    if (old_pass || nl == std::string::npos || nl + 1 == d) {
      total -= entry_size(e);
      e.name.clear();
      kvcore::wipe_string(e.data);
      e.data.clear();
    } else {
      e.data.erase(0, nl + 1);
      total -= nl + 1;
    }
  }
}

bool report_budget(std::vector<ReportEntry>& entries, bool& trimmed, std::uint64_t limit) {
  std::uint64_t total = zip_size(entries);
  if (total <= limit) return true;
  trimmed = true;
  // Gives up the least useful data first: previous logs, then the start of current logs, then
  // dumps.
  report_trim_logs(entries, total, limit, true);
  report_trim_logs(entries, total, limit, false);
  // Dumps were added newest first, so walking backwards drops the older one before the newer.
  for (auto it = entries.rbegin(); it != entries.rend() && total > limit; ++it) {
    if (it->name.size() < 4 || !ends_with(it->name, ".dmp")) continue;
    total -= entry_size(*it);
    it->name.clear();
    it->data.clear();
  }
  std::vector<ReportEntry> kept;
  kept.reserve(entries.size());
  for (ReportEntry& e : entries)
    if (!e.name.empty()) kept.push_back(std::move(e));
  entries = std::move(kept);
  return total <= limit;
}

bool report_summary(std::vector<ReportEntry>& entries, const std::string& header, bool trimmed,
                    const PrivacyList& privacy) {
  // The summary goes in first so that the check covers the header and entries.front() below is the
  // summary.
  entries.insert(entries.begin(), ReportEntry{"summary.txt", header});
  if (!report_privacy_check(privacy, entries)) return false;
  if (!trimmed && zip_size(entries) <= k_report_budget) return true;
  // The note is added before the budget runs, so its own bytes are counted. It is also added when
  // report_parts left out an oversized dump and the rest fits.
  entries.front().data += k_report_limit_note;
  return report_budget(entries, trimmed, k_report_budget) && report_privacy_check(privacy, entries);
}

bool report_parts(std::vector<ReportEntry>& entries, PrivacyList& privacy, bool& trimmed, bool link) {
  const ReportConfig& config = report_config();
  kvrx::State& st = config.state ? *config.state : kvrx::state();
  redact_add_pc_names();
  const std::string data = kvcore::data_dir();
  report_add_logs(entries, data, "live/logs/", {"receiver.log", "receiver.prev.log", "plugin.log", "plugin.prev.log"});
  const std::string obs_logs = obs_log_dir();
  if (!obs_logs.empty()) {
    const std::vector<kvcore::FileEntry> logs = kvcore::list_files(obs_logs, "*.txt");
    if (!logs.empty()) {
      std::string text = report_file_text(obs_logs + "/" + logs.front().name, true);
      if (!text.empty()) entries.push_back({"live/logs/obs.log", std::move(text)});
    }
  }
  if (link) {
    const std::vector<kvcore::FileEntry> dumps = kvcore::list_files(data, "crash-*.dmp");
    if (!dumps.empty()) {
      std::string listing = "Crash dumps stay on the streaming PC (not sent over the link):\n";
      for (const kvcore::FileEntry& d : dumps) listing += d.name + "\n";
      entries.push_back({"live/crash/dumps-on-live-pc.txt", std::move(listing)});
    }
    trimmed = false;
  } else {
    trimmed = config.fixed_peer_mode ? false : crash_dumps_list(entries, data, "live/crash/");
  }
  entries.push_back({"live/stats.csv", redact_report(stats_ring_csv(data + "/receiver-stats.ring", k_stats_header), false)});
  entries.push_back({"live/system.json", system_info(config.obs_folder)});

  kvlink::DestList destinations;
  int read = 0;
  {
    std::lock_guard<std::mutex> l(kvlink::dest_file_lock());
    read = kvlink::dest_file_read(kvlink::dest_path(), destinations);
  }
  // Without the stored keys the final check could not look for them, so a failed read ends the
  // report instead of passing it unchecked.
  if (read < 0) {
    wipe_destinations(destinations);
    return false;
  }
  std::string settings = "{\"destinations\":[";
  for (std::size_t i = 0; read == 1 && i < destinations.size(); ++i) {
    const kvlink::DestEntry& d = destinations[i];
    // The key goes only to the privacy list; the settings text gets the name and platform. This
    // must happen before wipe_destinations clears the source.
    add_secret(privacy, d.key);
    if (i) settings += ',';
    settings += "{\"name\":" + info_json_field(d.name) + ",\"platform\":" + info_json_field(d.platform) + "}";
  }
  wipe_destinations(destinations);
  settings += "]}\n";
  entries.push_back({"live/settings.json", std::move(settings)});

  {
    std::lock_guard<std::mutex> l(st.mutex);
    for (const kvrx::PairingRecord& pc : st.paired_pcs) privacy_add_pairing(privacy, pc.key.data(), pc.kid);
    const double now_s = static_cast<double>(kvcore::mono_ns()) / 1e9;
    // pairing_until is compared in seconds of the monotonic clock, so an expired code is not
    // treated as a secret.
    if (st.pairing_open && st.pairing_until > now_s && !st.pairing_code.empty()) {
      add_secret(privacy, st.pairing_code);
      std::string spaced;
      // Also lists the code with spaces between its characters, "1234" as "1 2 3 4", since a plain
      // search would miss that form.
      for (char c : st.pairing_code) {
        if (!spaced.empty()) spaced += ' ';
        spaced += c;
      }
      add_secret(privacy, spaced);
    }
  }
  // Runs after the state lock is released, so a callback may take that lock itself. The build
  // mutex is still held, so it must not start another report.
  if (config.extra_secrets)
    for (const std::string& s : config.extra_secrets()) add_secret(privacy, s);
  return report_privacy_check(privacy, entries);
}

bool report_build(const std::string& id, std::vector<ReportEntry>& entries) {
  std::lock_guard<std::mutex> l(report_build_mutex());
  PrivacyList privacy;
  // Declared after the list and so destroyed before it, which lets the wipe run on a live list on
  // the early return as well.
  PrivacyGuard guard{privacy};
  bool trimmed = false;
  if (!report_parts(entries, privacy, trimmed, false)) return false;
  return report_summary(entries, redact_report(report_header(id), false), trimmed, privacy);
}

}  // namespace kvsupport
