/*
 * Parses and checks the command line, runs the one chosen command through `Commands`, and builds
 * the picture and sound data used for testing. `wmain` rejects bad numbers before it starts COM,
 * then turns the command's result into an exit code. The pattern functions share a
 * `PatternPicture`, which `make_pattern_picture` must set up before `draw_pattern_bar` writes to
 * it. `fill_beeps` extends a `BeepRing` with `beep_sample` values and publishes its progress to a
 * reader on another thread.
 */
#include "camera/tool/tool.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kvvc::tool {

Hresult hresult_from_win32(std::uint32_t error) {
  if (error == 0) return k_ok;
  // Error 5 becomes 0x80070005. The set top bit makes the value negative, which is what `failed`
  // tests for.
  return static_cast<Hresult>(0x80070000u | (error & 0xFFFFu));
}

bool read_unsigned(const std::string& text, std::uint32_t* value) {
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits_from = i;
  std::uint64_t v = 0;
  bool overflow = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (v > 0xFFFFFFFFull) {
      // Once clamped, any further digit exceeds the limit again, so `v` stays at 2^32 - 1 and
      // cannot overflow 64 bits however long the text is.
      overflow = true;
      v = 0xFFFFFFFFull;
    }
    ++i;
  }
  if (i == digits_from) {
    // No digits: nothing was converted, the end is the start of the text.
    *value = 0;
    // Empty text succeeds with 0, while "-" or "x" gives 0 and false. `wmain` still refuses the
    // empty text because its ranges start at 1.
    return text.empty();
  }
  std::uint32_t r = static_cast<std::uint32_t>(v);
  // "-1" becomes 4294967295, which the callers' upper bounds refuse. A clamped value ignores the
  // sign.
  if (!overflow && negative) r = static_cast<std::uint32_t>(0u - r);
  *value = r;
  return i == text.size();
}

