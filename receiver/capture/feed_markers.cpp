/*
 * Picks small markers out of video and sound packets and decodes the sender banner. The video
 * scanners share one path: walk_nal_units splits a packet at its start codes, a callback sorts the
 * units by type, and find_tagged_sei unescapes an SEI payload and looks for a 16-byte tag. Card
 * layout text becomes a CardLayout through parse_card_layout, which card_layout_record then
 * flattens to fixed-size entries. Failed parses return zero, false or an empty layout, and nothing
 * is kept between calls.
 */
#include "receiver/capture/feed_markers.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kvcapture {
namespace {

// Counted after emulation bytes are removed, and it covers the whole payload, not one message.
constexpr std::size_t k_sei_max = 256;
// Sixteen characters fill the message's UUID field; the terminating zero is not compared.
constexpr char k_sync_tag[] = "Korvanel-SyncCue";
constexpr char k_camera_tag[] = "Korvanel-CamGen1";

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Calls f(unit, size, offset) for every NAL unit after a 00 00 01 start code, trailing zero bytes
// dropped; f returns false to stop the walk.
template <typename F>
void walk_nal_units(const std::uint8_t* d, std::size_t n, F&& f) {
  if (!d || n < 3) return;
  std::size_t i = 0;
  // Find the first start code.
  while (i + 3 <= n && !(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) ++i;
  while (i + 3 <= n) {
    const std::size_t begin = i + 3;
    std::size_t j = begin;
    while (j + 3 <= n && !(d[j] == 0 && d[j + 1] == 0 && d[j + 2] == 1)) ++j;
    const std::size_t next = (j + 3 <= n) ? j : n;
    // A four-byte start code 00 00 00 01 is matched at its second zero, so its first zero lands on
    // the unit before and is trimmed here.
    std::size_t end = next;
    while (end > begin && d[end - 1] == 0) --end;
    // Empty units are skipped, so f may read the unit's first byte without a check.
    if (end > begin && !f(d + begin, end - begin, begin)) return;
    i = next;
  }
}

// The first user-data-unregistered message with `tag` in an SEI payload: the two words after the
// tag. False when the payload is too long, malformed before such a message, or has none.
bool find_tagged_sei(const std::uint8_t* payload, std::size_t size, const char* tag, std::uint32_t& a,
                     std::uint32_t& b) {
  std::uint8_t buf[k_sei_max];
  std::size_t len = 0;
  int zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = payload[i];
    // In 00 00 03 the 3 is an emulation prevention byte, put in so that payload cannot imitate a
    // start code; it is dropped and the zero count starts over.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    if (len == k_sei_max) return false;
    buf[len++] = c;
    zeros = c == 0 ? zeros + 1 : 0;
  }
  std::size_t p = 0;
  while (p < len) {
    if (p + 1 == len && buf[p] == 0x80) return false;
    // Type and size are each coded as a run of 0xFF bytes, worth 255 apiece, plus one closing
    // byte: FF FF 02 means 512.
    std::size_t type = 0, psize = 0;
    while (p < len && buf[p] == 0xFF) type += buf[p++];
    if (p >= len) return false;
    type += buf[p++];
    while (p < len && buf[p] == 0xFF) psize += buf[p++];
    if (p >= len) return false;
    psize += buf[p++];
    // p never exceeds len, so the subtraction cannot wrap; p is not moved by psize until the size
    // is known to fit.
    if (psize > len - p) return false;
    // Type 5 is user data unregistered; 24 bytes hold the tag and two big-endian words.
    if (type == 5 && psize >= 24 && std::memcmp(buf + p, tag, 16) == 0) {
      a = be32(buf + p + 16);
      b = be32(buf + p + 20);
      return true;
    }
    p += psize;
  }
  return false;
}

}  // namespace

bool parse_sync_cue_sei(const std::uint8_t* payload, std::size_t size, std::uint32_t& cue) {
  std::uint32_t id = 0, complement = 0;
  if (!find_tagged_sei(payload, size, k_sync_tag, id, complement)) return false;
  // Zero is kept for no cue, and the second word must be the bitwise complement of the first. cue
  // is written only when both hold; when the first tagged message fails, no second one is looked
  // for.
  if (id == 0 || (id ^ complement) != 0xFFFFFFFFu) return false;
  cue = id;
  return true;
}

