#pragma once
// The CRC-32 of ZIP, PNG and gzip (ISO 3309 / ITU-T V.42, reflected polynomial 0xEDB88320, all-ones
// start, final complement). Reports store megabytes through it, so it runs on the processor's
// carry-less multiply where there is one and on a sliced table walk elsewhere; both give the same
// value for every input.
#include <cstddef>
#include <cstdint>

namespace kvcore {

// The checksum of n bytes.
std::uint32_t crc32(const void* data, std::size_t n);
// Continues a checksum: crc32_update(crc32(a), b) is the checksum of a followed by b; start from 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t n);
// The table walk alone (16 bytes a step), whatever the processor has; for tests and comparisons.
std::uint32_t crc32_update_sliced(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace kvcore
