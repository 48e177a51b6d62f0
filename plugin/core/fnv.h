#pragma once
// The plug-in's identity hash: 32-bit FNV-1a, with a separator step between items so that
// ("ab","c") and ("a","bc") hash apart. Program, sources, profile and device-list hashes all use it.
#include <cstdint>
#include <string_view>

namespace kvplugin {

inline constexpr std::uint32_t kFnvBasis = 2166136261u;
inline constexpr std::uint32_t kFnvPrime = 16777619u;

constexpr std::uint32_t fnv1a(std::uint32_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}
constexpr std::uint32_t fnv_step(std::uint32_t h, std::uint32_t value) { return (h ^ value) * kFnvPrime; }
// The separator between two items of one hash.
constexpr std::uint32_t fnv_separate(std::uint32_t h) { return fnv_step(h, 0x1F); }

}  // namespace kvplugin
