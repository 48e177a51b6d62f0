#pragma once
// libjpeg-turbo compressing packed RGB into memory: the well-known baseline the benchmarks of the
// receiver's own JPEG paths compare against in the same run.
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>

namespace kvbench {

// One picture at a quality (default accurate integer DCT, 4:2:0); the encoded size in bytes.
inline unsigned long libjpeg_turbo_encode(const std::uint8_t* rgb, int w, int h, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[std::size_t{c.next_scanline} * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return size;
}

}  // namespace kvbench
