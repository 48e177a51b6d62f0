// Runs start-up's FFmpeg step with the folder given as the last argument ("" for the loader's
// search) and exits with its code; the muxing table's state is printed after a successful load.
// With --mux-only the three libraries are only opened from the folder, whatever they hold, and
// the muxing table is made from them.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dynamic_library.h"
#include "receiver/capture/ffmpeg.h"

namespace {

void print_mux_table() {
  const kvcapture::FF table = kvcapture::load_mux_table();
  const void* const* slots = reinterpret_cast<const void* const*>(&table);
  int set = 0;
  for (std::size_t i = 0; i < sizeof table / sizeof(void*); ++i) set += slots[i] != nullptr;
  std::printf("mux table %s, %d set\n", table.complete() ? "complete" : "empty", set);
}

}  // namespace

int main(int argc, char** argv) {
  const bool mux_only = argc > 2 && std::strcmp(argv[1], "--mux-only") == 0;
  std::string folder = argc > 1 ? argv[argc - 1] : "";
  if (mux_only) {
    for (const auto& name : {kvcapture::avutil_file_name(), kvcapture::avcodec_file_name(), kvcapture::avformat_file_name()})
      if (!kvos::DynamicLibrary::open(folder + "/" + name).valid()) return 1;
    print_mux_table();
    return 0;
  }
  int code = kvcapture::ffmpeg_startup(folder, [](const char* step) { std::printf("step: %s\n", step); });
  if (code != 0) return code;
  print_mux_table();
  return 0;
}
