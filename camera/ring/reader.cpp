/*
 * Each read_frame call runs in two stages: first it decides whether to ask the broker for an offer
 * and remap, then it looks through the mapped ring for a picture. Slot bytes go from the ring into
 * `copy`, and only after the sequence is confirmed unchanged are they scaled by letterbox_nv12
 * into `picture`, which later calls can serve again without touching the slot data. The remembered
 * epoch, sequence and frame time decide whether `picture` still counts, so they change together
 * with it.
 */
#include "camera/ring/reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "camera/ring/test_fault.h"

namespace kvvc {

namespace {

// The upper bound on the heartbeat tolerates a clock slightly ahead of now_ns but rejects one far
// in the future, which would otherwise look fresh for a long time.
bool live_writer(const RingHeader* h, std::int64_t now_ns, std::int64_t limit) {
  const std::int64_t e = ring_load(h->epoch), hb = ring_load(h->heartbeat_ns);
  return e > 0 && hb > 0 && hb <= now_ns + kMaxFreshnessNs && now_ns - hb < limit;
}

}  // namespace

// `picture` keeps its bytes; last_sequence = 0 is what stops read_frame from serving them.
void FrameReader::drop_mapping() {
  view.reset();
  epoch = 0;
  next_attempt_ns = 0;
  last_frame_time_ns = 0;
  last_sequence = 0;
}

// Expects a private copy of the slot. The signed casts turn a width of 0xFFFFFFC0 into -64, which
// fails w >= 2. A frame time equal to the last delivered one passes, so read_frame can recognise
// that slot by its sequence.
bool slot_usable(const FrameSlot& s, std::int64_t e, std::int64_t now_ns, std::int64_t limit_ns,
                 std::int64_t last_frame_time_ns) {
  const auto w = static_cast<std::int32_t>(s.width), h = static_cast<std::int32_t>(s.height);
  return s.epoch == e && w >= 2 && h >= 2 && w <= kMaxWidth && h <= kMaxHeight && w % 2 == 0 && h % 2 == 0 &&
         (s.fourcc == kFourccNv12 || fault::broken(fault::any_fourcc)) && s.y_stride == s.width &&
         s.uv_stride == s.width &&
         (static_cast<std::int64_t>(s.bytes) == static_cast<std::int64_t>(w) * h * 3 / 2 ||
          fault::broken(fault::trusted_bytes)) &&
         s.frame_time_ns > 0 && (s.frame_time_ns <= now_ns || fault::broken(fault::shown_early)) &&
         (now_ns - s.frame_time_ns < limit_ns || fault::broken(fault::shown_early)) &&
         s.frame_time_ns >= last_frame_time_ns;
}

bool FrameReader::read_frame(bool test_mode, std::uint8_t* dest, const Mode& mode, std::int64_t now_ns,
                             std::int64_t limit) {
  if (limit < 1 || limit > kMaxFreshnessNs) limit = kMaxFreshnessNs;
  if (mode.width < 2 || mode.height < 2 || !dest) return false;

  bool offer_due = true;
  // Uses the fixed maximum, not `limit`: with a 300 ms limit and a heartbeat 400 ms old, the call
  // gives no picture but asks for no offer either.
  if (view.valid() && live_writer(ring_header(view.data()), now_ns, kMaxFreshnessNs)) {
    last_alive_ns = now_ns;  // while a writer is alive the socket is never touched
    offer_due = false;
  } else if (now_ns < next_attempt_ns) {
    offer_due = false;
  }
  if (offer_due) {
    BrokerOffer offer;
    ++offer_reads;
    if (broker_offer_read(test_mode, &offer)) {
      last_alive_ns = now_ns;
      if (!view.valid() || (std::memcmp(offer.session_guid, session_guid, 16) != 0 && !fault::broken(fault::old_broker))) {
        drop_mapping();
        // The GUID is stored only once the ring opens. After a failed open the view stays invalid,
        // so the next offer tries again whatever its GUID.
        if (frame_ring_open(&view, test_mode, offer, false)) std::memcpy(session_guid, offer.session_guid, 16);
      }
      // Must follow drop_mapping, which zeroes this field.
      next_attempt_ns = now_ns + (view.valid() ? 250'000'000 : 33'333'333);
    } else {
      if (now_ns - last_alive_ns >= kMaxFreshnessNs && !fault::broken(fault::old_broker)) drop_mapping();
      next_attempt_ns = now_ns + 33'333'333;
    }
  }
  if (!view.valid()) return false;

  void* base = view.data();
  const RingHeader* h = ring_header(base);
  const std::int64_t e = ring_load(h->epoch), hb = ring_load(h->heartbeat_ns);
  // Frame times may start lower under a new epoch, so keeping the old time would reject its first
  // pictures.
  if (e != epoch && !fault::broken(fault::after_retire)) {
    epoch = e;  // a new writer generation starts from nothing
    last_frame_time_ns = 0;
    last_sequence = 0;
  }
  const bool kept = fault::broken(fault::after_retire) || fault::broken(fault::kept_picture);
  if (!(e > 0 && hb > 0 && hb <= now_ns + kMaxFreshnessNs && now_ns - hb < limit) && !kept) return false;

  struct Candidate {
    std::size_t slot;
    std::int64_t sequence;
  };
  Candidate found[kSlotCount];
  std::size_t n = 0;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    const std::int64_t s = ring_load(ring_slot(base, i)->sequence);
    // Zero marks a slot without a picture, odd one that is being written.
    if (s > 0 && (s % 2 == 0 || fault::broken(fault::odd_slot))) found[n++] = {i, s};
  }
  std::stable_sort(found, found + n, [](const Candidate& a, const Candidate& b) { return a.sequence > b.sequence; });

