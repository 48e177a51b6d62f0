/*
 * Starts and stops a game recording in step with OBS. Each call of record_with_obs_step reads
 * OBS's state and the Be Right Back block from shared memory, lets record_with_obs_decide turn
 * them into start, stop or nothing, and carries that out on the capture. The on/off choice is an
 * atomic flag backed by a text file; the decision's memory, RecordWithObsState, changes under
 * record_with_obs_lock. The step takes its locks in one order: sound checks, follow lock, receiver
 * state.
 */
#include "receiver/capture/record_with_obs.h"

#include <atomic>
#include <cstddef>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/capture/capture_api.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"

namespace kvcapture {

namespace {

// The step's memory of what it printed; only the step's thread touches it.
struct PrintMemory {
  bool waits_printed = false;
  std::string last_reason;
};
PrintMemory& print_memory() {
  static PrintMemory m;
  return m;
}

kvos::Clock& clock_of(const CaptureServices& s) { return s.clock ? *s.clock : kvos::system_clock(); }
kvrx::State& state_of(const CaptureServices& s) { return s.state ? *s.state : kvrx::state(); }

struct ObsReading {
  bool fresh = false;
  bool recording = false;
};

// The live-state header under its sequence word: a copy counts only when the word was even and
// did not move across it.
ObsReading read_obs(const std::string& name, std::uint64_t now) {
  ObsReading r;
  kvos::SharedMapping m = kvos::SharedMapping::open(name, false, true);
  if (!m || m.size() < offsetof(kvbridge::ObsStateBlock, live_seq) + sizeof(std::uint32_t)) return r;
  auto* b = static_cast<const kvbridge::ObsStateBlock*>(m.data());
  if (kvbridge::obs_load32(b->magic) != kvbridge::kObsStateMagic) return r;
  for (int i = 0; i < 102; ++i) {
    const std::uint32_t before = kvbridge::obs_load32(b->live_seq);
    // An odd word means the writer is in the middle of an update. The tries are limited, so a
    // block that never holds still ends as not fresh and not recording instead of hanging the
    // step.
    if (before & 1u) continue;
    const std::uint64_t publish = kvbridge::obs_load64(b->publish_ns);
    const std::int32_t recording = std::atomic_ref<const std::int32_t>(b->recording).load(std::memory_order_acquire);
    // Keeps the second read of live_seq from moving ahead of the two data reads; without it a torn
    // pair could pass the check below.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (kvbridge::obs_load32(b->live_seq) != before) continue;
    r.fresh = kvbridge::obs_publish_fresh(publish, now);
    r.recording = r.fresh && recording != 0;
    return r;
  }
  return r;
}

// The Be Right Back block: a millisecond tick heartbeat at byte 8 and the mode word at byte 48. A
// presenter that crashed can leave its block's name behind: only a live creator's block counts.
bool read_brb(const std::string& name, std::uint64_t now_ms) {
  kvos::SharedMapping m = kvos::SharedMapping::open(name, false, true);
  if (!m || m.size() < 52) return false;
  const auto* base = static_cast<const unsigned char*>(m.data());
  const std::uint64_t beat =
      std::atomic_ref<const std::uint64_t>(*reinterpret_cast<const std::uint64_t*>(base + 8)).load(std::memory_order_acquire);
  const std::uint32_t mode =
      std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(base + 48)).load(std::memory_order_acquire);
  // The `beat <= now_ms` test comes first because the subtraction is unsigned: a beat of 1005 read
  // at 1000 would wrap to a huge age. Such a beat counts as live instead.
  if (beat == 0 || (beat <= now_ms && now_ms - beat > k_brb_heartbeat_max_ms)) return false;
  return (mode & 3u) != 0;
}

}  // namespace

std::mutex& record_with_obs_lock() {
  static std::mutex m;
  return m;
}

RecordWithObsState& record_with_obs_state() {
  static RecordWithObsState s;
  return s;
}

std::atomic<bool>& record_with_obs_following() {
  static std::atomic<bool> f{false};
  return f;
}

RecordWithObsBlocks& record_with_obs_blocks() {
  static RecordWithObsBlocks b;
  return b;
}

std::string record_with_obs_path() { return kvcore::data_path("record-with-obs.txt"); }

void record_with_obs_read() {
  const std::string path = record_with_obs_path();
  if (path.empty()) return;
  kvos::OpenOptions o;
  o.read = true;
  kvos::File f = kvos::File::open(path, o);
  if (!f) return;
  char first = 0;
  // Only the first byte matters, and anything but '1' means off. A missing or empty file leaves
  // the flag as it was.
  if (f.read(&first, 1) == 1) record_with_obs_following().store(first == '1');
}

bool record_with_obs_write(bool on) {
  // Off takes effect at once, even when saving is barred or fails; on takes effect only after the
  // file is in place.
  if (!on) {
    std::lock_guard<std::mutex> l(record_with_obs_lock());
    record_with_obs_following().store(false);
  }
  if (kvrx::no_save.load()) return false;
  const std::string path = record_with_obs_path();
  if (path.empty()) return false;
  const std::string tmp = path + ".tmp";
  const char* text = on ? "1\r\n" : "0\r\n";
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::create_always;
  kvos::File f = kvos::File::open(tmp, o);
  bool ok = f && f.write_all(text, 3);
  if (f && !f.close()) ok = false;
  if (ok) ok = kvos::move_replace(tmp, path, true);
  if (!ok) {
    kvos::remove_file(tmp);
    return false;
  }
  std::lock_guard<std::mutex> l(record_with_obs_lock());
  record_with_obs_following().store(on);
  return true;
}

