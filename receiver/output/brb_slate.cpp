/*
 * Keeps the slate's settings, draws the slate and feeds it to the feed block while the game feed
 * is lost. A settings message is parsed, written out again in a fixed form and stored as a file;
 * the slate thread notices the new file through its watch, redraws the frame and publishes it
 * again every half second. The thread owns its watches and its frame, so the message handler
 * reaches it only through the file. Receiver state is shared and read under its mutex, and
 * publishing checks it again because the feed may have come back during the drawing.
 */
#include "receiver/output/brb_slate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/text_lines.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/core/files.h"
#include "receiver/core/jpeg.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"
#include "receiver/output/brb_picture.h"

namespace kvoutput {

namespace {

const char* const k_default_headline = "Be right back";
const char* const k_default_subline = "The stream continues in a moment";

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value with units above 127 as "?" and bit 0x20 set in the others, as ASCII.
std::string folded(const std::u16string& value) {
  std::string out;
  // Makes letter case irrelevant: "N" (0x4E) becomes "n" (0x6E), so "Night" compares equal to
  // "night".
  for (char16_t u : value) out += u > 127 ? '?' : static_cast<char>(u | 0x20);
  return out;
}

// An empty text writes no member, and the reader then falls back to the default text. The member
// starts with a comma, so another member must already stand before it.
void append_text_member(std::string& out, const char* name, const std::u16string& text) {
  if (text.empty()) return;
  std::string value = "\"";
  for (char c : kvcore::utf8_from_wide(text)) {
    // Compared as unsigned: where char is signed, the UTF-8 bytes from 0x80 up would be negative
    // and be dropped as control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  value += '"';
  // The file is read back by searching for member names in quotes: a text that would show one
  // (a headline "fit", or one ending in a quote and "bg") has that name's first letter written as
  // a \u escape, which reads back as the same letter.
  for (const char* member : {"preset", "headline", "subline", "bg", "fit", "showAfter"}) {
    const std::string quoted_name = quoted(member);
    for (std::size_t at = value.find(quoted_name); at != std::string::npos; at = value.find(quoted_name, at)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(member[0])));
      value.replace(at + 1, 1, hex);
    }
  }
  out += ",\"";
  out += name;
  out += "\":";
  out += value;
}

}  // namespace

const SlatePreset& slate_preset(std::int32_t index) {
  return k_slate_presets[index >= 0 && index < 5 ? index : 0];
}

// Takes the first place where the quoted name stands, then the next colon, then the text in the
// next pair of quotes. Nesting and member order play no part, so whoever writes the file must keep
// quoted member names out of the texts, as append_text_member does. A missing name, colon or
// opening quote gives an empty text; a missing closing quote takes everything up to the end.
std::u16string slate_text_field(std::string_view text, std::string_view name, std::size_t max_units) {
  const std::size_t at = text.find(quoted(name));
  if (at == std::string_view::npos) return {};
  const std::size_t colon = text.find(':', at + name.size() + 2);
  if (colon == std::string_view::npos) return {};
  const std::size_t open = text.find('"', colon + 1);
  if (open == std::string_view::npos) return {};
  std::string utf8;
  for (std::size_t i = open + 1; i < text.size();) {
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      utf8 += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char e = text[i + 1];
    if (e == '"' || e == '\\' || e == '/') {
      utf8 += e;
      i += 2;
    } else if (e == 'u') {
      std::uint32_t cp = 0;
      bool good = i + 6 <= text.size();
      for (std::size_t k = 0; good && k < 4; ++k) {
        const int v = hex_value(text[i + 2 + k]);
        if (v < 0) good = false;
        cp = cp * 16 + static_cast<std::uint32_t>(v < 0 ? 0 : v);
      }
      if (good) {
        if (cp >= 32) kvcore::append_utf8(utf8, cp);  // surrogates give bytes the conversion rejects
        i += 6;
      } else {
        i += 2;
      }
    } else {
      i += 2;  // any other escape is left out
    }
  }
  std::u16string out;
  // Control characters can also arrive unescaped, so they are filtered here once more. They are
  // dropped before the length is tested and use up none of the allowed units.
  for (char16_t u : kvcore::wide_from_utf8(utf8)) {
    if (u < 32 || u == 127) continue;
    if (out.size() >= max_units) break;
    out += u;
  }
  return out;
}

// The word must be given in lower case, because only the text from the file is folded.
bool slate_word_is(std::string_view text, std::string_view name, std::string_view word) {
  if (text.find(quoted(name)) == std::string_view::npos) return false;
  return folded(slate_text_field(text, name, 16)) == word;
}