void print_failed(std::FILE* err, const char* what, Hresult hr) {
  std::fprintf(err, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
}

namespace {

// Picture planes and the sound ring are 32-byte aligned for the vector loops that fill and read them.
// The aligned form of operator new: std::aligned_alloc is missing from the Windows C runtime.
constexpr std::align_val_t k_vector_alignment{32};

// Rounds the size up to whole 32-byte units, so 33 bytes take 64. The block must go back through
// `free_aligned`, as the matching delete needs the same alignment.
void* alloc_aligned(std::size_t bytes) { return ::operator new((bytes + 31) / 32 * 32, k_vector_alignment); }

void free_aligned(void* p) {
  if (p) ::operator delete(p, k_vector_alignment);
}

bool failed(Hresult hr) { return hr < 0; }

}  // namespace

int wmain(const std::vector<std::string>& args, Commands& c) {
  const std::size_t n = args.size();
  if (n == 1 && args[0] == "--list-endpoints") {
    if (failed(c.start_com())) return 1;
    c.start_media();
    const int r = c.list_endpoints();
    c.shut_down();
    return r;
  }
  if ((n == 2 || n == 3) && args[0] == "--beeps") {
    std::uint32_t seconds = 0;
    if (!read_unsigned(args[1], &seconds) || seconds < 1 || seconds > 3600) return 2;
    if (failed(c.start_com())) return 1;
    c.start_media();
    const int r = c.beeps_test(seconds, n == 3 ? args[2] : std::string());
    c.shut_down();
    return r;
  }
  // No arguments at all means `--verify`.
  const std::string command = n == 0 ? "--verify" : args[0];
  bool has_number = false;
  std::uint32_t number = 0;
  if (n == 2) {
    if (!read_unsigned(args[1], &number) || number < 1 || number > 1080) return 2;
    // Only the probe takes numbers above 600, since its number is a picture height and not a
    // duration.
    if (number > 600 && command != "--probe-native") return 2;
    has_number = true;
  } else if (n >= 3) {
    return 2;
  }
  Hresult hr = c.start_com();
  if (!failed(hr)) hr = c.start_media();
  if (failed(hr)) {
    std::fprintf(c.err, "Camera command failed: 0x%08X\n", static_cast<unsigned>(hr));
    // Runs even when `start_com` itself failed, unlike the two branches above, so `shut_down` has
    // to cope with a start that never completed.
    c.shut_down();
    return 1;
  }
  const std::uint32_t seconds = has_number ? number : 120;
  // Here the number is a brightness, not seconds; the run length is fixed at 4.
  if (has_number && command == "--test-writer" && (number == 80 || number == 112)) {
    hr = c.publish_pattern(4, true, static_cast<std::uint8_t>(number));
  } else if (!has_number && command == "--verify") {
    hr = c.verify();
  } else if (command == "--pattern") {
    hr = c.publish_pattern(seconds, false, 112);
  } else if (command == "--camera") {
    hr = c.camera_command(seconds, false);
  } else if (!has_number && command == "--remove") {
    hr = c.camera_command(0, true);
  } else if (!has_number && command == "--probe-writer") {
    hr = c.probe_writer();
  } else if (!has_number && command == "--list") {
    hr = c.list_cameras(0);
  } else if (has_number && command == "--probe-native" && (number == 720 || number == 1080)) {
    hr = c.list_cameras(static_cast<std::int32_t>(number));
  } else {
    // Reached by unknown commands and by known ones with a number missing, unwanted or
    // unsupported, such as `--probe-native 900`. The media platform is already running by now,
    // hence the `shut_down`.
    std::fprintf(c.out, "%s\n", k_usage);
    std::fflush(c.out);
    c.shut_down();
    return 2;
  }
  std::fflush(c.out);
  if (failed(hr)) std::fprintf(c.err, "Camera command failed: 0x%08X\n", static_cast<unsigned>(hr));
  c.shut_down();
  return failed(hr) ? 1 : 0;
}

PatternPicture::~PatternPicture() {
  for (std::uint8_t* p : planes) free_aligned(p);
  // Plain delete matches the `new` in `make_pattern_picture`. The frame's data pointers only
  // borrow the planes, which are freed separately.
  delete frame;
}

void make_pattern_picture(PatternPicture& pic, bool sixteen_by_nine) {
  // Releases the earlier planes, so one picture can be remade in either shape.
  for (std::uint8_t*& p : pic.planes) {
    free_aligned(p);
    p = nullptr;
  }
  delete pic.frame;
  pic.frame = new AVFrame{};
  AVFrame& f = *pic.frame;
  const int height = sixteen_by_nine ? 360 : 480;
  f.width = 640;
  f.height = height;
  f.format = AV_PIX_FMT_YUV420P;
  f.color_range = AVCOL_RANGE_MPEG;
  f.colorspace = AVCOL_SPC_BT709;
  // Sized for the 480-row shape in both cases; the 360-row shape uses only the first rows. Each
  // 640-pixel luma row has 32 bytes of padding.
  const std::size_t sizes[3] = {672u * 480u, 336u * 240u, 336u * 240u};
  const int strides[3] = {672, 336, 336};
  for (int p = 0; p < 3; ++p) {
    pic.planes[p] = static_cast<std::uint8_t*>(alloc_aligned(sizes[p]));
    std::memset(pic.planes[p], p == 0 ? 0 : (p == 1 ? 90 : 166), sizes[p]);
    // Bottom-up: each plane pointer is the last row of its used part, the line size negative.
    const int last_row = p == 0 ? height - 1 : height / 2 - 1;
    // For 360 rows, luma starts at row 359, byte 241,248, and chroma at row 179, byte 60,144.
    // Stepping by the negative line size ends exactly at the start of the plane.
    f.data[p] = pic.planes[p] + static_cast<std::size_t>(last_row) * strides[p];
    f.linesize[p] = -strides[p];
  }
}

// Rows are written in memory order, which is harmless because they are all identical. The bar
// always fits: the largest column is 584 (picture 73), ending at 632 of 640, and picture 74 starts
// again at 0.
void draw_pattern_bar(PatternPicture& pic, std::uint32_t i, std::uint8_t brightness) {
  const int height = pic.frame->height;
  const std::uint32_t column = pattern_bar_column(i);
  for (int row = 0; row < height; ++row) {
    std::uint8_t* line = pic.planes[0] + static_cast<std::size_t>(row) * 672;
    std::memset(line, brightness, 640);
    std::memset(line + column, 220, 48);
  }
}

BeepRing::BeepRing() {
  const std::size_t bytes = static_cast<std::size_t>(k_frames) * 2 * sizeof(float);  // 768,000
  frames = static_cast<float*>(alloc_aligned(bytes));
  std::memset(frames, 0, bytes);
}

BeepRing::~BeepRing() { free_aligned(frames); }

float beep_sample(std::int64_t n) {
  const std::int64_t p = n % 48000;
  // 960 frames are 20 full cycles of 48 frames, so the tone stops at a zero crossing without a
  // click. The peak of 0.3 first comes at frame 12.
  if (p >= 960) return 0.0f;
  return static_cast<float>(std::sin(static_cast<double>(p) * 6283.185307179586 / 48000)) * 0.3f;
}

void fill_beeps(BeepRing& ring, std::int64_t base_ns, std::int64_t now_ns) {
  // Times are worked out from the total frame count, not added up block by block, so rounding
  // errors do not accumulate. Frame 1,024 lies 21,333,333 ns after the base.
  const auto time_of = [base_ns](std::int64_t frame) {
    return base_ns + std::llround(static_cast<double>(frame) * 1'000'000'000.0 / 48000.0);
  };
  // With an empty ring and a clock 700 ms past the base, the target is frame 43,200, so 43 blocks
  // are written and `written` ends at 44,032.
  while (time_of(ring.written) < now_ns + 200'000'000) {
    const std::int64_t t = ring.written;
    for (std::int64_t n = t; n < t + 1024; ++n) {
      const float s = beep_sample(n);
      // The wrap is taken for each frame because 96,000 is not a multiple of 1,024, so a block can
      // straddle the end of the ring. Frame 96,000 overwrites slot 0.
      float* frame = ring.frames + (n % BeepRing::k_frames) * 2;
      frame[0] = s;
      frame[1] = s;
    }
    // The engine thread reads the three words while this thread writes them.
    std::atomic_ref<std::int64_t>(ring.anchor_time).store(time_of(t), std::memory_order_relaxed);
    std::atomic_ref<std::int64_t>(ring.anchor_index).store(t, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Stored last, after the samples and the anchor pair, so a reader that acquires the new count
    // also sees the data behind it. Moving it earlier would announce frames not yet written.
    std::atomic_ref<std::int64_t>(ring.written).store(t + 1024, std::memory_order_seq_cst);
  }
}

}  // namespace kvvc::tool
