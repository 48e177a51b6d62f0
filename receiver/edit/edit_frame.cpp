// Edit frames: the small picture of a scene that the gaming PC asks for while it edits. The host
// renders it into the edit frame block and names it in its answer; here the picture is checked
// against that answer, encoded as a JPEG within the reply's size budget and sent base64-encoded.
#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace kvedrx {

namespace {

using kvobsimport::Json;

// 640 x 360 pixels of four bytes make 921,600 bytes, the largest picture accepted.
constexpr std::size_t kMostPixelBytes = 640u * 360u * 4u;
// Base64 turns 47,104 bytes into 62,808 characters (15,702 groups of four), which leaves 2,728 of
// the 65,536 reply bytes for the other members.
constexpr std::size_t kMostJpegBytes = 47104;
constexpr std::size_t kMostReplyBytes = 65536;
constexpr std::int64_t kMostAgeMs = 3000;

template <typename T>
T load(const std::uint8_t* base, std::size_t offset) {
  // Copying through memcpy lets a field be read at any offset without an aligned or typed pointer
  // into the mapping.
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

std::uint32_t load_seq(const std::uint8_t* base) {
  // The host writes the word from its own threads; read it as one atomic word.
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(base + 8)))
      .load(std::memory_order_acquire);
}

// The field's text up to its first NUL, the field's last byte never counting.
std::string field_text(const std::uint8_t* base, std::size_t offset, std::size_t room) {
  // The bound is room - 1, so a 40-byte field without a NUL yields 39 characters and the read
  // never runs past the field.
  const char* p = reinterpret_cast<const char*>(base + offset);
  return std::string(p, strnlen(p, room - 1));
}

bool label_ok(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.')) return false;
  return true;
}

}  // namespace

// Copies a picture out of memory that the host may be rewriting. An odd sequence word means a
// write is under way; the copy counts only if the word is even before it and unchanged after it.
// On false, out.pixels may already hold bytes of a refused copy, so out may be used only after
// true.
bool read_frame_pix_from(const std::uint8_t* base, std::size_t size, std::uint64_t now_ns,
                         const std::function<void(std::uint32_t)>& sleep_ms, FramePix& out) {
  if (!base || size < kvedit::kEditFrameBlockSize) return false;
  static_assert(offsetof(kvedit::EditFrameBlock, pixels) == 176);
  // An odd sequence waits through sleep_ms before the next try, while a copy overtaken by a write
  // is retried at once. Both use up one of the 20 tries, so a host that stops halfway through a
  // write cannot hold the caller forever.
  for (int tries = 0; tries < 20; ++tries) {
    const std::uint32_t seq = load_seq(base);
    if (seq & 1u) {
      if (sleep_ms) sleep_ms(1);
      continue;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load<std::uint32_t>(base, 0) != kvedit::kEditFrameMagic ||
        load<std::uint32_t>(base, 4) != kvedit::kEditFrameVersion)
      return false;
    const std::int32_t width = load<std::int32_t>(base, 12), height = load<std::int32_t>(base, 16);
    // Width and height come from shared memory and decide how many bytes are copied below, so they
    // are bounded before the size is worked out.
    if (width < 1 || width > 640 || height < 1 || height > 360) return false;
    const std::uint32_t frame_number = load<std::uint32_t>(base, 20);
    const std::uint64_t captured = load<std::uint64_t>(base, 24);
    std::string key = field_text(base, 32, 40), label = field_text(base, 72, 72);
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4u;
    out.pixels.assign(base + 176, base + 176 + bytes);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A changed word means that the fields and pixels may mix two pictures; all of them are read
    // again.
    if (load_seq(base) != seq) continue;
    // Frame number 0 marks a block that holds no picture yet. It is judged only once the copy is
    // known to be whole.
    if (frame_number == 0) return false;
    out.key = std::move(key);
    out.label = std::move(label);
    out.frame_number = frame_number;
    out.width = width;
    out.height = height;
    // A capture stamp ahead of the clock gives a negative age, which the reply takes as too old.
    out.age_ms = static_cast<std::int64_t>(now_ns - captured) / 1'000'000;
    return true;
  }
  return false;
}

bool read_edit_frame_pix(FramePix& out) {
  // `open` maps only an object of this user's; another owner's block is never read.
  kvos::SharedMapping view = kvos::SharedMapping::open(kvedit::kEditFrameBlockName, false, false);
  // The size is checked before any field is read, since a mapping smaller than the block would not
  // cover the offsets used.
  if (!view.valid() || view.size() < kvedit::kEditFrameBlockSize) return false;
  return read_frame_pix_from(static_cast<const std::uint8_t*>(view.data()), view.size(),
                             kvos::system_clock().mono_ns(), [](std::uint32_t ms) { kvos::sleep_ms(ms); }, out);
}