int record_with_obs_decide(const RecordWithObsInputs& in, RecordWithObsState& st) {
  if (in.fresh) {
    st.stale_since = 0;
  } else if (st.stale_since == 0) {
    // 0 stands for "not stale", so a clock reading of 0 is stored as 1.
    st.stale_since = in.now == 0 ? 1 : in.now;
  }
  if (st.blocked) {
    if (!in.busy) st.blocked = false;
  } else if (st.active) {
    // The copy ended without a stop from here. After an error it is not retried within the same
    // OBS recording; without one `armed` stays set, and this same call can answer start again.
    if (!in.busy) {
      st.active = false;
      if (in.record_error) st.armed = false;
    }
  } else if (in.busy) {
    // A recording that was not started here uses up the arming, so no copy begins midway when it
    // ends; OBS must first be seen not recording.
    st.armed = false;
  }
  if (!in.following) {
    st.armed = false;
  } else if (in.fresh && !in.obs_recording) {
    st.armed = true;
  }
  if (st.active) {
    // One missed reading does not stop the copy. With stale_since at 5 s it stops once `now`
    // reaches 5 s plus k_obs_silent_stop_ns, unless a fresh reading has set stale_since back to 0.
    const bool silent = !in.fresh && st.stale_since != 0 && in.now - st.stale_since >= k_obs_silent_stop_ns;
    if (!in.following || in.brb_on || !in.picture || silent || (in.fresh && !in.obs_recording)) {
      st.active = false;
      // Holds off a new start until the capture is no longer busy, which includes the time it
      // spends finishing the stopped copy.
      st.blocked = true;
      // A copy started again mid-way through the same OBS recording would be a half copy: arm again
      // only once OBS is seen not recording.
      st.armed = false;
      return k_follow_stop;
    }
    return k_follow_nothing;
  }
  if (in.following && st.armed && !st.blocked && in.fresh && in.obs_recording && !in.brb_on && in.picture && !in.busy) {
    return k_follow_start;
  }
  return k_follow_nothing;
}

void record_with_obs_step() {
  const CaptureServices& services = capture_services();
  Capture* capture = services.capture;
  if (!capture) return;
  kvos::Clock& clock = clock_of(services);
  const std::int64_t now = static_cast<std::int64_t>(clock.mono_ns());
  const RecordWithObsBlocks blocks = record_with_obs_blocks();
  const ObsReading obs = read_obs(blocks.obs, static_cast<std::uint64_t>(now));
  const bool brb = read_brb(blocks.brb, clock.tick_ms());

  bool may_start = false;
  std::uint64_t free_bytes = 0;
  if (record_with_obs_following().load()) {
    const CaptureStatus s = capture->snapshot();
    if (!s.recording && !s.finishing) {
      free_bytes = capture->free_space();
      may_start = true;
    }
  }
  std::unique_lock<std::mutex> checks;
  bool testing = false;
  if (may_start) {
    // Held until the step ends, so the question about running sounds and the start of the
    // recording fall under one hold of the lock.
    checks = std::unique_lock<std::mutex>(test_sound_checks().checks_lock);
    testing = test_sounds_active();
  }
  PrintMemory& memory = print_memory();
  if (!(may_start && testing)) memory.waits_printed = false;

  std::string line;
  {
    std::lock_guard<std::mutex> follow_lock(record_with_obs_lock());
    RecordWithObsInputs in;
    in.following = record_with_obs_following().load();
    kvrx::State& st = state_of(services);
    std::lock_guard<std::mutex> state_lock(st.mutex);
    // Taken again because the first snapshot predates the locks. If the capture became idle only
    // in between, may_start is still false and the start waits for a later step.
    const CaptureStatus s = capture->snapshot();
    in.fresh = obs.fresh;
    in.obs_recording = obs.recording;
    in.brb_on = brb;
    in.picture = st.paired && st.feed_state == 1 && !st.sound_only;
    in.busy = s.recording || s.finishing;
    in.record_error = !s.record_error.empty();
    in.now = now;
    RecordWithObsState& rwo = record_with_obs_state();
    const int action = record_with_obs_decide(in, rwo);
    if (action == k_follow_start && may_start) {
      if (testing) {
        if (!memory.waits_printed) {
          line = "Record with OBS: Korvanel's clean game copy waits: a sync check or Music check (Preview) is running\n";
          memory.waits_printed = true;
        }
      } else if (capture->record_start(k_follow_segment_minutes, free_bytes)) {
        rwo.active = true;
        line = "Record with OBS: OBS started recording, Korvanel's clean game copy started too\n";
      } else {
        const std::string reason = capture->snapshot().start_refusal;
        // `armed` stays set after a refusal, so the next step tries again; only a changed reason
        // is printed, not the same one at every step.
        if (!reason.empty() && reason != memory.last_reason) {
          line = "Record with OBS: Korvanel's clean game copy not started: " + reason + "\n";
        }
        memory.last_reason = reason;
      }
    } else if (action == k_follow_stop && capture->record_stop()) {
      const char* why = "switched off";
      if (in.brb_on) {
        why = "Be Right Back is on";
      } else if (in.following) {
        why = !in.fresh ? "OBS stopped answering" : in.picture ? "OBS stopped recording" : "no game picture";
      }
      line = std::string("Record with OBS: Korvanel's clean game copy stopped (") + why + ")\n";
    }
  }
  // Printed once the locks are released: the state lock admits no I/O.
  if (!line.empty()) kvlog::out("%s", line.c_str());
}

void record_with_obs_reset() {
  std::lock_guard<std::mutex> l(record_with_obs_lock());
  record_with_obs_state() = RecordWithObsState{};
  record_with_obs_following().store(false);
  print_memory() = PrintMemory{};
}

}  // namespace kvcapture
