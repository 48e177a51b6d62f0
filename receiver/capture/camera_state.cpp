// The gaming PC's camera state messages and the gate state they set.
#include <cstring>
#include <limits>

#include "receiver/capture/camera_state.h"

#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/picture_path.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {

// Not a full JSON parser: it takes the first place where the quoted name and its colon stand
// together, at any depth, so {"a":{"seq":1},"seq":2} gives 1. Nothing comes back for a blank after
// the colon, a sign, a quoted number or a missing field.
std::optional<std::uint64_t> json_uint_field(std::string_view text, std::string_view name) {
  // The 3 covers two quotes and a colon, so names of up to 20 characters pass.
  if (name.size() + 3 > 23) return std::nullopt;
  const std::string pattern = "\"" + std::string(name) + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t p = at + pattern.size();
  std::uint64_t v = 0;
  std::size_t digits = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in 64 unsigned bits; a
    // twentieth could overflow.
    if (++digits > 19) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(text[p] - '0');
    ++p;
  }
  // A comma or brace must close the number, which refuses 5.0 and a text cut off in mid-number.
  if (digits == 0 || p >= text.size() || (text[p] != ',' && text[p] != '}')) return std::nullopt;
  return v;
}

std::string cam_state_message(CameraGate& g, std::string_view text, bool counts, std::int64_t now_ns) {
  const std::optional<std::uint64_t> seq = json_uint_field(text, "seq");
  const auto answer = [&](const char* why) {
    std::string out = "{\"t\":\"cam.ack\",\"seq\":" + std::to_string(seq.value_or(0));
    return why ? out + ",\"ok\":0,\"why\":\"" + why + "\"}" : out + ",\"ok\":1}";
  };
  // seq was read first so that even this refusal echoes it, or 0 when it is absent or unreadable.
  if (!counts) return answer("inactive");
  const std::optional<std::uint64_t> cast = json_uint_field(text, "cast");
  const std::optional<std::uint64_t> gen = json_uint_field(text, "gen");
  const std::optional<std::uint64_t> on = json_uint_field(text, "on");
  // A cast beyond the signed range would turn negative and reset the gate with every later cast,
  // so replays and old casts would pass: such a number is malformed.
  if (text.find("\"t\":\"cam.state\"") == std::string_view::npos || !cast || !seq || !gen || !on || *cast < 1 ||
      *cast > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || *seq == 0 || *gen < 1 ||
      *gen > 0xFFFFFFFFull || *on > 1) {
    return answer("bad");
  }
  const auto cast_v = static_cast<std::int64_t>(*cast);
  const auto gen_v = static_cast<std::uint32_t>(*gen);
  const bool on_v = *on == 1;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (cast_v < g.best_cast) return answer("old_cast");
    // A newer cast drops the sequence and generation of the one before, so its own may start again
    // from 1.
    if (cast_v > g.best_cast) {
      g.best_cast = cast_v;
      g.last_seq = 0;
      g.expected_generation = 0;
      g.camera_on = false;
      g.state_time_ns = 0;
      g.blocked = true;
      g.resume_generation = 0;
    }
    if (*seq <= g.last_seq) return answer("replay");
    // The number is used up even if the generation is refused below, so the sender's next message
    // needs a higher one.
    g.last_seq = *seq;
    // The field is signed but keeps the bits: 4294967295 is stored as -1 and must be turned back
    // before comparing.
    const auto current = static_cast<std::uint32_t>(g.expected_generation);
    if (gen_v < current) return answer("old_gen");
    // A hidden generation is never shown again: the gaming PC starts a new one.
    if (gen_v == current && on_v && !g.camera_on) return answer("same_gen");
    changed = gen_v != current || on_v != g.camera_on;
    // A repeat of the current generation with the camera still on skips this, so a refresh does
    // not close an open gate.
    if (gen_v != current || !on_v) {
      g.blocked = true;
      g.resume_generation = 0;
    }
    g.expected_generation = static_cast<std::int32_t>(gen_v);
    g.camera_on = on_v;
    g.state_time_ns = now_ns;
    // Written under the gate's mutex, which camera_gate_attach_block also takes, so the pointer
    // cannot change during the write.
    if (g.aux) kvbridge::rx_write_camera_state(g.aux, gen_v, on_v, now_ns);
  }
  if (changed)
    kvlog::out("Camera: %s (generation %lu)\n", on_v ? "on from the Gaming PC" : "hidden (Be Right Back, turned off or the link changed)",
               static_cast<unsigned long>(gen_v));
  return answer(nullptr);
}

}  // namespace kvcapture

namespace kvcapture {

void camera_state_attach(kvlink::SessionServices& services) {
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (kind != "cam.state") return next ? next(kind, message, ctx) : std::nullopt;
    bool counts = false;
    // The state lock ends with this block, before cam_state_message takes the gate's, so the two
    // are not held together here.
    if (ctx.active && ctx.encrypted) {
      kvrx::State& st = kvrx::state();
      std::lock_guard<std::mutex> lock(st.mutex);
      counts = st.is_active_sender({ctx.kid, ctx.generation});
    }
    return cam_state_message(camera_gate(), message, counts, static_cast<std::int64_t>(kvcore::mono_ns()));
  };
}

void camera_gate_attach_block(kvbridge::RxBlock* aux) {
  CameraGate& g = camera_gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.aux = aux;
}

}  // namespace kvcapture
