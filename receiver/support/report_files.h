#pragma once
// The files a diagnostics report takes in, and the rotated log the receiver writes: crash dumps,
// the end of a log, the statistics ring as CSV, the privacy list of one pairing, and log rotation.
// Every file operation here fails quietly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/support/report_entry.h"

namespace kvsupport {

// The receiver's drop-check log: <data folder>/dropcheck-live.log, rotated at 2 MiB.
inline constexpr std::string_view k_dropcheck_log = "dropcheck-live";
inline constexpr std::uint64_t k_dropcheck_limit = 2097152;

// Appends the bytes to <folder>/<name>.log; when the log is not empty and would pass `limit`, it
// becomes <name>.1.log first (and the old .1.log becomes .2.log). Nothing happens for an empty
// folder or name, or no bytes.
void log_rotate(const std::string& folder, std::string_view name, const char* bytes, std::size_t count,
                std::uint64_t limit);

// The last `n` bytes of a file: when it is longer, from the first line break on, after
// "(...earlier lines cut...)\n". "(no file)\n" when it cannot be opened.
std::string log_tail(const std::string& path, std::uint64_t n);

// Adds the newest acceptable crash-*.dmp files of the folder (at most 2, at most 7 days old, normal
// minidumps of at most 5,000,000 bytes) as entries prefix + file name; true when one was left out
// for its size.
bool crash_dumps_list(std::vector<ReportEntry>& entries, const std::string& folder, std::string_view prefix);
// The dump name rule: 1 to 96 bytes of A-Z a-z 0-9 - _ ., no "." at either end, no "..".
bool crash_dump_name_ok(std::string_view name);

// The statistics ring's last 15 minutes as "unix_s,text" lines, oldest first, after `first_line`.
std::string stats_ring_csv(const std::string& path, std::string_view first_line);
std::string stats_ring_csv(const std::string& path, std::string_view first_line, std::int64_t now_unix);

// Puts one pairing's secrets on a privacy list: the raw key, its hex, the id and the SRT
// passphrase, the texts also in upper case.
void privacy_add_pairing(PrivacyList& list, const std::uint8_t key[32], std::string_view id);

}  // namespace kvsupport