  const std::size_t out_bytes = static_cast<std::size_t>(mode.width) * static_cast<std::size_t>(mode.height) * 3 / 2;
  for (std::size_t c = 0; c < n; ++c) {
    FrameSlot* slot = ring_slot(base, found[c].slot);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    FrameSlot fixed;
    // The checks and the later uses must see the same values, since the writer can change the slot
    // at any moment.
    std::memcpy(&fixed, slot, sizeof fixed);
    // Moves on to an older slot: if sequence 6 has a future frame time, 4 is still shown.
    if (!slot_usable(fixed, e, now_ns, limit, last_frame_time_ns)) continue;
    if (found[c].sequence == last_sequence && ring_load(h->epoch) == e) break;  // already delivered
    // (A build that believes `bytes` still copies no more than the slot holds.)
    const std::size_t take = std::min<std::size_t>(fixed.bytes, kSlotDataBytes);
    if (copy.size() < take) copy.resize(take);
    std::memcpy(copy.data(), slot_data(slot), take);
    ++copies;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The fence keeps the copy ahead of this second load. Only an unchanged sequence and epoch
    // show that the copied bytes belong to one picture; otherwise `picture` stays as it was.
    if (ring_load(slot->sequence) == found[c].sequence && ring_load(h->epoch) == e) {
      picture.resize(out_bytes);
      letterbox_nv12(copy.data(), static_cast<std::int32_t>(fixed.width), static_cast<std::int32_t>(fixed.height),
                     picture.data(), mode);
      last_frame_time_ns = fixed.frame_time_ns;
      last_sequence = found[c].sequence;
      break;
    }
    // The writer overwrote the slot during the copy: try the next one.
  }
  // Also reached when no slot was taken, so an earlier picture repeats until it reaches the limit.
  // The size test keeps the copy within `picture` after a mode change.
  if (last_sequence != 0 && (now_ns - last_frame_time_ns < limit || kept) &&
      (ring_load(h->epoch) == e || fault::broken(fault::after_retire)) && picture.size() == out_bytes) {
    std::memcpy(dest, picture.data(), out_bytes);
    return true;
  }
  return false;
}

