#pragma once
// Whether the previous run crashed: an orderly exit leaves the marker clean-exit-<name> in the
// data folder, a crash leaves a dump; a dump newer than the newest marker is a crash nobody has
// seen yet. The marker is rewritten at every orderly exit and never deleted.
#include <cstdint>
#include <string>
#include <string_view>

namespace kvrx {

// Creates or truncates <folder>/clean-exit-<name> and stamps it with the current time. Failures
// are ignored: a missing marker only makes an old dump count once more.
void clean_exit_marker(const std::string& folder, std::string_view name);

// The write time (100-ns units since 1601) of the newest plain file matching `dump_pattern`
// ('*' and '?' wildcards) when no marker is at least as new; 0 when there is no such dump.
std::uint64_t crash_since_clean_exit(const std::string& folder, std::string_view name, std::string_view dump_pattern);

inline bool previous_crash(const std::string& folder, std::string_view name, std::string_view dump_pattern) {
  return crash_since_clean_exit(folder, name, dump_pattern) != 0;
}

}  // namespace kvrx
