#pragma once
// The status text of korvanel_projector_status: one JSON object, keys always all present and in
// a fixed order, written from a snapshot taken under the state lock.
#include <array>
#include <cstdint>
#include <string>

namespace kvproj {

inline constexpr std::size_t kErrorBytes = 127;
inline constexpr std::size_t kResultSlots = 8;
inline constexpr std::size_t kStatusBytes = 16384;

struct RequestResult {
  std::uint64_t request = 0;  // 0: empty slot
  bool ok = false;
  char error[kErrorBytes + 1] = {};
};

struct StatusSnapshot {
  std::string session;
  std::uint64_t request = 0, request_done = 0;
  bool request_ok = false;       // the outcome of request_done
  std::string done_error;        // the ring's error text for request_done, when found
  std::array<RequestResult, kResultSlots> results{};
  bool active = false;
  std::string target, placement;  // when active
  std::uint32_t width = 0, height = 0;
  std::uint32_t client_w = 0, client_h = 0, drawn_w = 0, drawn_h = 0;
  bool exact_flag = false, suspended = false;
  std::int32_t color_space = -1;
  std::uint64_t coll_gen = 0;
  bool switching = false;
};

// The JSON text (no blanks). Keys that would not fit in 16384 bytes are left out.
std::string status_json(const StatusSnapshot& s);

}  // namespace kvproj
