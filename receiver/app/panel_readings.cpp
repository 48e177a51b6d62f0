/*
 * Turns one view of the live-state block into the panel's plain values, in stages: the state with
 * its reason, then words read from any block of ours that is long enough, then scene, outputs and
 * program once the state is not 0. Each early return leaves the later fields at their defaults.
 */
#include "receiver/app/panel_readings.h"
#include "receiver/link/destinations.h"

#include <cstring>


namespace kvrx {

namespace {

// A NUL-ended text of a fixed field, never past the field.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  // The length is measured on the private copy, so a plug-in writing meanwhile cannot move the end
  // between measuring and copying. A field without a NUL gives all N characters.
  char copy[N];
  std::memcpy(copy, field, N);
  return std::string(copy, strnlen(copy, N));
}

}  // namespace

kvpanel::ObsReading read_panel_obs(std::uint64_t now_ns) {
  const ObsBlockHolder holder = open_obs_block();
  // The holder must live until this call returns, as the view points into its mapping.
  return read_panel_obs(holder.view(), now_ns);
}

kvpanel::ObsReading read_panel_obs(ObsBlockView v, std::uint64_t now_ns) {
  kvpanel::ObsReading r;
  r.state = obs_block_state(v, now_ns, &r.live_seconds, &r.service, &r.reason);
  if (!v.ours()) return r;
  const kvbridge::ObsStateBlock& b = *v.block;
  r.block = v.covers(offsetof(kvbridge::ObsStateBlock, visible_game_picture) + 4);
  if (r.block) {
    // Words the plug-in writes outside the sequence window: read as they are.
    r.has_dorezo = kvbridge::obs_load32(reinterpret_cast<const std::uint32_t&>(b.program_has_gaming_pc)) != 0;
    r.has_console = kvbridge::obs_load32(reinterpret_cast<const std::uint32_t&>(b.program_has_dongle)) != 0;
    r.shown = static_cast<int>(kvbridge::obs_load32(reinterpret_cast<const std::uint32_t&>(b.visible_game_picture)));
    r.ack_seq = kvbridge::obs_load32(b.result_counter);
    r.ack_ok = static_cast<int>(kvbridge::obs_load32(reinterpret_cast<const std::uint32_t&>(b.result_ok)));
    r.ack_text = field_text(b.result_text);
  }
  if (r.state == 0) return r;
  // platforms_json gets a bare pointer and no size, so the mapping must be known to hold the whole
  // destinations array first.
  if (v.covers(offsetof(kvbridge::ObsStateBlock, destinations) + sizeof b.destinations))
    r.plats = kvlink::platforms_json(&b, true);
  r.scene = field_text(b.scene_name);
  r.recording = b.recording != 0;
  obs_output_counts(v, r.extras, r.extras_live);
  r.dest_err = obs_block_text(v);
  r.camera_in_scene = obs_scene_has_camera(v);
  ProgramRecord p;
  if (obs_program_record(v, p)) {
    r.program = true;
    r.prog = p.hash;
    r.dorezo_any = p.has_gaming_pc;
    r.dorezo_vis = p.gaming_pc_visible;
    r.console_any = p.has_dongle;
    r.console_vis = p.dongle_visible;
    r.card_vis = p.card_visible;
    r.prog_bind = p.v9 ? 1 : 0;
    r.flags = p.flags;
    r.stream_busy = obs_stream_transition(v, now_ns) ? 1 : 0;
  }
  return r;
}

}  // namespace kvrx
