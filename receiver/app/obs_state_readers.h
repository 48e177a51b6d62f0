#pragma once
// Readers of the OBS plug-in's blocks: the live-state block (what OBS is doing, request answers)
// and the card block (text command replies). The receiver never writes the live-state block.
//
// Every reader takes a view the caller opened, copies under the block's sequence word, checks the
// block's version and freshness, and gives plain values or fixed texts. A missing block, a foreign
// magic, an old version, a stale record or a word that stays odd always gives the reader's
// "unknown" answer, never an error. A view shorter than the fields a reader needs counts as
// missing those fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/named_objects.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/bridge/thumb_block.h"

namespace kvrx {

struct ObsBlockView {
  const kvbridge::ObsStateBlock* block = nullptr;
  std::size_t size = 0;
  // The block is there, of our magic, and its mapping holds the bytes up to `end`.
  bool covers(std::size_t end) const;
  bool ours() const;
  std::uint32_t version() const;
};

// An opened live-state block; unmapped when it goes.
struct ObsBlockHolder {
  kvos::SharedMapping mapping;
  ObsBlockView view() const;
};

// Object names, replaceable so that tests (and a plug-in under test) meet on names of their own.
struct BlockNames {
  std::string obs = kvbridge::kObsStateBlockName;
  std::string card = kvbridge::kCardBlockName;
  std::string thumb = kvbridge::kThumbBlockName;
  std::string proj = kvbridge::kProjBlockName;
};
BlockNames& block_names();

// Opens the live-state block read-only, mapped whole; an empty holder when it is missing.
ObsBlockHolder open_obs_block();

// The card block, read/write, mapped whole; empty unless its magic is "CARD" and it is whole.
struct CardBlockHolder {
  kvos::SharedMapping mapping;
  kvbridge::CardBlock* block() const;
};
CardBlockHolder open_card_block();

// Copies under a sequence word: up to `tries` times, skipping odd words and copies the word moved
// across. `pause_ms` sleeps after an odd word (0: no pause).
template <typename Copy>
bool sequence_read(const std::uint32_t& word, int tries, Copy&& copy, std::uint32_t pause_ms = 0);
void sequence_pause(std::uint32_t ms);

// "live", "recording", "reconnecting", "OBS is starting or stopping an output", "OBS state unknown",
// or null (idle, or no block).
const char* obs_state_text(ObsBlockView v, std::uint64_t now_ns);

// 4 unknown, 3 older plug-in, else generation << 32 | state.
std::uint64_t obs_binding_state(ObsBlockView v, std::uint64_t now_ns);

// The platform status text with control characters, quotes and backslashes as blanks.
std::string obs_block_text(ObsBlockView v);

struct DiskRecord {
  char system_drive = 0, recording_drive = 0;
  double system_free_gib = 0, system_size_gib = 0;
  double recording_free_gib = 0, recording_size_gib = 0;
  std::int64_t time_ns = 0;
};
bool obs_disk_space(ObsBlockView v, std::uint64_t now_ns, std::uint64_t max_age_ns, DiskRecord& out);

void obs_output_counts(ObsBlockView v, int& outputs, int& active);
int obs_scene_has_camera(ObsBlockView v);

// 0 no usable OBS (with `reason`), 1 OBS not streaming, 2 streaming (with the live seconds).
int obs_block_state(ObsBlockView v, std::uint64_t now_ns, double* live_seconds, std::string* service,
                    std::string* reason);

struct ProgramRecord {
  std::uint32_t hash = 0;
  bool has_gaming_pc = false, has_dongle = false;
  bool gaming_pc_visible = false, dongle_visible = false, card_visible = false;
  std::uint32_t flags = 0;
  bool v9 = false;
};
bool obs_program_record(ObsBlockView v, ProgramRecord& out);

bool obs_stream_transition(ObsBlockView v, std::uint64_t now_ns);

bool obs_output_busy(ObsBlockView v, std::uint64_t now_ns);
bool obs_output_busy();

// The block reads fresh and idle (not streaming) and reports no output, and its state is known:
// nothing OBS does can be cut by a change of the active gaming PC. No block: false.
bool obs_reads_idle(ObsBlockView v, std::uint64_t now_ns);
bool obs_reads_idle();

// "OBS is starting the stream" within 20 s of a go-live request, else the state text.
const char* obs_restart_blocker(ObsBlockView v, std::uint64_t now_ns, std::uint64_t now_tick_ms,
                                std::uint64_t last_golive_tick_ms);
const char* obs_restart_blocker();

// The reply to one text command in slot B: right ids, time at or after `after_ns` and before
// `deadline_ns`, length 1 or more. Empty otherwise.
std::string slot_reply_text(const kvbridge::CardBlock& block, std::uint32_t session_id,
                            std::uint32_t request_id, std::uint64_t after_ns, std::uint64_t deadline_ns);
struct ObsRequest;
std::string card_reply_text(const ObsRequest& record, std::uint64_t deadline_ns);

// The media loop's sync-cue gate: one live-state view at most, replaced every second.
class CueGate {
 public:
  // `captured_generation`: the pairing generation when the current feed started.
  void feed_started(std::uint64_t captured_generation) { captured_ = captured_generation; }
  bool allowed(std::uint32_t cue_id, bool av_check, std::uint64_t now_ns);

 private:
  ObsBlockHolder view_;
  std::uint64_t opened_ns_ = 0;
  bool have_view_ = false;
  std::uint64_t captured_ = 0;
};

// --- implementation of the template ---
template <typename Copy>
bool sequence_read(const std::uint32_t& word, int tries, Copy&& copy, std::uint32_t pause_ms) {
  for (int i = 0; i < tries; ++i) {
    const std::uint32_t before = kvbridge::obs_load32(word);
    if (before & 1u) {
      if (pause_ms) sequence_pause(pause_ms);
      continue;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    copy();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (kvbridge::obs_load32(word) == before) return true;
  }
  return false;
}

}  // namespace kvrx
