/*
 * Builds the JSON preview reply and shares it between askers. preview_thumbnail holds the cache
 * lock while it returns a recent reply or builds a new one, first from OBS's picture block and, if
 * that gives nothing, from the receiver's feed block. Feed pictures are scaled and converted
 * before the JPEG step; OBS's picture keeps its size and only loses its alpha byte. The build
 * takes state().mutex while the cache lock is held, so a caller that already holds state().mutex
 * would deadlock.
 */
#include "receiver/app/preview.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/app/obs_state_readers.h"
#include "receiver/app/request_channel.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/bridge/thumb_block.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/jpeg.h"
#include "receiver/link/rx_state.h"

namespace kvrx {

namespace {

constexpr std::uint64_t kReuseNs = 900'000'000ull;
constexpr int kPreviewWidth = 320;
constexpr float kQualities[] = {0.7f, 0.5f, 0.3f};

// `lock` guards the other members. An empty `reply` means that nothing is cached, whatever
// `built_ns` says.
struct PreviewCache {
  std::mutex lock;
  std::string reply;
  std::uint64_t built_ns = 0;
  kvbridge::ThumbPicture thumb;  // its buffer is allocated once
};
PreviewCache& cache() {
  static PreviewCache* c = new PreviewCache;  // askers may still come during exit
  return *c;
}

// Tests the range before the cast, because converting a float that doesn't fit is undefined; in
// between, adding 0.5 rounds to nearest.
std::uint8_t clamp_byte(float v) {
  return static_cast<std::uint8_t>(v <= 0.f ? 0 : v >= 255.f ? 255 : static_cast<int>(v + 0.5f));
}

// `src` and `brb` go into the JSON unescaped, so pass plain literals. A null `brb` leaves that
// member out.
std::string picture_reply(const char* src, const char* brb, int w, int h, const std::vector<std::uint8_t>& jpeg) {
  std::string out = std::string("{\"t\":\"preview\",\"src\":\"") + src + "\"";
  if (brb) out += std::string(",\"brb\":") + brb;
  out += ",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) + ",\"jpeg\":\"" +
         kvcore::base64_encode(jpeg.data(), jpeg.size()) + "\"}";
  return out;
}

// OBS's program picture, when the plug-in publishes a fresh one.
bool program_reply(std::uint64_t now, PreviewCache& c, std::string& reply) {
  kvos::SharedMapping block = kvos::SharedMapping::open(block_names().thumb, false, false);
  if (!block || !kvbridge::thumb_read(block.data(), block.size(), now, c.thumb)) return false;
  // The picture is now in c.thumb, so the mapping needn't stay open during the slow JPEG step.
  block.reset();
  const std::uint32_t w = c.thumb.width, h = c.thumb.height;
  std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
    bgr[i * 3] = c.thumb.bgra[i * 4];
    bgr[i * 3 + 1] = c.thumb.bgra[i * 4 + 1];
    bgr[i * 3 + 2] = c.thumb.bgra[i * 4 + 2];
  }
  std::vector<std::uint8_t> jpeg;
  if (!preview_jpeg(bgr.data(), static_cast<int>(w), static_cast<int>(h), jpeg)) return false;
  std::int32_t feed_state = 0;
  {
    // Held only to copy the value, so that encoding doesn't block other users of the state.
    std::lock_guard<std::mutex> l(state().mutex);
    feed_state = state().feed_state;
  }
  reply = picture_reply("program", feed_state == 2 ? "1" : "0", static_cast<int>(w), static_cast<int>(h), jpeg);
  return true;
}

// The newest picture of the receiver's own feed block.
std::string feed_reply() {
  std::int32_t feed_state = 0;
  bool sound_only = false;
  {
    std::lock_guard<std::mutex> l(state().mutex);
    feed_state = state().feed_state;
    sound_only = state().sound_only;
  }
  const kvbridge::RxBlock* h = channel().main_block.load();
  kvbridge::RxPicture picture;
  // The order matters: the null test guards the loads, and the costly picture copy comes last. The
  // copy is tried once, so a torn read ends as a "none" reply. A nonzero feed_id also needs
  // feed_has_picture to be 1.
  const bool usable = h && feed_state != 0 && !sound_only && kvbridge::rx_load(h->frame_counter) >= 1 &&
                      (kvbridge::rx_load(h->feed_id) == 0 || kvbridge::rx_load(h->feed_has_picture) == 1) &&
                      kvbridge::rx_read_picture(h, false, picture) == kvbridge::RxPictureRead::ok;
  if (!usable)
    return std::string("{\"t\":\"preview\",\"src\":\"none\"") + (sound_only && feed_state != 0 ? ",\"sound_only\":1" : "") +
           "}";
  std::vector<std::uint8_t> bgr, jpeg;
  int w = 0, hgt = 0;
  if (!preview_scale_i420(picture.i420.data(), picture.width, picture.height, bgr, w, hgt) ||
      !preview_jpeg(bgr.data(), w, hgt, jpeg))
    return "{\"t\":\"preview\",\"src\":\"none\"}";
  return picture_reply(feed_state == 1 ? "feed" : feed_state == 2 ? "brb" : "none", nullptr, w, hgt, jpeg);
}

}  // namespace