std::uint32_t find_sync_cue(const std::uint8_t* data, std::size_t size, bool is_hevc) {
  std::uint32_t cue = 0;
  const std::size_t header = is_hevc ? 2 : 1;
  walk_nal_units(data, size, [&](const std::uint8_t* u, std::size_t n, std::size_t) {
    const int type = is_hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
    // Types 1 to 5 in H.264 and 0 to 31 in HEVC are picture slices; a cue after the first of them
    // is ignored.
    if (is_hevc ? type <= 31 : (type >= 1 && type <= 5)) return false;
    const bool sei = is_hevc ? type == 39 : type == 6;
    if (sei && n > header) {
      std::uint32_t v = 0;
      if (parse_sync_cue_sei(u + header, n - header, v)) cue = v;
    }
    return cue == 0;
  });
  return cue;
}

AccessUnitScan scan_h264_access_unit(const std::uint8_t* data, std::size_t size) {
  AccessUnitScan s;
  walk_nal_units(data, size, [&](const std::uint8_t* u, std::size_t n, std::size_t offset) {
    const int type = u[0] & 0x1F;
    if (type >= 1 && type <= 5) {
      if (s.first_slice < 0) s.first_slice = static_cast<std::ptrdiff_t>(offset);
      if (type == 5) s.idr = true;
      ++s.slices;
    } else if (type == 7) {
      s.sps = true;
    } else if (type == 8) {
      s.pps = true;
    } else if (type == 6 && s.first_slice < 0 && !s.has_generation && n > 1) {
      // Zero is a legal generation, so has_generation tells it from absence; the second word is
      // read and left unused.
      std::uint32_t gen = 0, spare = 0;
      if (find_tagged_sei(u + 1, n - 1, k_camera_tag, gen, spare)) {
        s.has_generation = true;
        s.generation = gen;
      }
    }
    return true;
  });
  return s;
}

std::uint32_t sound_cue_of_packet(const std::uint8_t* data, std::size_t size) {
  if (!data) return 0;
  std::size_t p = 0;
  // The mask checks the ADTS sync word and the zero layer bits while ignoring the MPEG version and
  // bit 0. That bit set means no CRC and a 7-byte header; clear means 9 bytes.
  if (size >= 2 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0) p = (data[1] & 1) ? 7 : 9;
  // Fourteen bytes are two lead bytes, the four-byte KVQ1 mark and two words; size < p is tested
  // first so that size - p cannot wrap.
  if (size < p || size - p < 14) return 0;
  const std::uint8_t* q = data + p;
  if (q[0] != 0x80 || q[1] != 0x0C || std::memcmp(q + 2, "KVQ1", 4) != 0) return 0;
  const std::uint32_t v = be32(q + 6);
  if (v == 0 || be32(q + 10) != ~v) return 0;
  return v;
}

namespace {
// A decimal number filling [p, end) up to the next ',' (or the end); advances p past it.
bool next_number(std::string_view& rest, bool last_allowed, std::int64_t& value, bool& at_end) {
  const std::size_t comma = rest.find(',');
  const std::string_view field = rest.substr(0, comma);
  // Nine digits at most keep the value within int32, so the later casts lose nothing; signs and
  // spaces fail the digit test.
  if (field.empty() || field.size() > 9) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(field.data(), field.data() + field.size(), value);
  at_end = comma == std::string_view::npos;
  if (at_end && !last_allowed) return false;
  rest = at_end ? std::string_view{} : rest.substr(comma + 1);
  return true;
}
}  // namespace