// The value is a bare number without quotes, so slate_text_field can't read it. Whatever is
// malformed or not offered gives 0, which means no delay.
std::int32_t slate_show_after(std::string_view text) {
  const std::string key = quoted("showAfter");
  const std::size_t at = text.find(key);
  if (text.size() <= 10 || at == std::string_view::npos) return 0;
  std::size_t i = text.find(':', at + key.size());
  if (i == std::string_view::npos) return 0;
  ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  int value = 0, digits = 0;
  // Up to four digits are taken so that a number that is too long shows itself: "1000" gives four
  // digits and is refused, where stopping at three would have read 100.
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
    value = value * 10 + (text[i] - '0');
    ++digits;
    ++i;
  }
  if (digits < 1 || digits > 3) return 0;
  // The number must end at a separator or at the end of the text, so "5.5" and "10s" count as 0
  // and not as 5 and 10.
  if (i < text.size() && std::string_view(",} \r\n\t").find(text[i]) == std::string_view::npos) return 0;
  return value == 3 || value == 5 || value == 10 ? value : 0;
}

// Starts from the defaults and replaces what it can read, so it can't fail: an empty or oversized
// text gives plain defaults, and an unknown preset name leaves "classic".
BrbSlateSettings brb_slate_settings_parse(std::string_view text) {
  BrbSlateSettings s;
  if (text.empty() || text.size() > k_slate_file_max) return s;
  if (text.size() > 7 && text.find(quoted("preset")) != std::string_view::npos) {
    const std::string name = folded(slate_text_field(text, "preset", 16));
    for (std::int32_t i = 0; i < 5; ++i)
      if (name == k_slate_presets[i].name) {
        s.preset = i;
        break;
      }
  }
  s.headline = slate_text_field(text, "headline", 60);
  s.subline = slate_text_field(text, "subline", 90);
  s.bg = slate_word_is(text, "bg", "night") ? 1 : slate_word_is(text, "bg", "picture") ? 2 : 0;
  s.fit = slate_word_is(text, "fit", "fill") ? 1 : 0;
  s.show_after = slate_show_after(text);
  return s;
}

// The preset is written in every case: it lets the later members begin with a comma, and
// BrbSlateWatch::refresh refuses a file without it. Other members appear only when they differ
// from the default, for example {"preset":"plum","fit":"fill","showAfter":5}.
std::string brb_slate_settings_json(const BrbSlateSettings& s) {
  std::string out = "{\"preset\":\"";
  out += slate_preset(s.preset).name;
  out += '"';
  append_text_member(out, "headline", s.headline);
  append_text_member(out, "subline", s.subline);
  if (s.bg == 1) out += ",\"bg\":\"night\"";
  if (s.bg == 2) out += ",\"bg\":\"picture\"";
  if (s.fit == 1) out += ",\"fit\":\"fill\"";
  if (s.show_after == 3 || s.show_after == 5 || s.show_after == 10) out += ",\"showAfter\":" + std::to_string(s.show_after);
  return out + "}";
}

std::string brb_slate_path() { return kvcore::data_path("brb-slate.json"); }

// --- the watches ---

namespace {

// Stands for "no file" in the stamps. The watches start with the same value, so a file that is
// missing from the beginning isn't reported as a change.
constexpr std::uint64_t k_missing_size = ~std::uint64_t{0};

// The file's time and size; false when it does not exist.
bool file_stamp(const std::string& path, std::uint64_t& time, std::uint64_t& size) {
  kvos::FileInfo info;
  if (path.empty() || !kvos::path_info(path, true, &info) || info.type == kvos::FileType::missing) return false;
  time = info.write_time_ns;
  size = info.size;
  return true;
}

}  // namespace

// Compares the settings and not the file stamps, so a file rewritten with the same content causes
// no redraw.
bool BrbSlateWatch::apply() {
  const bool differs = !(parsed == current);
  current = parsed;
  return differs;
}

