#pragma once
// The diagnostics report: its entries gathered from the data folder, OBS's logs and this PC,
// redacted, kept within 5,000,000 bytes, and refused whole when any known secret of this
// installation is still in it. The panel's report carries summary.txt and crash dumps; the one sent
// over the link to the gaming PC only lists the dumps, which stay here.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/rx_state.h"
#include "receiver/support/report_entry.h"

namespace kvsupport {

inline constexpr std::uint64_t k_report_budget = 5000000;
inline constexpr std::uint64_t k_report_log_limit = 2097152;
inline constexpr std::string_view k_report_limit_note =
    "\nThe 5 MB report limit trimmed or omitted some logs or crash dumps.\n";
inline constexpr std::string_view k_stats_header = "unix_s,fps_received,kbps,lost,delay_ms,feed,av_offset_ms\n";

// What the receiver tells the report at start-up.
struct ReportConfig {
  std::string obs_folder;        // the OBS program folder the receiver was started with
  bool fixed_peer_mode = false;  // no crash dumps in the panel's report
  kvrx::State* state = nullptr;  // null: kvrx::state()
  // Secrets of this installation outside the pairing store (the panel's token and visit key);
  // empty: none.
  std::function<std::vector<std::string>()> extra_secrets;
};
ReportConfig& report_config();

// Held for the whole assembly of a report: one at a time, whoever asks.
std::mutex& report_build_mutex();

// The panel's report: true when complete, within the budget and free of every secret; false for
// a failed privacy check, an unreadable destinations store or a report over the budget. Blocks on
// the build mutex.
bool report_build(const std::string& id, std::vector<ReportEntry>& entries);
// Every entry but summary.txt and live/limit.txt, the privacy list filled, then the privacy check.
// The caller holds the build mutex.
bool report_parts(std::vector<ReportEntry>& entries, PrivacyList& privacy, bool& trimmed, bool link);
void report_add_logs(std::vector<ReportEntry>& entries, const std::string& folder, std::string_view prefix,
                     const std::vector<std::string>& names);
// The last 2 MiB of a file, redacted, still at most 2 MiB and starting at a line; empty for a
// missing path, a folder or a link.
std::string report_file_text(const std::string& path, bool strict);
bool report_summary(std::vector<ReportEntry>& entries, const std::string& header, bool trimmed,
                    const PrivacyList& privacy);
bool report_budget(std::vector<ReportEntry>& entries, bool& trimmed, std::uint64_t limit);
void report_trim_logs(std::vector<ReportEntry>& entries, std::uint64_t& total, std::uint64_t limit, bool old_pass);
// True when no entry's name or data holds any string of the list, as bytes or as UTF-16LE.
bool report_privacy_check(const PrivacyList& privacy, const std::vector<ReportEntry>& entries);
// Overwrites every string of the list and empties it.
void privacy_wipe(PrivacyList& privacy);

// The report's "build" line stamp ("Dec 27 2026 03:50:12").
std::string report_build_stamp();
// summary.txt's header before redaction.
std::string report_header(const std::string& id);

}  // namespace kvsupport
