#pragma once
// What one edit operation changes in OBS and what it keeps so that it can be taken back.
#include <cstdint>
#include <string>

namespace kvedit {

// An item's transform group, in the order the collection view reads it. Only the position is
// ever written to OBS; the rest travels along as read.
struct Transform {
  double pos_x = 0, pos_y = 0;
  double scale_x = 1.0, scale_y = 1.0;
  double rot = 0;
  std::int64_t crop_l = 0, crop_t = 0, crop_r = 0, crop_b = 0;
  std::uint32_t bounds_type = 0;
  double bounds_w = 0, bounds_h = 0;
  std::int64_t align = 5;  // left and top
};

// The operations of edit.op, by the value their "t" stands for.
enum class OpKind : std::int32_t { item_transform = 0, item_visible = 1, item_reorder = 3 };

enum class ChangeType : std::int32_t { none = 0, set_visible = 1, set_order = 3, set_browser_url = 13,
                                       set_position = 14 };

// One change handed to the host.
struct Change {
  ChangeType type = ChangeType::none;
  std::string scene;   // uuid of the scene the change works in
  std::string source;  // uuid of the source it works on
  std::int64_t item = 0;
  Transform transform;  // the new position (set_position)
  bool value = false;   // the new visible flag
  std::int64_t position = -1;  // the order position (set_order)
  std::string url;      // the address (set_browser_url)
};

// Host codes of `EditHost::apply_change`.
inline constexpr int kChangeDone = 0, kChangeGone = 1, kChangeNotDone = 4;

}  // namespace kvedit
