#pragma once
// JPEG encoding and the picture decoder of the receiver.
//
// `jpeg_encode` is the receiver's own baseline encoder (JFIF, 4:2:0, the typical Huffman tables),
// used for the small frame previews of the scene edit relay. The picture codec functions below it
// (`wic_decode_image`, `wic_encode_jpeg`, `wic_jpeg_encode`) are the system picture codec: on this
// platform libjpeg-turbo and libpng. `brb_picture_normalise` checks and re-encodes an uploaded
// Be Right Back picture with them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvcore {

// --- the receiver's own baseline encoder ---

inline constexpr int k_jpeg_max_side = 8192;

// One canonical Huffman table: the code and code length of every symbol (lengths 0 for symbols the
// table does not hold).
struct JpegHuffmanTable {
  std::uint16_t code[256] = {};
  std::uint8_t length[256] = {};
};
// Builds codes from the counts of codes of each length 1 to 16 and the symbol list, by the canonical
// procedure (consecutive codes within a length, the next length starting from the shifted next code).
void jpeg_huffman_codes(const std::uint8_t counts[16], const std::uint8_t* symbols, JpegHuffmanTable& out);

// Bits go in most significant first; a completed 0xFF byte is followed by a stuffed 0x00. While
// bits go in, the vector may be longer than what is written (the writer grows it ahead in large
// steps instead of by every four bytes); after `flush` it holds exactly the bytes written.
class JpegBitWriter {
 public:
  explicit JpegBitWriter(std::vector<std::uint8_t>& out) : out_(out), pos_(out.size()) {}
  // The low `count` bits of `bits` (count 0 to 32). Whole bytes leave in fours, so most calls only
  // shift and add.
  void put(std::uint32_t bits, int count) {
    if (count <= 0) return;
    put_clean(bits & (0xFFFFFFFFu >> (32 - count)), count);
  }
  // The same for bits that hold nothing above `count` (1 to 32).
  void put_clean(std::uint32_t bits, int count) {
    acc_ = (acc_ << count) | bits;
    fill_ += count;
    if (fill_ >= 32) drain();
  }
  // Fills the partial byte with one bits.
  void flush();

  // For a coder that writes many codes in a row: `begin_run` makes room for `max_bytes` more bytes
  // and hands out the writer's state, which the coder keeps in locals (registers) and gives back
  // with `end_run`; `run_put` is `put_clean` on such a state. Between the two no other call may be
  // made on the writer, and the run must not write more than `max_bytes`.
  struct Run {
    std::uint64_t acc;
    int fill;
    std::uint8_t* at;
  };
  Run begin_run(std::size_t max_bytes) {
    room(max_bytes);
    return {acc_, fill_, out_.data() + pos_};
  }
  void end_run(Run r) {
    while (r.fill >= 32) {
      r.fill -= 32;
      r.at = put_word(r.at, static_cast<std::uint32_t>(r.acc >> r.fill));
    }
    acc_ = r.acc;
    fill_ = r.fill;
    pos_ = static_cast<std::size_t>(r.at - out_.data());
  }
  // Within a run the state holds up to 64 bits and leaves eight bytes at a time, so the (hard to
  // predict) branch that writes is taken half as often.
  static void run_put(Run& r, std::uint32_t bits, int count) {
    if (r.fill + count <= 64) {
      r.acc = (r.acc << count) | bits;
      r.fill += count;
      return;
    }
    const int room = 64 - r.fill;  // 0 to 31: what still fits of these bits
    const int rest = count - room;
    r.at = put_word64(r.at, (r.acc << room) | (std::uint64_t{bits} >> rest));
    r.acc = bits;  // the low `rest` bits are pending; the ones above were written
    r.fill = rest;
  }

