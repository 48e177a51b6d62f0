// The camera ring's checks of bytes another process wrote: the 24-byte offer, and the frame
// reader's header and slot validation (then its copy and fit) over a ring whose header and slot
// fields come from the input.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "camera/ring/reader.h"

namespace {

struct Fixture {
  Fixture() {
    name = "Local\\kvfuzz-ring-" + std::to_string(getpid());
    ring = kvos::SharedMapping::create(name, kvvc::kRingBytes, kvos::SharedMapping::IfLive::take_over);
  }
  std::string name;
  kvos::SharedMapping ring;
};

const kvvc::Mode kModes[] = {{1280, 720, 30}, {1920, 1080, 30}, {1280, 720, 60}, {1920, 1080, 60}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvvc::BrokerOffer offer;
  std::memcpy(&offer, data, std::min(size, sizeof offer));
  (void)kvvc::offer_valid(offer);

  static Fixture f;
  if (!f.ring) return 0;
  // Input: 1 byte mode, 8 bytes now, 8 bytes limit, 48 header bytes, 3 x 48 slot bytes, picture bytes.
  if (size < 1 + 16) return 0;
  const kvvc::Mode mode = kModes[data[0] % 4];
  std::int64_t now = 0, limit = 0;
  std::memcpy(&now, data + 1, 8);
  std::memcpy(&limit, data + 9, 8);
  // The time is the caller's own clock reading, never from outside: a count of a machine's uptime.
  now &= 0x3FFF'FFFF'FFFF'FFFF;
  std::size_t at = 17;
  auto* base = static_cast<std::uint8_t*>(f.ring.data());
  std::memset(base, 0, kvvc::kRingHeaderBytes);
  const std::size_t h = std::min(size - at, kvvc::kRingHeaderBytes);
  std::memcpy(base, data + at, h);
  at += h;
  for (std::size_t i = 0; i < kvvc::kSlotCount && at < size; ++i) {
    const std::size_t n = std::min(size - at, kvvc::kSlotHeaderBytes);
    std::memcpy(kvvc::ring_slot(base, i), data + at, n);
    at += n;
  }
  if (at < size) std::memcpy(kvvc::slot_data(kvvc::ring_slot(base, 0)), data + at, std::min(size - at, kvvc::kSlotDataBytes));

  kvvc::FrameReader reader;
  reader.view = kvos::SharedMapping::open(f.name, false, false);
  reader.last_alive_ns = now;
  reader.next_attempt_ns = now + 1;  // no offer traffic
  std::vector<std::uint8_t> dest(static_cast<std::size_t>(mode.width) * mode.height * 3 / 2);
  (void)reader.read_frame(false, dest.data(), mode, now, limit);
  (void)reader.read_frame(false, dest.data(), mode, now, limit);  // a repeat takes the other path
  return 0;
}
