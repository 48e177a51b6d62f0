/*
 * Turns the shared memory blocks of the OBS plug-in into plain answers: whether OBS is live, busy
 * or idle, what its disks and program scene report, and what it replied to a request. An opener
 * maps a block into a holder, the holder gives a view, and the readers check version and size on
 * that view before they copy fields through sequence_read. Restart and idle decisions build on the
 * state readers, and CueGate joins the binding state with the shared receiver state under its
 * mutex. Readers of timed records take the current time from the caller and treat old stamps as no
 * answer.
 */
#include "receiver/app/obs_state_readers.h"

#include <cstring>

#include "platform/clock.h"
#include "receiver/app/request_channel.h"
#include "receiver/link/rx_state.h"

namespace kvrx {
namespace {

using kvbridge::ObsStateBlock;

constexpr int kStateTries = 16;
constexpr int kRecordTries = 100;
constexpr std::uint64_t kGoLiveHoldMs = 20'000;
constexpr const char* kUnknown = kvbridge::kObsStateUnknown;

// Offset just past a field, so that a mapping of at least this size holds the whole field. A
// 4-byte field at offset 40 gives 44.
#define KV_END(field) (offsetof(ObsStateBlock, field) + sizeof(ObsStateBlock::field))

// Block times are compared as signed values, so a negative stamp counts as unset instead of
// turning into a huge time.
std::int64_t signed_ns(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// The size test must come first: it proves that the mapping reaches the magic and version fields
// before either is read.
bool ObsBlockView::ours() const {
  return block && size >= KV_END(version) && kvbridge::obs_load32(block->magic) == kvbridge::kObsStateMagic;
}
bool ObsBlockView::covers(std::size_t end) const { return ours() && size >= end; }
// Zero for a missing or foreign block, so a caller's "version below N" test rejects those too.
std::uint32_t ObsBlockView::version() const { return ours() ? kvbridge::obs_load32(block->version) : 0; }

// The view is a bare pointer and size into the mapping, so the holder must outlive every use of
// it.
ObsBlockView ObsBlockHolder::view() const {
  if (!mapping.valid()) return {};
  return {static_cast<const ObsStateBlock*>(mapping.data()), mapping.size()};
}

// One instance for the whole process, handed out by reference: a changed name applies to later
// opens, not to blocks already mapped.
BlockNames& block_names() {
  static BlockNames names;
  return names;
}

ObsBlockHolder open_obs_block() {
  ObsBlockHolder h;
  // A block left behind by an OBS that crashed says nothing about OBS now: it counts as missing.
  h.mapping = kvos::SharedMapping::open(block_names().obs, false, true);
  return h;
}

kvbridge::CardBlock* CardBlockHolder::block() const {
  return mapping.valid() ? static_cast<kvbridge::CardBlock*>(mapping.data()) : nullptr;
}

CardBlockHolder open_card_block() {
  CardBlockHolder h;
  h.mapping = kvos::SharedMapping::open(block_names().card, true, false);
  if (!h.mapping.valid()) return h;
  // Size is tested before the magic is read. A block that fails either test is unmapped, so
  // block() then gives null.
  if (h.mapping.size() < kvbridge::kTextBlockSize ||
      kvbridge::obs_load32(h.block()->magic) != kvbridge::kCardMagic)
    h.mapping.reset();
  return h;
}

void sequence_pause(std::uint32_t ms) { kvos::sleep_ms(ms); }

// Names what OBS is busy with, or gives null when nothing stands in the way. Null also covers
// having no block at all, whereas a block that is too short, unreadable or stale gives the unknown
// text, so callers that need proof of idleness must check the block as well.
const char* obs_state_text(ObsBlockView v, std::uint64_t now_ns) {
  if (!v.block) return nullptr;
  if (!v.covers(KV_END(live_seq))) return kUnknown;
  const ObsStateBlock& b = *v.block;
  const std::uint32_t version = v.version();
  std::uint64_t publish = 0;
  std::int32_t streaming = 0, recording = 0, reconnecting = 0;
  if (!sequence_read(b.live_seq, kStateTries, [&] {
        publish = b.publish_ns;
        streaming = b.streaming;
        recording = b.recording;
        reconnecting = b.reconnecting;
      }))
    return kUnknown;
  if (!kvbridge::obs_publish_fresh(publish, now_ns)) return kUnknown;
  int outputs = 0, active = 0;
  if (version >= 2) obs_output_counts(v, outputs, active);
  // The order sets which text wins: an OBS that streams and records at once reads as "live". A
  // further active output counts as live even when the main stream is off.
  if (streaming || active > 0) return "live";
  if (recording) return "recording";
  if (reconnecting) return "reconnecting";
  if (version >= 7 && v.covers(KV_END(recording_transition_end_ns))) {
    const std::int64_t now = signed_ns(now_ns);
    if (now < b.stream_transition_end_ns || now < b.recording_transition_end_ns)
      return "OBS is starting or stopping an output";
  }
  return nullptr;
}

// Packs the binding generation into the high 32 bits and the state into the low 32. Generation 2
// with state 5 gives 0x200000005, so callers cast to 32 bits to test the state. Failures have
// generation 0: 3 for a block version below 10, 4 for anything unreadable, stale or out of range.
std::uint64_t obs_binding_state(ObsBlockView v, std::uint64_t now_ns) {
  if (!v.ours()) return 4;
  if (v.version() < 10) return 3;
  if (!v.covers(KV_END(binding_generation))) return 4;
  const ObsStateBlock& b = *v.block;
  std::uint64_t stamp = 0;
  std::uint32_t st = 0, gen = 0;
  if (!sequence_read(b.live_seq, kStateTries, [&] {
        stamp = b.state_stamp_ns;
        st = b.state;
        gen = b.binding_generation;
      }))
    return 4;
  // Callers take the time before they map and read the block, so a plug-in that publishes in
  // between leaves a stamp a little after that time: like the publish stamp, one up to a second
  // ahead is fresh, else a loaded PC would now and then read OBS's state as unknown.
  if (signed_ns(stamp) <= 0 || !kvbridge::obs_publish_fresh(stamp, now_ns)) return 4;
  // Only 1 and 4 to 7 pass as published states. A low word of 4 can therefore be a published state
  // or a failure.
  if (st != 1 && (st < 4 || st > 7)) return 4;
  return (static_cast<std::uint64_t>(gen) << 32) | st;
}

std::string obs_block_text(ObsBlockView v) {
  if (v.version() < 4 || !v.covers(KV_END(platform_status))) return {};
  const ObsStateBlock& b = *v.block;
  char copy[sizeof b.platform_status];
  if (!sequence_read(b.live_seq, kRecordTries, [&] { std::memcpy(copy, b.platform_status, sizeof copy); }))
    return {};
  // The field may fill its array with no terminator, so the length is bounded by the array size.
  std::string out(copy, strnlen(copy, sizeof copy));
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control characters, quotes and backslashes become spaces, which lets the text stand inside a
    // quoted JSON string without escaping: a"b turns into a b.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') c = ' ';
  }
  return out;
}

// Fills out only on success; every false return leaves it untouched.
bool obs_disk_space(ObsBlockView v, std::uint64_t now_ns, std::uint64_t max_age_ns, DiskRecord& out) {
  if (v.version() < 11 || !v.covers(KV_END(recording_size_tenths))) return false;
  const ObsStateBlock& b = *v.block;
  std::int64_t time = 0;
  std::int32_t sd = 0, sf = 0, ss = 0, rd = 0, rf = 0, rs = 0;
  if (!sequence_read(b.live_seq, kRecordTries, [&] {
        time = b.disk_check_ns;
        sd = b.system_drive;
        sf = b.system_free_tenths;
        ss = b.system_size_tenths;
        rd = b.recording_drive;
        rf = b.recording_free_tenths;
        rs = b.recording_size_tenths;
      }))
    return false;
  const std::int64_t now = signed_ns(now_ns);
  if (time <= 0) return false;
  // A stamp slightly ahead of now is accepted up to the allowed lead. Splitting the two cases also
  // keeps the age from being a negative number cast to unsigned.
  if (time > now) {
    if (time - now > static_cast<std::int64_t>(kvbridge::kObsStateMaxAheadNs)) return false;
  } else if (static_cast<std::uint64_t>(now - time) > max_age_ns) {
    return false;
  }
  auto letter = [](std::int32_t d) { return d >= 'A' && d <= 'Z' ? static_cast<char>(d) : '\0'; };
  // One valid drive letter is enough; the other drive is then reported as '\0'.
  if (!letter(sd) && !letter(rd)) return false;
  out.system_drive = letter(sd);
  out.recording_drive = letter(rd);
  // Sizes are stored in tenths: 1234 becomes 123.4.
  out.system_free_gib = sf / 10.0;
  out.system_size_gib = ss / 10.0;
  out.recording_free_gib = rf / 10.0;
  out.recording_size_gib = rs / 10.0;
  out.time_ns = time;
  return true;
}

void obs_output_counts(ObsBlockView v, int& outputs, int& active) {
  outputs = 0;
  active = 0;
  if (v.version() < 2 || !v.covers(KV_END(further_outputs_active))) return;
  const std::int32_t n = v.block->further_outputs;
  const std::int32_t a = v.block->further_outputs_active;
  // A count outside 0 to 16 is taken as 0, and active is held between 0 and outputs. So 3 outputs
  // with 5 active gives 3 and 3, while 20 outputs gives 0 and 0.
  outputs = (n < 0 || n > 16) ? 0 : n;
  active = a < 0 ? 0 : (a > outputs ? outputs : a);
}

// Three answers: -1 when the block can't tell, otherwise 0 or 1.
int obs_scene_has_camera(ObsBlockView v) {
  if (v.version() < 6 || !v.covers(KV_END(scene_has_camera))) return -1;
  return v.block->scene_has_camera ? 1 : 0;
}

// Returns 0 when the state can't be read, 1 when OBS answers but isn't streaming, 2 when it
// streams. The three output pointers may each be null; reason is set on 0 and cleared otherwise.
int obs_block_state(ObsBlockView v, std::uint64_t now_ns, double* live_seconds, std::string* service,
                    std::string* reason) {
  if (live_seconds) *live_seconds = 0;
  if (service) service->clear();
  auto fail = [&](const char* why) {
    if (reason) *reason = why;
    return 0;
  };
  if (!v.covers(KV_END(live_seq))) return fail("OBS isn't open, or Korvanel isn't loaded in it");
  const ObsStateBlock& b = *v.block;
  std::uint64_t publish = 0, since = 0;
  std::int32_t streaming = 0;
  char name[sizeof b.service_name];
  if (!sequence_read(b.live_seq, kRecordTries, [&] {
        publish = b.publish_ns;
        streaming = b.streaming;
        since = b.streaming_since_ns;
        std::memcpy(name, b.service_name, sizeof name);
      }))
    return fail("OBS state busy");
  if (!kvbridge::obs_publish_fresh(publish, now_ns)) return fail("OBS stopped answering");
  if (reason) reason->clear();
  if (service) service->assign(name, strnlen(name, sizeof name));
  if (!streaming) return 1;
  // The start must not lie after now, or the unsigned difference would wrap. A start at 5 s read
  // at 12.5 s gives 7.5; an unusable start leaves 0.
  if (live_seconds && signed_ns(since) > 0 && since <= now_ns) *live_seconds = (now_ns - since) / 1e9;
  return 2;
}

bool obs_program_record(ObsBlockView v, ProgramRecord& out) {
  const std::uint32_t version = v.version();
  if (version < 8 || !v.covers(KV_END(program_flags))) return false;
  const ObsStateBlock& b = *v.block;
  ProgramRecord r;
  if (!sequence_read(b.live_seq, kRecordTries, [&] {
        r.hash = b.program_hash;
        r.has_gaming_pc = b.rec_has_gaming_pc != 0;
        r.has_dongle = b.rec_has_dongle != 0;
        r.gaming_pc_visible = b.rec_gaming_pc_visible != 0;
        r.dongle_visible = b.rec_dongle_visible != 0;
        r.card_visible = b.rec_card_visible != 0;
        // Version 8 blocks report flags as 0, and v9 tells the caller whether that value was
        // really read.
        r.flags = version >= 9 ? b.program_flags : 0;
      }))
    return false;
  r.v9 = version >= 9;
  out = r;
  return true;
}

bool obs_stream_transition(ObsBlockView v, std::uint64_t now_ns) {
  if (v.version() < 7 || !v.covers(KV_END(stream_transition_end_ns))) return false;
  return signed_ns(now_ns) < v.block->stream_transition_end_ns;
}

bool obs_output_busy(ObsBlockView v, std::uint64_t now_ns) {
  if (!v.covers(KV_END(live_seq))) return false;
  const ObsStateBlock& b = *v.block;
  std::uint64_t publish = 0;
  std::int32_t streaming = 0;
  if (sequence_read(b.live_seq, kRecordTries, [&] {
        publish = b.publish_ns;
        streaming = b.streaming;
      }) &&
      kvbridge::obs_publish_fresh(publish, now_ns) && streaming)
    return true;
  if (b.recording) return true;
  // States 5, 6 and 7 count as busy. The failure codes 3 and 4 don't, so an unreadable binding
  // alone never makes this true.
  const std::uint32_t low = static_cast<std::uint32_t>(obs_binding_state(v, now_ns));
  return low == 5 || low == 6 || low == 7;
}

bool obs_output_busy() {
  ObsBlockHolder h = open_obs_block();
  return obs_output_busy(h.view(), kvos::system_clock().mono_ns());
}

bool obs_reads_idle(ObsBlockView v, std::uint64_t now_ns) {
  // All three tests are needed: obs_state_text gives null for a missing block too, and state 1
  // rules out only the main stream, not recording, reconnecting or further outputs.
  return v.block && obs_block_state(v, now_ns, nullptr, nullptr, nullptr) == 1 && obs_state_text(v, now_ns) == nullptr;
}

bool obs_reads_idle() {
  ObsBlockHolder h = open_obs_block();
  return obs_reads_idle(h.view(), kvos::system_clock().mono_ns());
}

const char* obs_restart_blocker(ObsBlockView v, std::uint64_t now_ns, std::uint64_t now_tick_ms,
                                std::uint64_t last_golive_tick_ms) {
  // Zero means no go-live was noted. With one at tick 100000, ticks up to 119999 are blocked and
  // 120000 falls through to the block's own state.
  if (last_golive_tick_ms != 0 && now_tick_ms >= last_golive_tick_ms &&
      now_tick_ms - last_golive_tick_ms < kGoLiveHoldMs)
    return "OBS is starting the stream";
  return obs_state_text(v, now_ns);
}

const char* obs_restart_blocker() {
  const kvos::Clock& c = kvos::system_clock();
  // Loaded once, so the early test and the full check below judge the same go-live. The early test
  // answers without mapping the block.
  const std::uint64_t golive = last_golive_tick_ms.load();
  const std::uint64_t tick = c.tick_ms();
  if (golive != 0 && tick >= golive && tick - golive < kGoLiveHoldMs) return "OBS is starting the stream";
  ObsBlockHolder h = open_obs_block();
  return obs_restart_blocker(h.view(), c.mono_ns(), tick, golive);
}

std::string slot_reply_text(const kvbridge::CardBlock& block, std::uint32_t session_id,
                            std::uint32_t request_id, std::uint64_t after_ns, std::uint64_t deadline_ns) {
  if (kvbridge::obs_load32(block.magic) != kvbridge::kCardMagic || block.version != kvbridge::kTextBlockVersion)
    return {};
  const kvbridge::TextSlot& s = block.slot_b;
  std::string text;
  std::uint32_t sid = 0, rid = 0, length = 0;
  std::uint64_t time = 0;
  bool too_long = false;
  const bool read = sequence_read(
      s.seq, 50,
      [&] {
        length = s.length;
        // The length comes from shared memory, so it is checked before it bounds the read of the
        // text.
        if (length >= kvbridge::kTextSlotTextSize) {
          too_long = true;
          return;
        }
        text.assign(s.text, strnlen(s.text, length));
        sid = static_cast<std::uint32_t>(s.session_id);
        rid = static_cast<std::uint32_t>(s.request_id);
        time = s.time_ns;
      },
      1);
  if (!read || too_long) return {};
  if (length < 1 || sid != session_id || rid != request_id) return {};
  // The reply must be stamped within the request's window: the start counts, the deadline itself
  // doesn't.
  if (time < after_ns || time >= deadline_ns) return {};
  return text;
}

std::string card_reply_text(const ObsRequest& record, std::uint64_t deadline_ns) {
  kvos::SharedMapping m = kvos::SharedMapping::open(block_names().card, false, false);
  if (!m.valid() || m.size() < kvbridge::kTextBlockSize) return {};
  return slot_reply_text(*static_cast<const kvbridge::CardBlock*>(m.data()), record.session_id,
                         record.request_id, static_cast<std::uint64_t>(record.time_ns), deadline_ns);
}

// Decides whether a cue may go ahead; id 0 passes at once. Otherwise binding state 1 or av_check
// is needed, and the id must match the pending cue. A different id is refused but leaves that cue
// pending.
bool CueGate::allowed(std::uint32_t cue_id, bool av_check, std::uint64_t now_ns) {
  if (cue_id == 0) return true;
  // The mapping is reused for up to a second, then opened again, so a block that appears or is
  // replaced later gets noticed.
  if (!have_view_ || now_ns - opened_ns_ > 1'000'000'000ull) {
    view_ = open_obs_block();
    opened_ns_ = now_ns;
    have_view_ = true;
  }
  const bool allow = av_check || static_cast<std::uint32_t>(obs_binding_state(view_.view(), now_ns)) == 1;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  // A gate captured under another pairing generation is refused before it can alter the current
  // cue or its result.
  if (captured_ != st.pairing_generation) return false;
  const std::int64_t now = signed_ns(now_ns);
  if (allow) {
    if (st.cue_number == 0) return false;
    if (st.cue_gen != st.pairing_generation) {
      // The result records why a pending cue was dropped: 2 for a changed pairing generation, 3
      // for expiry, 1 further down when the binding doesn't allow it.
      st.cue_result = 2;
    } else if (now >= st.cue_until_ns) {
      st.cue_result = 3;
    } else {
      return cue_id == st.cue_number;
    }
    st.cue_number = 0;
    st.cue_until_ns = 0;
    return false;
  }
  // The result is written only if a cue was pending, so repeated refusals keep the earlier reason.
  if (st.cue_number != 0) st.cue_result = 1;
  st.cue_number = 0;
  st.cue_until_ns = 0;
  return false;
}

}  // namespace kvrx