CardLayout parse_card_layout(std::string_view text) {
  CardLayout empty;
  if (text.empty() || text.size() > 192) return empty;
  CardLayout out;
  std::string_view rest = text;
  std::int64_t v = 0;
  bool at_end = false;
  // A version alone is refused: at least one stream must follow.
  if (!next_number(rest, true, v, at_end) || v < 1 || v > 5 || at_end) return empty;
  out.version = static_cast<std::int32_t>(v);
  std::int32_t previous = -1;
  while (!at_end) {
    if (out.count == 8) return empty;
    std::int64_t idx = 0, kind = 0, rate = 0, ch = 0;
    if (!next_number(rest, false, idx, at_end) || !next_number(rest, false, kind, at_end) ||
        !next_number(rest, false, rate, at_end) || !next_number(rest, true, ch, at_end)) {
      return empty;
    }
    // Indexes must rise strictly, which also rules out duplicates. kind needs no lower bound, as
    // next_number takes digits only.
    if (idx <= previous || idx >= 16 || kind > 5 || rate < 1 || rate > 384000 || ch < 1 || ch > 32) return empty;
    previous = static_cast<std::int32_t>(idx);
    // The text orders a stream as index, kind, rate, channels, but the entry as index, rate,
    // channels, kind.
    out.entries[out.count++] = {static_cast<std::int32_t>(idx), static_cast<std::int32_t>(rate),
                                static_cast<std::int32_t>(ch), static_cast<std::int32_t>(kind)};
  }
  return out;
}

CardLayoutRecord card_layout_record(const CardLayout& layout) {
  CardLayoutRecord r{};
  const auto put = [&r](std::size_t entry, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    const std::int32_t v[4] = {a, b, c, d};
    std::memcpy(r[entry].data(), v, sizeof v);
  };
  if (layout.version == 0) return r;
  // Keeps i + 1 within the nine entries even when a caller filled in the layout by hand.
  const int count = std::clamp(layout.count, 0, 8);
  put(0, layout.version, count, 0, 0);
  for (int i = 0; i < count; ++i) {
    const CardLayoutEntry& e = layout.entries[i];
    put(static_cast<std::size_t>(i) + 1, e.stream_index, e.rate, e.channels, e.kind);
  }
  return r;
}

bool card_layout_publishable(const CardLayout& layout, const std::vector<std::string>& track_names,
                             std::size_t app_streams, bool app_stream_decoded) {
  int music = 0;
  for (int i = 0; i < layout.count && i < 8; ++i) music += layout.entries[i].kind == k_card_kind_music ? 1 : 0;
  if (music != 1) return true;
  return track_names.size() == 1 && track_names[0] == "Music" && app_streams == 1 && app_stream_decoded;
}

int banner_latency_hint(std::string_view banner) {
  const std::size_t marker = banner.find(k_card_layout_marker);
  const std::string_view head = banner.substr(0, marker);
  constexpr std::string_view k_ms = "; srt-ms=";
  if (head.size() <= k_sender_banner.size() + k_ms.size() || head.substr(0, k_sender_banner.size()) != k_sender_banner ||
      head.substr(k_sender_banner.size(), k_ms.size()) != k_ms) {
    return 0;
  }
  const std::string_view digits = head.substr(k_sender_banner.size() + k_ms.size());
  if (digits.size() > 4) return 0;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return (v >= 80 && v <= 4000) ? v : 0;
}

bool frame_size_ok(int width, int height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && width <= k_max_picture_width &&
         height <= k_max_picture_height;
}

bool picture_stream_size_ok(int width, int height) {
  return width >= 0 && height >= 0 && width <= k_max_picture_width && height <= k_max_picture_height;
}

void restart_mute_ramp(float* left, float* right, int count, std::int64_t first_ns, int rate,
                       std::int64_t mute_end_ns) {
  constexpr std::int64_t k_ramp_ns = 200'000'000;
  if (mute_end_ns <= 0 || rate <= 0 || count <= 0 || first_ns >= mute_end_ns + k_ramp_ns) return;
  for (int i = 0; i < count; ++i) {
    // Each time is worked out from i and not summed, so rounding does not build up over the
    // buffer.
    const std::int64_t t = first_ns + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / rate);
    float gain = 1.0f;
    if (t < mute_end_ns) {
      gain = 0.0f;
    } else if (t < mute_end_ns + k_ramp_ns) {
      gain = static_cast<float>(static_cast<double>(t - mute_end_ns) / k_ramp_ns);
    } else {
      // Time only rises within the buffer, so the remaining samples keep full gain.
      break;
    }
    left[i] *= gain;
    if (right && right != left) right[i] *= gain;
  }
}

int audio_pick(int main_picture_index, int game_sound_index) {
  if (main_picture_index >= 0) return 1;
  if (game_sound_index >= 0) return 2;
  return 0;
}

double start_delay(double now, bool sound_only) { return sound_only ? 0.0 : now + 0.6; }

}  // namespace kvcapture
