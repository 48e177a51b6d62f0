// The picture codec over libjpeg-turbo and libpng.
#include "platform/picture_codec.h"

#include <cstdio>
// After cstdio: it uses FILE.
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvos {
namespace {

// Keeps the public limit equal to the library's own, so the side check in encode_jpeg refuses
// exactly the sizes that libjpeg would.
static_assert(k_picture_codec_max_side == JPEG_MAX_DIMENSION);

// The library reports errors by calling error_exit, which must not return; it jumps back to the
// run function. Warnings (corrupt data that the library would paper over) count as failures too.
struct CodecErrors {
  // Must stay the first member: the callbacks get a pointer to mgr and cast it back to the whole
  // record.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int warnings = 0;
};

// The 1 is what setjmp returns the second time, which sends the run function to its failure
// return.
void codec_error_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<CodecErrors*>(c->err)->jump, 1); }
// Negative levels are warnings and the others are trace messages, which are dropped. Replacing
// this callback also keeps the library from printing to stderr.
void codec_message(j_common_ptr c, int level) {
  if (level < 0) ++reinterpret_cast<CodecErrors*>(c->err)->warnings;
}
// jpeg_std_error fills in the whole table, so the two replacements have to come after it.
void codec_errors_init(CodecErrors& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = codec_error_exit;
  e.mgr.emit_message = codec_message;
}

using DecodeLimits = PictureLimits;
// Four bytes a pixel in the order B, G, R, A, with rows following one another without padding.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Everything the jump may skip lives in the caller's frame (the state, the pixels), so nothing here
// has to survive a jump but the library's own record, which the caller destroys.
bool jpeg_decode_run(jpeg_decompress_struct& d, CodecErrors& errors, const std::uint8_t* bytes, std::size_t n,
                     const DecodeLimits& limits, Decoded& out) {
  // Set before the first library call, as even creating the decompressor can raise an error. Keep
  // locals with destructors out of this function, because jumping past one is undefined.
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes, static_cast<unsigned long>(n));
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) return false;
  // The header alone gives the size, so a picture over the limits is refused before memory is
  // reserved for its pixels.
  if (!limits.fits(d.image_width, d.image_height)) return false;
  // Has to sit between reading the header, which resets the output settings to defaults, and
  // starting the decompression, which fixes them.
  d.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&d);
  if (d.output_width != d.image_width || d.output_height != d.image_height || d.output_components != 4) return false;
  out.width = d.output_width;
  out.height = d.output_height;
  // Computed in size_t because the product can exceed 32 bits: 40000 by 40000 pixels take 6.4
  // billion bytes.
  const std::size_t stride = std::size_t{out.width} * 4;
  out.pixels.resize(stride * out.height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.pixels.data() + stride * d.output_scanline;
    if (jpeg_read_scanlines(&d, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&d);
  // Checked after the finish call, which reads on to the end of the image and can still add
  // warnings.
  return errors.warnings == 0;
}

bool decode_jpeg(const std::uint8_t* bytes, std::size_t n, const DecodeLimits& limits, Decoded& out) {
  jpeg_decompress_struct d;
  // Zeroed so that the destroy call below finds no memory manager, and does nothing, when creation
  // failed early.
  std::memset(&d, 0, sizeof d);
  CodecErrors errors;
  codec_errors_init(errors);
  d.err = &errors.mgr;
  const bool ok = jpeg_decode_run(d, errors, bytes, n, limits, out);
  jpeg_destroy_decompress(&d);
  return ok;
}

// Uses libpng's simplified reader: begin parses the header, then the size is checked and the
// format chosen, and finish writes the pixels. Unlike the JPEG path, a mere warning does not fail
// the decode.
bool decode_png(const std::uint8_t* bytes, std::size_t n, const DecodeLimits& limits, Decoded& out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, n)) return false;
  if (!limits.fits(image.width, image.height)) {
    // Giving up between begin and finish leaves the reader's state allocated, so it is released by
    // hand here.
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_BGRA;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(std::size_t{out.width} * 4 * out.height);
  // finish_read releases the reader's state whatever its outcome.
  return png_image_finish_read(&image, nullptr, out.pixels.data(), static_cast<png_int_32>(out.width * 4), nullptr) &&
         (image.warning_or_error & PNG_IMAGE_ERROR) == 0;
}

struct EncodeTarget {
  unsigned char* buffer = nullptr;  // the library's growing memory destination
  unsigned long size = 0;
};

bool jpeg_encode_run(jpeg_compress_struct& c, CodecErrors& errors, EncodeTarget& target, const std::uint8_t* bgr,
                     std::uint32_t width, std::uint32_t height, int quality) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&c);
  // With a null buffer and size 0 the library allocates the memory itself, and finishing the
  // compression stores the final address and length in target.
  jpeg_mem_dest(&c, &target.buffer, &target.size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  // Picks the JPEG colour space from in_color_space, so it must follow that assignment; it also
  // resets the quality tables, so the quality comes after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (c.next_scanline < c.image_height) {
    // The library's row type is not const, but compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(bgr + stride * c.next_scanline);
    if (jpeg_write_scanlines(&c, &row, 1) != 1) return false;
  }
  jpeg_finish_compress(&c);
  return errors.warnings == 0;
}

}  // namespace

// A format other than jpeg is decoded as PNG. The work goes into a local result, so the caller
// gets either a complete picture or zero sizes and an empty buffer.
bool decode_picture(const std::uint8_t* bytes, std::size_t n, PictureFormat format, const PictureLimits& limits,
                    std::uint32_t& width, std::uint32_t& height, std::vector<std::uint8_t>& bgra) {
  Decoded out;
  const bool ok = bytes && (format == PictureFormat::jpeg ? decode_jpeg(bytes, n, limits, out)
                                                          : decode_png(bytes, n, limits, out));
  if (!ok) {
    bgra.clear();
    width = height = 0;
    return false;
  }
  width = out.width;
  height = out.height;
  bgra = std::move(out.pixels);
  return true;
}

bool encode_jpeg(const std::uint8_t* bgr, std::uint32_t width, std::uint32_t height, float quality,
                 std::vector<std::uint8_t>& out) {
  if (!bgr || width == 0 || height == 0 || width > k_picture_codec_max_side || height > k_picture_codec_max_side)
    return false;
  // Written as a negated range test so that NaN, which fails each comparison, is refused too.
  if (!(quality >= 0.0f && quality <= 1.0f)) return false;
  // Maps 0..1 to the library's 1..100: 0.85 becomes 85, while 0.0 and 0.004 round to 0 and are
  // raised to 1.
  const int q = std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
  jpeg_compress_struct c;
  std::memset(&c, 0, sizeof c);
  CodecErrors errors;
  codec_errors_init(errors);
  c.err = &errors.mgr;
  EncodeTarget target;
  const bool ok = jpeg_encode_run(c, errors, target, bgr, width, height, q);
  jpeg_destroy_compress(&c);
  const bool done = ok && target.buffer && target.size > 0;
  // On failure out keeps its former contents, unlike the buffer of decode_picture.
  if (done) out.assign(target.buffer, target.buffer + target.size);
  std::free(target.buffer);
  return done;
}

}  // namespace kvos
