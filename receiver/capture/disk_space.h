#pragma once
// Free space of the recording drive and the texts built around its three limits.
#include <cstdint>
#include <string>

namespace kvcapture {

inline constexpr std::uint64_t k_free_unknown = UINT64_MAX;             // passes every limit
inline constexpr std::uint64_t k_record_start_min = 2'147'483'648ull;   // 2 GiB to start
inline constexpr std::uint64_t k_low_disk_warning = 5'368'709'120ull;   // warn below 5 GiB
inline constexpr std::uint64_t k_record_stop_min = 1'073'741'824ull;    // stop below 1 GiB

// The bytes available to this user on the volume of `path`; a path that does not exist yet is
// measured at its nearest existing parent. k_free_unknown when nothing along the way answers.
std::uint64_t disk_free_bytes(const std::string& path);

// Decimal gigabytes with one decimal, "1.1 GB"; `up` rounds a remainder up.
std::string gb_text(std::uint64_t bytes, bool up);
// The record warning for this much free space, empty when there is enough.
std::string low_disk_text(std::uint64_t free_bytes);
// The refusal of a start with less than the start minimum.
std::string low_disk_refusal();
// Six meter cells for a level in dB, filled from -60 dB to 0 dB.
std::string level_meter_text(float level_db);

}  // namespace kvcapture
