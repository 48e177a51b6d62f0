#include "projector/core/drawing.h"

namespace kvproj {

void draw_reset(DrawState& d, Size target) {
  d = DrawState{};
  d.display = d.seen = d.applied = target;
}

DrawDecision draw_decide(DrawState& d, bool valid, bool has_window, Size size, Size display, std::int32_t cs) {
  DrawDecision out;
  if (valid && has_window) {
    if (size != d.seen) {
      d.seen = size;
      d.retries = 0;
      d.once_more = {};
    }
    if (size != d.display && !d.resize_pending && !d.resize_in_progress && d.retries < 3) {
      d.resize_pending = true;
      out.post_resize = true;
    }
  }
  out.draw = valid && d.exact && size == d.client && size == d.display && size == display;
  if (!out.draw) d.drawn = {};
  if (cs != d.color_space) {
    out.color_space_changed = true;
    out.old_color_space = d.color_space;
    d.color_space = cs;
  }
  return out;
}

void draw_done(DrawState& d, Size size, Size display) {
  d.drawn = (d.exact && size == d.client && size == d.display && size == display) ? size : Size{};
}

WatchNote size_watch_apply(DrawState& d, const WatchInput& in) {
  d.suspended = in.suspended;
  d.exact = in.exact;
  d.client = in.exact ? in.wanted : Size{};
  const bool in_flight = d.resize_pending || d.resize_in_progress;
  if (in.own_size || in.suspended || in_flight || d.display.empty()) {
    WatchNote note = WatchNote::none;
    if (in.exact && !in_flight && d.display != d.seen && !in.wanted.empty() && in.wanted == d.applied &&
        in.wanted == d.seen) {
      d.display = in.wanted;
      d.retries = 0;
      d.once_more = {};
      note = WatchNote::resumed;
    } else if (in.exact && !in_flight && d.seen != d.display && d.seen == in.wanted && !in.wanted.empty() &&
               d.seen != d.applied && d.retries >= 3 && d.seen != d.once_more) {
      d.retries = 0;
      d.once_more = d.seen;
      note = WatchNote::once_more;
    }
    if (!in.exact) d.drawn = {};
    return note;
  }
  d.display = {};
  d.drawn = {};
  return WatchNote::outside;
}

bool resize_begin(DrawState& d, Size* to) {
  if (!d.resize_pending) return false;
  *to = d.seen;
  d.resize_pending = false;
  d.resize_in_progress = true;
  return true;
}

bool resize_end(DrawState& d, Size to, bool applied) {
  d.resize_in_progress = false;
  if (applied) {
    d.applied = to;
    d.display = to;
    d.retries = 0;
    d.once_more = {};
    return false;
  }
  if (to == d.seen) ++d.retries;
  return d.retries > 2;
}

}  // namespace kvproj