bool BrbSlateWatch::refresh(std::uint64_t now_ms) {
  if (now_ms < next_check_ms) return false;
  next_check_ms = now_ms + 1000;
  std::uint64_t time = 0, size = 0;
  if (!file_stamp(path, time, size)) {
    if (stamp_time == 0 && stamp_size == k_missing_size) return false;
    stamp_time = 0;
    stamp_size = k_missing_size;
    // A file that has gone away puts the slate back to its defaults, unlike an unreadable one,
    // which changes nothing.
    parsed = {};
    return apply();
  }
  if ((time == stamp_time && size == stamp_size) || size < 1 || size > k_slate_file_max) return false;
  std::string text;
  // A length other than the one just looked up means the file changed between the two calls.
  if (!kvcore::read_small_file(path, k_slate_file_max, &text) || text.size() != size) return false;
  // A file caught half written (or not ours) keeps the old settings; it is read again a second later.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos || text[last] != '}' || text.find("\"preset\"") == std::string::npos) return false;
  // The stamp is stored only once the content is accepted. Storing it earlier would make a
  // half-written file look already read if its time and size stayed the same.
  stamp_time = time;
  stamp_size = size;
  parsed = brb_slate_settings_parse(text);
  return apply();
}

bool BrbPictureWatch::refresh(std::uint64_t now_ms, bool wanted) {
  auto drop = [this] {
    const bool had = picture.valid();
    picture.clear();
    stamp_time = 0;
    stamp_size = k_missing_size;
    return had;
  };
  if (!wanted) {
    // Clears the waiting time, so the picture is loaded at once when the settings ask for it
    // again.
    next_check_ms = 0;
    return drop();
  }
  if (now_ms < next_check_ms) return false;
  next_check_ms = now_ms + 1000;
  std::uint64_t time = 0, size = 0;
  if (!file_stamp(path, time, size)) return drop();
  if (time == stamp_time && size == stamp_size) return false;
  // Stored before decoding, the other way round from the settings watch: a file that doesn't
  // decode is not tried again every second, only after its time or size changes.
  stamp_time = time;
  stamp_size = size;
  std::string bytes;
  kvcore::DecodedImage image;
  std::uint32_t w = 0, h = 0;
  const std::uint8_t black[3] = {0, 0, 0};
  if (kvcore::read_small_file(path, k_slate_picture_max, &bytes) &&
      kvcore::wic_decode_image(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 1920, 1080, false,
                               black, image, w, h)) {
    picture.width = static_cast<std::int32_t>(w);
    picture.height = static_cast<std::int32_t>(h);
    picture.bgra = std::move(image.pixels);
    if (picture.valid()) return true;
  }
  // The file could not be used, so the earlier picture goes too. The stamp stays, unlike in
  // drop(), and a change is reported only if there was a picture to lose.
  const bool had = picture.valid();
  picture.clear();
  return had;
}

// --- drawing ---

namespace {

// Whether the slate's faces are at hand, said once in the log when they are not.
void note_missing_faces() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string why = kvos::text_faces_missing();
    if (!why.empty()) kvlog::err("Be Right Back slate: %s; the slate shows without its texts\n", why.c_str());
  });
}

void draw_line(std::vector<std::uint8_t>& bgra, int width, int height, kvos::TextFace face, int pixel_height,
               const std::u16string& text, int left, int top, int right, int bottom, bool at_bottom, bool ellipsis,
               std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  kvos::TextLine line;
  line.face = face;
  line.pixel_height = pixel_height;
  line.text = text;
  line.left = left;
  line.top = top;
  line.right = right;
  line.bottom = bottom;
  line.at_bottom = at_bottom;
  line.ellipsis = ellipsis;
  line.r = r;
  line.g = g;
  line.b = b;
  kvos::draw_text_line(bgra.data(), width, height, line);
}

}  // namespace

bool render_brb_slate(int width, int height, std::vector<std::uint8_t>& bgra, const BrbSlateSettings& settings,
                      const BrbPicture* picture) {
  if (width < 1 || height < 1) return false;
  bgra.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const SlatePreset& preset = slate_preset(settings.preset);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = preset.b;
    bgra[i + 1] = preset.g;
    bgra[i + 2] = preset.r;
  }
  if (settings.bg == 1) {
    paint_night_sky(bgra.data(), width, height);
  } else if (settings.bg == 2 && picture && picture->valid()) {
    paint_picture_background(bgra.data(), width, height, *picture, settings.fit == 1);
  }
  const bool custom_head = !settings.headline.empty(), custom_sub = !settings.subline.empty();
  const std::u16string head = custom_head ? settings.headline : kvcore::wide_from_utf8(k_default_headline);
  const std::u16string sub = custom_sub ? settings.subline : kvcore::wide_from_utf8(k_default_subline);
  note_missing_faces();
  // The headline sits on the bottom of its box and the subline hangs from the top of its own, so
  // the gap between them is fixed. At height 1080 the headline is 120 pixels high and ends at row
  // 583; the subline is 38 high and starts at row 626. Only texts from the settings get an
  // ellipsis.
  draw_line(bgra, width, height, kvos::TextFace::bold, height / 9, head, 0, 0, width, height * 54 / 100, true,
            custom_head, 240, 240, 245);
  draw_line(bgra, width, height, kvos::TextFace::book, height / 28, sub, 0, height * 58 / 100, width, height, false,
            custom_sub, 150, 160, 185);
  // Done last, so that the picture is opaque whatever the painting and text steps left in the
  // alpha bytes.
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 255;
  return true;
}