void letterbox_nv12(const std::uint8_t* src, std::int32_t sw, std::int32_t sh, std::uint8_t* dest, const Mode& mode) {
  const std::int32_t dw = mode.width, dh = mode.height;
  if (sw == dw && sh == dh) {
    std::memcpy(dest, src, static_cast<std::size_t>(dw) * dh * 3 / 2);
    return;
  }
  std::int32_t fw, fh;
  // Cross-multiplied to compare shapes without division. 1920x800 into 1920x1080 gives 1,536,000 <
  // 2,073,600, so the width is filled, fh = 800 and y0 = 140. Sizes are rounded down to even for
  // the 2x2 chroma blocks, and the floor of 2 keeps the divisions below from hitting zero.
  if (sh * dw < sw * dh) {
    fw = dw;
    fh = std::max(2, (dw * sh / sw) & ~1);
  } else {
    fh = dh;
    fw = std::max(2, (dh * sw / sh) & ~1);
  }
  std::memset(dest, 16, static_cast<std::size_t>(dw) * dh);
  std::memset(dest + static_cast<std::size_t>(dw) * dh, 128, static_cast<std::size_t>(dw) * dh / 2);
  // Even offsets keep U bytes in U positions and let y0 / 2 name a whole chroma row.
  const std::int32_t x0 = ((dw - fw) / 2) & ~1, y0 = ((dh - fh) / 2) & ~1;
  // 16.16 fixed point, rounded down so the last column stays inside the source: 1280 into 1920
  // gives 43690, and column 1919 maps to 1279.
  const std::int32_t step = static_cast<std::int32_t>(static_cast<std::int64_t>(sw) * 65536 / fw);
  // Source columns per destination column, worked out once; a row that samples the same source row
  // as the row before it is a copy of that row.
  // Per call, not per thread: on Windows a thread-local object with a destructor crashes its
  // thread's end, and this runs on the threads of other programs' cameras.
  std::vector<std::int32_t> xmap(static_cast<std::size_t>(fw));
  for (std::int32_t j = 0; j < fw; ++j) xmap[static_cast<std::size_t>(j)] = (j * step) >> 16;
  const std::int32_t* xm = xmap.data();
  const bool same_width = step == 65536;
  std::int32_t prev = -1;
  for (std::int32_t i = 0; i < fh; ++i) {
    const std::int32_t sr = i * sh / fh;
    std::uint8_t* drow = dest + static_cast<std::size_t>(y0 + i) * dw + x0;
    // When enlarging 720 rows to 1080, the source rows run 0, 0, 1, 2, 2, 3. Starting prev at -1
    // ensures the first row is sampled, as no picture row lies above it.
    if (sr == prev) {
      std::memcpy(drow, drow - dw, static_cast<std::size_t>(fw));
      continue;
    }
    prev = sr;
    const std::uint8_t* srow = src + static_cast<std::size_t>(sr) * sw;
    if (same_width) {
      std::memcpy(drow, srow, static_cast<std::size_t>(fw));
    } else {
      for (std::int32_t j = 0; j < fw; ++j) drow[j] = srow[xm[j]];
    }
  }
  const std::uint8_t* suv = src + static_cast<std::size_t>(sw) * sh;
  std::uint8_t* duv = dest + static_cast<std::size_t>(dw) * dh;
  prev = -1;
  for (std::int32_t k = 0; k < fh / 2; ++k) {
    // Both chroma heights are half the luma heights, so the luma ratio holds.
    const std::int32_t sr = k * sh / fh;
    std::uint8_t* drow = duv + static_cast<std::size_t>(y0 / 2 + k) * dw + x0;
    if (sr == prev) {
      std::memcpy(drow, drow - dw, static_cast<std::size_t>(fw / 2) * 2);
      continue;
    }
    prev = sr;
    const std::uint8_t* srow = suv + static_cast<std::size_t>(sr) * sw;
    if (same_width) {
      std::memcpy(drow, srow, static_cast<std::size_t>(fw / 2) * 2);
      continue;
    }
    for (std::int32_t m = 0; m < fw / 2; ++m) {
      // Rounds down to the U byte of a pair: for 1280 into 1920, m = 1 gives xm[2] = 1, hence
      // offset 0. An odd offset would swap U and V.
      const std::int32_t off = xm[2 * m] & ~1;
      drow[2 * m] = srow[off];
      drow[2 * m + 1] = srow[off + 1];
    }
  }
}

}  // namespace kvvc