// Allows each key id two frames in any 1000 ms, counted over a sliding window. With admissions at
// 0 and 400 ms, a request at 999 is refused and one at 1000 passes, because the first has then
// left the window. A refused request is not recorded, so asking too often does not push back the
// next admission.
bool Rx::admit_frame(const std::string& kid) {
  std::lock_guard<std::mutex> l(session_mutex);
  const std::int64_t now = tick_ms();
  // At most eight ids are remembered. Only an unknown id evicts, and it evicts the first in map
  // order, not the one idle longest; a known id keeps its history.
  if (frame_times.find(kid) == frame_times.end() && frame_times.size() > 7) frame_times.erase(frame_times.begin());
  auto& q = frame_times[kid];
  while (!q.empty() && now - q.front() >= 1000) q.pop_front();
  if (q.size() >= 2) return false;
  q.push_back(now);
  return true;
}

// Turns the host's answer into the reply for the gaming PC. Every check that fails ends in the
// same "wait" text, so the asker simply tries again, and the cheap checks of the answer come
// before the block is read.
std::string Rx::frame_reply(const std::string& answer) {
  const std::string wait = edit_frame_none_json("wait");
  const Json j = kvobsimport::json_try_parse(answer);
  if (j.kind != Json::k_object) return wait;
  const Json& none = j.member("none");
  // The host has no picture and says why; its text goes on unchanged and the block is not touched.
  if (none.kind == Json::k_bool && none.as_bool()) return answer;
  const Json& scene = j.member("scene");
  if (scene.kind != Json::k_string || scene.text.size() != 36) return wait;
  const Json& fid = j.member("fid");
  std::uint64_t fid_value = 0;
  // The number's text is checked too, so 9.5, 1e3 and -1 are refused. The upper limit is the
  // largest value the block's 32-bit frame number can hold.
  if (fid.kind != Json::k_number || fid.text.find_first_of(".eE-") != std::string::npos || !fid.as_int(fid_value) ||
      fid_value < 1 || fid_value > 0xFFFFFFFFull)
    return wait;
  if (!read_frame_pix) return wait;
  FramePix pix;
  if (!read_frame_pix(pix)) return wait;
  if (pix.key.size() != 36 || pix.key != scene.text) return wait;
  // The block must hold at least the frame the answer names. With fid 9, a block at frame 12
  // passes because it is newer, and one at frame 8 is still behind.
  if (fid_value > pix.frame_number) return wait;
  if (!label_ok(pix.label)) return wait;
  if (pix.age_ms < 0 || pix.age_ms > kMostAgeMs) return wait;
  // read_frame_pix is a replaceable function, so its picture is measured again here; the loop
  // below indexes pixels by these numbers.
  if (pix.width < 1 || pix.width > 640 || pix.height < 1 || pix.height > 360) return wait;
  const std::size_t count = static_cast<std::size_t>(pix.width) * static_cast<std::size_t>(pix.height);
  if (pix.pixels.size() < count * 4 || count * 4 > kMostPixelBytes) return wait;

  // The block stores blue, green, red and a fourth byte per pixel; the encoder gets red, green,
  // blue, and the fourth byte is dropped.
  std::vector<std::uint8_t> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    rgb[i * 3] = pix.pixels[i * 4 + 2];
    rgb[i * 3 + 1] = pix.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pix.pixels[i * 4];
  }
  std::vector<std::uint8_t> jpg;
  bool fits = false;
  // Qualities are tried from best to worst and the first that fits the budget is sent. An encoder
  // failure ends the reply at once instead of moving on to the next quality.
  for (int quality : {70, 55, 40, 25}) {
    jpg.clear();
    const bool ok = jpeg_encode ? jpeg_encode(rgb.data(), pix.width, pix.height, quality, jpg)
                                : kvcore::jpeg_encode(rgb.data(), pix.width, pix.height, quality, jpg);
    if (!ok || jpg.empty()) return wait;
    if (jpg.size() <= kMostJpegBytes) {
      fits = true;
      break;
    }
  }
  if (!fits) return wait;

  // Scene, revision and age are taken from the block and not from the answer, so they describe the
  // pixels actually sent.
  std::string reply = "{\"t\":\"edit.frame\",\"v\":1,\"scene\":" + kvobsimport::json_quote(pix.key) +
                      ",\"rev\":" + kvobsimport::json_quote(pix.label) +
                      ",\"age_ms\":" + std::to_string(pix.age_ms) + ",\"w\":" + std::to_string(pix.width) +
                      ",\"h\":" + std::to_string(pix.height);
  const Json& program = j.member("program");
  // Only a true boolean kind is passed on; any other kind leaves the member out and the reply
  // still goes.
  if (program.kind == Json::k_bool) reply += std::string(",\"program\":") + (program.as_bool() ? "true" : "false");
  reply += ",\"jpg\":\"" + kvcore::base64_encode_range(jpg) + "\"}";
  if (reply.size() > kMostReplyBytes) return wait;
  return reply;
}

}  // namespace kvedrx