// The half sizes round down: 1920 x 1080 needs 2073600 + 2 * 960 * 540 = 3110400 bytes, and 5 x 3
// needs 15 + 2 * 2 * 1 = 19. The publisher uses the same sum to check a frame.
std::size_t slate_i420_size(int width, int height) {
  if (width < 1 || height < 1) return 0;
  return static_cast<std::size_t>(width) * height + 2 * static_cast<std::size_t>(width / 2) * (height / 2);
}

// The caller provides width * height * 4 bytes of input and slate_i420_size bytes of output;
// neither is checked here.
void slate_bgra_to_i420(const std::uint8_t* bgra, int width, int height, std::uint8_t* out) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  const int cw = width / 2, ch = height / 2;
  std::uint8_t* u_plane = out + luma;
  std::uint8_t* v_plane = u_plane + static_cast<std::size_t>(cw) * ch;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* p = bgra + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* yl = out + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x, p += 4) {
      const double B = p[0], G = p[1], R = p[2];
      // The cast cuts off the fraction, so the added 0.5 rounds. Black gives 16 and white 219 + 16
      // = 235, the ends of the limited range.
      yl[x] = static_cast<std::uint8_t>((0.2126 * R + 0.7152 * G + 0.0722 * B) * 219.0 / 255.0 + 16 + 0.5);
      // Chroma comes from the upper left pixel of each 2 x 2 block, without averaging. With an odd
      // width the last column has no chroma sample: at width 5, x = 4 gives index 2, but cw is 2.
      // Writing it would spill into the next row or plane.
      if ((x & 1) == 0 && (y & 1) == 0 && x / 2 < cw && y / 2 < ch) {
        const std::size_t c = static_cast<std::size_t>(y / 2) * cw + x / 2;
        u_plane[c] = static_cast<std::uint8_t>((-0.1146 * R - 0.3854 * G + 0.5 * B) * 224.0 / 255.0 + 128 + 0.5);
        v_plane[c] = static_cast<std::uint8_t>((0.5 * R - 0.4542 * G - 0.0458 * B) * 224.0 / 255.0 + 128 + 0.5);
      }
    }
  }
}

std::vector<std::uint8_t> brb_slate_i420(int width, int height, const BrbSlateSettings& settings,
                                         const BrbPicture* picture) {
  std::vector<std::uint8_t> out(slate_i420_size(width, height), 0);
  if (out.empty()) return out;
  std::vector<std::uint8_t> bgra;
  if (render_brb_slate(width, height, bgra, settings, picture)) slate_bgra_to_i420(bgra.data(), width, height, out.data());
  return out;
}

// --- publishing ---

bool brb_slate_publish(kvbridge::RxBlock* block, kvrx::State& st, const std::vector<std::uint8_t>& i420, int width,
                       int height, std::int64_t now_ns) {
  // The writer below gets a bare pointer and a size, so a frame drawn for other dimensions must be
  // refused here.
  if (!block || i420.size() != slate_i420_size(width, height)) return false;
  // The feed loop writes its pictures under the same lock and marks the feed receiving under it
  // first, so a slate is never written into the slot a returning game picture takes, nor after it.
  std::lock_guard<std::mutex> writer(kvbridge::rx_picture_writer_lock());
  std::int64_t last_game_ns = 0;
  {
    // The state lock is taken inside the writer lock and released before the copy. Code that needs
    // both must take them in this order, or two threads can block each other.
    std::lock_guard<std::mutex> l(st.mutex);
    if (st.feed_state != 2 || st.sound_only) return false;
    last_game_ns = st.picture_stamp_ns;
  }
  // Keeps the slate later than the last game picture. If that was stamped 1000 ms and it is now
  // 1010 ms, the slate gets 1040 ms; from 1040 ms on the current time is used.
  const std::int64_t stamp = std::max(now_ns, last_game_ns + 40000000);
  return kvbridge::rx_write_picture(block, false, i420.data(), width, height, stamp, 0, kvbridge::rx_load(block->fps_num),
                                    kvbridge::rx_load(block->fps_den));
}

