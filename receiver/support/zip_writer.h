#pragma once
// The report archive: a classic ZIP (no ZIP64, no compression, no encryption) written in one pass
// into one byte string whose size is known before anything is built.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/support/report_entry.h"

namespace kvsupport {

// The DOS stamp every report carries: 1 January 1980, 00:00:00, so that the archive says nothing
// about this PC's clock and two reports of the same entries are byte-identical.
inline constexpr std::uint16_t k_zip_report_date = 33;
inline constexpr std::uint16_t k_zip_report_time = 0;

// The standard ZIP checksum (reflected CRC-32, initial value all ones, final complement).
std::uint32_t zip_crc32(const void* data, std::size_t n);

// The exact archive size: 22 + the sum of (76 + 2 x name length + data length).
std::uint64_t zip_size(const std::vector<ReportEntry>& entries);

// The archive of the entries, every header stamped with the DOS date and time; empty when a limit
// is broken (more than 65,535 entries, an archive over 4 GiB - 1, an empty name or one over
// 65,535 bytes). Nothing partial is ever returned.
std::string zip_write(const std::vector<ReportEntry>& entries, std::uint16_t dos_date, std::uint16_t dos_time);

// Appends the local or the central header of one entry, its name included.
void zip_header(std::string& out, const ReportEntry& entry, std::uint32_t crc, std::uint16_t dos_date,
                std::uint16_t dos_time, std::uint32_t local_offset, bool central);
// Appends a 16-bit value, low byte first.
void zip_put16(std::string& out, std::uint16_t value);

}  // namespace kvsupport