 private:
  // Writes the four bytes of `word`, most significant first, each 0xFF followed by 0x00; returns
  // the position after them.
  static std::uint8_t* put_word64(std::uint8_t* p, std::uint64_t word) {
    if (((~word - 0x0101010101010101u) & word & 0x8080808080808080u) == 0) {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
      return p + 8;
    }
    return put_word(put_word(p, static_cast<std::uint32_t>(word >> 32)), static_cast<std::uint32_t>(word));
  }
  static std::uint8_t* put_word(std::uint8_t* p, std::uint32_t word) {
    // Most words hold no 0xFF byte: they leave in one step.
    if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
      p[0] = static_cast<std::uint8_t>(word >> 24);
      p[1] = static_cast<std::uint8_t>(word >> 16);
      p[2] = static_cast<std::uint8_t>(word >> 8);
      p[3] = static_cast<std::uint8_t>(word);
      return p + 4;
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(word >> shift);
      *p++ = byte;
      if (byte == 0xFF) *p++ = 0x00;
    }
    return p;
  }
  void drain();
  void emit(std::uint8_t byte);
  void room(std::size_t n);
  std::vector<std::uint8_t>& out_;
  std::size_t pos_;         // bytes written; out_ may be longer until flush
  std::uint64_t acc_ = 0;  // the pending bits are the low `fill_` (0 to 31 between calls)
  int fill_ = 0;
};

// The 64 quantisation entries of a quality (clamped to 1..100) in natural (row-major) order, from the
// luminance (`chroma` false) or chrominance base table.
void jpeg_quant_table(int quality, bool chroma, std::uint8_t out[64]);
// Forward DCT of one 8x8 block of level-shifted samples (row-major) and quantisation by the divisors
// (natural order); the result is in zig-zag order.
void jpeg_fdct(const float block[64], const float divisors[64], int out_zigzag[64]);
// The natural index of each zig-zag position.
extern const std::uint8_t k_jpeg_zigzag[64];

// Packed RGB (3 bytes a pixel, rows top to bottom, no padding) to a JPEG file. False with an empty
// output when the pixels are absent or a side is outside 1 to 8192. The quality is clamped to 1..100.
bool jpeg_encode(const std::uint8_t* rgb, int width, int height, int quality, std::vector<std::uint8_t>& out);

// --- the system picture codec ---

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA, rows packed at width x 4 bytes, every alpha 255
};

// Decodes 8 bytes to 32 MiB of JPEG (or PNG when allowed) holding one picture whose sides are non-zero
// and within the limits (and whose pixel count is within `max_pixels` unless that is 0). Pixels with
// alpha below 255 are blended over the background colour (red, green, blue) and made opaque. False on
// any failure, with the output's pixels empty.
bool wic_decode_image(const std::uint8_t* bytes, std::size_t n, std::uint32_t max_width, std::uint32_t max_height,
                      bool allow_png, const std::uint8_t background_rgb[3], DecodedImage& out,
                      std::uint32_t& out_width, std::uint32_t& out_height, std::uint64_t max_pixels = 0);

// BGRA pixels (at most 67,108,864, alpha dropped) to JPEG at a quality of 0 to 1. The output is emptied
// first; true when it then holds a non-empty JPEG.
bool wic_encode_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, float quality,
                     std::vector<std::uint8_t>& out);

// Packed 24-bit BGR (stride width x 3) to JPEG at a quality of 0 to 1. True when the output holds a
// non-empty JPEG (its old content replaced); on failure the output is left as it was.
bool wic_jpeg_encode(const std::uint8_t* bgr, std::uint32_t width, std::uint32_t height, float quality,
                     std::vector<std::uint8_t>& out);

// --- the Be Right Back picture ---

inline constexpr std::size_t k_brb_picture_max_bytes = 2097152;

// Decodes the uploaded JPEG (at most 1920 x 1080), checks it against the announced size, re-encodes it
// at falling qualities until it fits 2 MiB and writes it durably to the target. True with the stored
// bytes' SHA-256 hex; false with the failing step: "decode", "dim", "size" or "write". A failure leaves
// the target as it was.
bool brb_picture_normalise(const std::string& target, std::string_view uploaded, std::uint32_t width,
                           std::uint32_t height, std::string& sha256_hex, std::string& failed_step);
// The same with another BGRA-to-JPEG encoder in place of `wic_encode_jpeg` (tests use it to reach
// the results a real picture codec gives only rarely).
using BgraJpegEncoder = std::function<bool(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                           float quality, std::vector<std::uint8_t>& out)>;
bool brb_picture_normalise(const std::string& target, std::string_view uploaded, std::uint32_t width,
                           std::uint32_t height, std::string& sha256_hex, std::string& failed_step,
                           const BgraJpegEncoder& encoder);

}  // namespace kvcore
