#pragma once
// The 1:1 promise, decided frame by frame: the drawing state of a session and the decisions the
// draw callback, the window's size check and the window's resize make on it. Callers hold the
// state lock and have checked that the session is the current one.
#include <cstdint>

namespace kvproj {

struct Size {
  std::uint32_t w = 0, h = 0;
  bool empty() const { return w == 0 && h == 0; }
  friend bool operator==(const Size&, const Size&) = default;
};

struct DrawState {
  Size display;   // the size the OBS display has and is drawn at; 0x0 draws black
  Size seen;      // the target's size at the last frame
  Size applied;   // the size last given to the display's resize
  Size client;    // the wanted size when the last size check found the window exact
  Size drawn;     // the size of the last frame drawn 1:1
  bool exact = false, suspended = false;
  bool resize_pending = false, resize_in_progress = false;
  std::uint32_t retries = 0;  // resize tries made for `seen`
  Size once_more;             // the size whose tries were renewed once
  std::int32_t color_space = -1;
};

// A new session showing a target of `target` size.
void draw_reset(DrawState& d, Size target);

struct DrawDecision {
  bool draw = false;
  bool post_resize = false;
  bool color_space_changed = false;
  std::int32_t old_color_space = -1;
};
// One frame: `size` is the target's size now, `valid` whether it is 1..16384 both ways,
// `display` the size OBS draws the display at, `cs` the swap chain's colour space.
DrawDecision draw_decide(DrawState& d, bool valid, bool has_window, Size size, Size display, std::int32_t cs);
// After a drawn frame: the last drawn size when everything still agrees, else none.
void draw_done(DrawState& d, Size size, Size display);

struct WatchInput {
  bool exact = false;      // aware, visible and the client is the wanted size
  bool suspended = false;  // minimised or not visible
  bool own_size = false;   // the client is the size the projector asked for
  Size wanted;
};
enum class WatchNote { none, resumed, once_more, outside };
// The size check's effect on the session (step 6 of the watch).
WatchNote size_watch_apply(DrawState& d, const WatchInput& in);

// The window thread takes a pending resize: false when none is pending, else the size to go to.
bool resize_begin(DrawState& d, Size* to);
// The resize's end; true when the tries for this size are used up (give up).
bool resize_end(DrawState& d, Size to, bool applied);

}  // namespace kvproj