bool preview_scale_i420(const std::uint8_t* i420, int width, int height, std::vector<std::uint8_t>& bgr,
                        int& out_width, int& out_height) {
  // `i420` comes without a length: it must hold width * height luma bytes and two chroma planes of
  // the rounded-up half size.
  if (!i420 || width < 1 || width > 3840 || height < 1 || height > 2160) return false;
  const int ow = std::min(width, kPreviewWidth);
  // 1920x1080 gives 1080 * 320 / 1920 = 180. 1366x768 gives 179, and clearing the low bit makes it
  // 178. A very flat 3840x1 gives 0 and is raised to 2.
  int oh = static_cast<int>(static_cast<std::int64_t>(height) * ow / width) & ~1;
  if (oh < 2) oh = 2;
  // Rounded up, so an odd width or height still has a chroma sample for its last column or row.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  const std::uint8_t* y_plane = i420;
  const std::uint8_t* u_plane = y_plane + static_cast<std::size_t>(width) * height;
  const std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(cw) * ch;
  bgr.resize(static_cast<std::size_t>(ow) * oh * 3);
  std::uint8_t* out = bgr.data();
  for (int y = 0; y < oh; ++y) {
    const int sy = std::min(static_cast<int>(static_cast<std::int64_t>(y) * height / oh), height - 1);
    const std::uint8_t* yrow = y_plane + static_cast<std::size_t>(sy) * width;
    const std::uint8_t* urow = u_plane + static_cast<std::size_t>(sy / 2) * cw;
    const std::uint8_t* vrow = v_plane + static_cast<std::size_t>(sy / 2) * cw;
    for (int x = 0; x < ow; ++x) {
      const int sx = static_cast<int>(static_cast<std::int64_t>(x) * width / ow);
      // Limited range puts black at 16 and white at 235: 1.164 * 219 is about 254.9, which rounds
      // to 255.
      const float luma = 1.164f * (static_cast<float>(yrow[sx]) - 16.f);
      const float u = static_cast<float>(urow[sx / 2]) - 128.f;
      const float v = static_cast<float>(vrow[sx / 2]) - 128.f;
      *out++ = clamp_byte(luma + 2.112f * u);
      *out++ = clamp_byte(luma - 0.213f * u - 0.533f * v);
      *out++ = clamp_byte(luma + 1.793f * v);
    }
  }
  out_width = ow;
  out_height = oh;
  return true;
}

bool preview_jpeg(const std::uint8_t* bgr, int width, int height, std::vector<std::uint8_t>& jpeg) {
  for (float q : kQualities) {
    // A failed encode gives up at once; only a JPEG that is too large moves on to the next lower
    // quality.
    if (!kvcore::wic_jpeg_encode(bgr, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), q, jpeg))
      return false;
    if (jpeg.size() <= kPreviewJpegMax) return true;
  }
  return false;
}

std::string preview_thumbnail() {
  PreviewCache& c = cache();
  std::lock_guard<std::mutex> l(c.lock);
  // Taken under the lock, so `now` can't be older than the `built_ns` of a build this asker waited
  // for; the unsigned difference would otherwise wrap.
  const std::uint64_t now = kvos::system_clock().mono_ns();
  if (!c.reply.empty() && now - c.built_ns < kReuseNs) return c.reply;
  std::string reply;
  if (!program_reply(now, c, reply)) reply = feed_reply();
  // "none" replies are kept as well, so a feed that has just started may take up to 0.9 s to
  // appear.
  c.reply = reply;
  c.built_ns = now;
  return reply;
}

void preview_forget() {
  PreviewCache& c = cache();
  std::lock_guard<std::mutex> l(c.lock);
  c.reply.clear();
}

void preview_attach(kvlink::SessionServices& services) {
  // Wraps the handler installed at this moment: other kinds still reach it. A handler assigned
  // later without such chaining would drop "preview.get".
  auto next = services.handler;
  services.handler = [next](std::string_view kind, const std::string& message,
                            const kvlink::MessageContext& ctx) -> std::optional<std::string> {
    if (kind == "preview.get") return preview_thumbnail();
    return next ? next(kind, message, ctx) : std::nullopt;
  };
}

}  // namespace kvrx
