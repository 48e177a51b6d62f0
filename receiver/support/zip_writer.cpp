#include "receiver/support/zip_writer.h"

#include "receiver/core/crc32.h"

namespace kvsupport {
namespace {

constexpr std::uint64_t k_max_archive = 4294967295ull;
constexpr std::size_t k_max_entries = 65535;
constexpr std::size_t k_max_name = 65535;

void put32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(b, 4);
}

}  // namespace

std::uint32_t zip_crc32(const void* data, std::size_t n) { return kvcore::crc32(data, n); }

std::uint64_t zip_size(const std::vector<ReportEntry>& entries) {
  std::uint64_t total = 22;
  for (const ReportEntry& e : entries) total += 76 + 2 * static_cast<std::uint64_t>(e.name.size()) + e.data.size();
  return total;
}

void zip_put16(std::string& out, std::uint16_t value) {
  const char b[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  out.append(b, 2);
}

void zip_header(std::string& out, const ReportEntry& entry, std::uint32_t crc, std::uint16_t dos_date,
                std::uint16_t dos_time, std::uint32_t local_offset, bool central) {
  const auto size = static_cast<std::uint32_t>(entry.data.size());
  out.append(central ? "PK\x01\x02" : "PK\x03\x04", 4);
  // Version made by 2.0 on host 11 (NTFS): the attributes read as MS-DOS ones, as on host 0, but
  // Info-ZIP's tools then take the UTF-8 flag at its word instead of reading every name of a FAT
  // (host 0) archive as OEM code page text, which turns "live/ä.txt" into garbage.
  if (central) zip_put16(out, (11 << 8) | 20);
  zip_put16(out, 20);               // version needed to extract
  zip_put16(out, 0x0800);           // names are UTF-8
  zip_put16(out, 0);                // stored
  zip_put16(out, dos_time);
  zip_put16(out, dos_date);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  zip_put16(out, static_cast<std::uint16_t>(entry.name.size()));
  zip_put16(out, 0);  // extra field
  if (central) {
    zip_put16(out, 0);  // comment
    zip_put16(out, 0);  // disk number start
    zip_put16(out, 0);  // internal attributes
    put32(out, 0);      // external attributes
    put32(out, local_offset);
  }
  out.append(entry.name);
}

std::string zip_write(const std::vector<ReportEntry>& entries, std::uint16_t dos_date, std::uint16_t dos_time) {
  if (entries.size() > k_max_entries) return {};
  const std::uint64_t total = zip_size(entries);
  if (total > k_max_archive) return {};
  std::string out;
  out.reserve(static_cast<std::size_t>(total));
  std::string central;
  std::uint64_t central_size = 0;
  for (const ReportEntry& e : entries) central_size += 46 + e.name.size();
  central.reserve(static_cast<std::size_t>(central_size));
  for (const ReportEntry& e : entries) {
    if (e.name.empty() || e.name.size() > k_max_name) return {};
    const std::uint32_t crc = zip_crc32(e.data.data(), e.data.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    zip_header(out, e, crc, dos_date, dos_time, offset, false);
    out.append(e.data);
    zip_header(central, e, crc, dos_date, dos_time, offset, true);
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out.append(central);
  out.append("PK\x05\x06", 4);
  zip_put16(out, 0);  // this disk
  zip_put16(out, 0);  // disk of the central directory
  zip_put16(out, static_cast<std::uint16_t>(entries.size()));
  zip_put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  zip_put16(out, 0);  // comment
  return out;
}

}  // namespace kvsupport
