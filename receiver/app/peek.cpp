/*
 * Takes one look at a receiver's shared feed block and prints it. peek_feed_block opens the
 * mapping, checks the magic before it uses other fields, and prints the state; dump_picture and
 * sound_level_db then read through the same header. Fields are loaded one at a time, so a running
 * receiver may change them between two printed lines. Only a missing block or a wrong magic
 * changes the exit code: a picture that can't be read or written is reported, and the sound level
 * still follows.
 */
#include "receiver/app/peek.h"

#include <cmath>

#include "platform/file.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"
#include "receiver/app/command_line.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"

namespace kvrx {

namespace {

constexpr std::int64_t kLevelFrames = 24000;  // 0.5 s at 48 kHz

void dump_picture(const kvbridge::RxBlock* h, const std::string& file) {
  kvbridge::RxPicture pic;
  // Starting as torn gets the loop going; only a torn read is repeated, three tries in all.
  kvbridge::RxPictureRead r = kvbridge::RxPictureRead::torn;
  for (int tries = 0; tries < 3 && r == kvbridge::RxPictureRead::torn; ++tries) r = kvbridge::rx_read_picture(h, false, pic);
  if (r == kvbridge::RxPictureRead::bad_size) {
    // The sizes come from another process's memory: never trusted to bound a copy.
    const int s = kvbridge::rx_slot_of(kvbridge::rx_load(h->frame_counter));
    kvlog::out("slot %d holds no valid picture (%dx%d)\n", s, kvbridge::rx_load(h->slot_width[s]),
               kvbridge::rx_load(h->slot_height[s]));
    return;
  }
  if (r != kvbridge::RxPictureRead::ok) {
    kvlog::out("no stable picture to write (the receiver kept rewriting it)\n");
    return;
  }
  kvos::OpenOptions oo;
  oo.write = true;
  oo.create = kvos::Create::create_always;
  kvos::ErrorCode e = 0;
  kvos::File f = kvos::File::open(file, oo, &e);
  // Closing belongs to the check, so an error that appears only at close is reported too.
  if (!f || !f.write_all(pic.i420.data(), pic.i420.size(), &e) || !f.close(&e)) {
    kvlog::out("could not write %s (%s)\n", file.c_str(), kvos::error_text(e));
    return;
  }
  kvlog::out("wrote %s (%dx%d I420)\n", file.c_str(), pic.width, pic.height);
}

double sound_level_db(const kvbridge::RxBlock* h) {
  const std::int64_t written = kvbridge::rx_load(h->ring_written);
  kvbridge::rx_fence();
  double sum = 0;
  // Fewer than 24000 frames, or a garbled negative counter, leaves the sum at 0 and reads no
  // sample.
  if (written >= kLevelFrames) {
    const float* ring = kvbridge::rx_main_ring(h, false);
    for (std::int64_t f = written - kLevelFrames; f < written; ++f) {
      const std::int64_t p = kvbridge::rx_ring_pos(f);
      const double l = ring[p * 2], r = ring[p * 2 + 1];
      sum += l * l + r * r;
    }
  }
  // 48000 is 24000 frames of two samples. A constant 0.5 gives 24000 * (0.25 + 0.25) = 12000, a
  // mean square of 0.25 and so -6.0 dB. A zero sum gets -120 because log10(0) is minus infinity.
  return sum == 0 ? -120.0 : 10.0 * std::log10(sum / 48000.0);
}

}  // namespace

int peek_feed_block(const std::string& receiver_name, const std::string& file) {
  kvbridge::RxMapping m;
  if (!kvbridge::open_rx_mapping(m, receiver_name, false, false)) {
    kvlog::out("no receiver running (shared memory not found)\n");
    return kExitPeekNoBlock;
  }
  const kvbridge::RxBlock* h = m.header;
  if (kvbridge::rx_load(h->magic) != kvbridge::kRxMagic) {
    kvlog::out("bad magic\n");
    return kExitPeekNoBlock;
  }
  const std::int64_t c = kvbridge::rx_load(h->frame_counter);
  const int s = kvbridge::rx_slot_of(c);
  const int width = kvbridge::rx_load(h->slot_width[s]);
  const double age_s =
      static_cast<double>(kvbridge::rx_diff(static_cast<std::int64_t>(kvcore::mono_ns()), kvbridge::rx_load(h->heartbeat_ns))) / 1e9;
  kvlog::out(
      "state %d  frames %lld  %dx%d  fps %d/%d  audio frames %lld  receiver heartbeat %.1f s ago\nline1: %s\nline2: %s\n",
      static_cast<int>(kvbridge::rx_load(h->feed_state)), static_cast<long long>(c), width,
      kvbridge::rx_load(h->slot_height[s]), kvbridge::rx_load(h->fps_num), kvbridge::rx_load(h->fps_den),
      static_cast<long long>(kvbridge::rx_load(h->ring_written)), age_s, kvbridge::rx_text(h->status_line1).c_str(),
      kvbridge::rx_text(h->status_line2).c_str());
  if (c > 0 && width > 0 && !file.empty()) dump_picture(h, file);
  kvlog::out("sound level (last 0.5 s): %.1f dB\n", sound_level_db(h));
  return kExitOk;
}

}  // namespace kvrx