void brb_slate_thread(const double* deadline, kvbridge::RxBlock* block, bool standalone, const std::atomic<bool>* stop,
                      kvrx::State* state) {
  // Null arguments select the process-wide stop flag and state; passing others lets the loop run
  // on its own.
  const std::atomic<bool>& stopping = stop ? *stop : kvrx::stop_requested;
  kvrx::State& st = state ? *state : kvrx::state();
  BrbSlateWatch settings;
  settings.path = brb_slate_path();
  BrbPictureWatch picture;
  picture.path = brb_picture_path();
  int previous = -1;
  double lost_since = -1, last_publish = 0, last_check = 0;
  std::vector<std::uint8_t> frame;
  auto mono_s = [] { return static_cast<double>(kvcore::mono_ns()) / 1e9; };
  while (!stopping.load() && !(deadline && *deadline > 0 && mono_s() >= *deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!block) continue;
    int feed = 0, width = 0, height = 0;
    bool sound_only = false;
    {
      std::lock_guard<std::mutex> l(st.mutex);
      feed = st.feed_state;
      width = st.width > 0 ? st.width : 1920;
      height = st.height > 0 ? st.height : 1080;
      sound_only = st.sound_only;
    }
    const int before = previous;
    previous = feed;
    const double now = mono_s();
    // Marks when the present loss began, with -1 for not lost. It is updated before the early
    // exits below, so the delay also runs while sound only is on, and it starts afresh with each
    // loss.
    if (feed != 2) {
      lost_since = -1;
    } else if (lost_since < 0) {
      lost_since = now;
    }
    if (standalone || feed != 2 || sound_only) continue;
    const std::int32_t show_after = settings.current.show_after;
    const bool too_soon = feed == before && now - last_publish < 0.5;
    const bool waiting = show_after > 0 && now - lost_since < show_after;
    // Even while nothing may be published, a pass goes through every half second. A changed delay
    // is thus noticed during the wait, and the frame is drawn ahead of time.
    if ((too_soon || waiting) && now - last_check < 0.5) continue;
    last_check = now;
    try {
      bool changed = settings.refresh(kvos::tick_ms());
      // The settings must be refreshed first, since they decide whether the picture is wanted. The
      // |= makes sure the picture watch runs even when the settings have already changed.
      changed |= picture.refresh(kvos::tick_ms(), settings.current.bg == 2);
      if (changed || frame.size() != slate_i420_size(width, height))
        frame = brb_slate_i420(width, height, settings.current, picture.picture.valid() ? &picture.picture : nullptr);
    } catch (const std::exception& e) {
      // Out of memory while drawing: the next pass tries again.
      kvlog::err("Be Right Back slate: drawing failed (%s)\n", e.what());
      // An empty frame fails the size comparison, which forces a new drawing although the watches
      // will report no further change.
      frame.clear();
      continue;
    }
    // Tested again because the refresh may have brought in another delay. With 5 seconds and a
    // loss at 100.0, the first slate goes out at about 105.0.
    if (settings.current.show_after > 0 && now - lost_since < settings.current.show_after) continue;
    // A pass on which the feed state has just changed skips the half-second spacing, so without a
    // delay the slate follows the loss at once.
    if (feed == before && now - last_publish < 0.5) continue;
    last_publish = now;
    brb_slate_publish(block, st, frame, width, height, static_cast<std::int64_t>(kvcore::mono_ns()));
  }
}

// --- the gaming PC's settings ---

std::string brbslate_set_message(const std::string& message, const kvlink::MessageContext& ctx, kvrx::State& st,
                                 const std::string& path) {
  bool ok = false;
  if (ctx.active && ctx.encrypted) {
    // The message itself is never stored. Parsing and rewriting it keeps unknown members out of
    // the file and holds texts and numbers to their limits.
    const std::string text = brb_slate_settings_json(brb_slate_settings_parse(message));
    bool allowed = false;
    {
      std::lock_guard<std::mutex> l(st.mutex);
      // The session may have been replaced or closed since the message arrived, so the sender is
      // compared with the active one under the state lock.
      allowed = st.is_active_sender({ctx.kid, ctx.generation}) && !(ctx.link && ctx.link->closed());
    }
    // The file is written outside the state lock: a disk write must never hold up the feed.
    if (allowed) ok = kvcore::write_file_atomic(path, text);
  }
  // The answer has the same form after a refusal or a failed write, with ok 0, and carries the
  // stored picture's digest either way.
  return std::string("{\"t\":\"brbslate.ack\",\"ok\":") + (ok ? "1" : "0") + ",\"v\":3,\"pic\":\"" +
         brb_picture_current() + "\"}";
}

}  // namespace kvoutput
