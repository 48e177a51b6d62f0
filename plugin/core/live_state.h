#pragma once
// The live-state block: the plug-in's report of what OBS is doing, refreshed by `publish` on OBS's
// UI thread every 250 ms, plus the answers to the receiver's requests. The plug-in creates the
// block and is its only writer.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "plugin/core/frontend.h"
#include "plugin/core/on_air_guard.h"
#include "plugin/core/program_scan.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"

namespace kvplugin {

// The plug-in-wide cue guard values (read by the Gaming PC sources and the music check).
struct CueGuard {
  std::atomic<std::uint64_t> obs_idle_stamp_ns{0};
  std::atomic<std::uint32_t> output_active{0};
  std::atomic<std::uint32_t> output_start_count{0};
  // Gaming PC sources showing a cue picture now, the latest end of cue sound handed to OBS, and
  // the self sync check's switch that lets pictures out unheld.
  std::atomic<std::uint32_t> cue_pictures_on_screen{0};
  std::atomic<std::int64_t> cue_sound_end_ns{0};
  std::atomic<std::uint32_t> picture_hold_off{0};
};
CueGuard& cue_guard();

// What the feed block says about the receiver's current run (all 0 when there is no fresh block);
// the heartbeat's age is judged by `clock` as read after the block.
struct RxPeek {
  std::uint32_t session_id = 0;
  std::uint32_t pc_generation = 0;
  std::uint32_t feed_id = 0;
};
RxPeek rx_block_peek(std::string_view block_name, const kvos::Clock& clock);

// The disk figures of one check: a drive letter (0 unknown) with its free space and size in
// tenths of GiB.
struct DriveFigures {
  std::int32_t letter = 0;
  std::int32_t free_tenths = 0;
  std::int32_t size_tenths = 0;
};
struct DriveReport {
  DriveFigures system;
  DriveFigures recording;
};
// The system volume and the volume of the recording folder (no figures for a folder that is not
// absolute or cannot be queried).
DriveReport disk_space_report(const std::string& recording_path);

// Raises a generation counter by one, skipping 0.
constexpr std::uint32_t next_generation(std::uint32_t g) { return g + 1 == 0 ? 1 : g + 1; }

class LiveState {
 public:
  // What the module tells the publisher about OBS's life.
  struct Context {
    const std::atomic<std::uint32_t>* obs_closing = nullptr;
    const std::atomic<std::uint32_t>* changing_bits = nullptr;
    const std::atomic<bool>* eligible = nullptr;  // FINISHED_LOADING seen, EXIT not yet
  };

  LiveState(Frontend& frontend, const kvos::Clock& clock, Context context,
            std::string block_name = kvbridge::kObsStateBlockName,
            std::string rx_block_name = std::string(kvbridge::kRxBlockPrefix) + kvbridge::kDefaultReceiverName);
  ~LiveState() { close(); }

  // Creates (or takes over) and prepares the block. A block that another running OBS still
  // publishes is refused: two OBS answering one receiver would both act on each request.
  bool create();
  bool mapped() const { return block_ != nullptr; }
  kvbridge::ObsStateBlock* block() const { return block_; }

  // One run of the publisher task.
  void publish();
  // The flag the publisher's queuer sets so that at most one publish is pending.
  std::atomic<std::uint32_t>& queued() { return queued_; }

  // The result window: an answer to a request.
  void write_request_result(std::uint32_t session_id, std::uint32_t request_id, std::int32_t code,
                            std::string_view text, std::uint64_t value = 0);
  // Stream and recording transition ends (plain words).
  void set_stream_transition_end(std::int64_t ns);
  void set_recording_transition_end(std::int64_t ns);
  // The later of the two ends (0 without the block): the time before it counts as live.
  std::int64_t transition_end() const;
  // The state words under the live window (go live, output events, unload).
  void write_state_words(std::uint32_t state, std::uint32_t generation);
  // Readers see OBS as not answering from now on.
  void clear_publish_time();
  void close();

  // Exposed for tests: the binding step of one publish.
  struct Binding {
    std::uint32_t state;
    std::uint32_t generation;
  };
  Binding feed_binding_set(const ProgramRecord& record, std::uint32_t sources_hash, bool sources_incomplete,
                           std::uint64_t now, std::uint32_t session_id, std::uint32_t pc_generation);
  std::uint32_t generation() const { return generation_; }
  void set_generation(std::uint32_t g) { generation_ = g; }
  void raise_generation() { generation_ = next_generation(generation_); }
  // The on-air guard whose snapshot gives the state word; without one, OBS's own stream and
  // recording stand for it.
  OnAirGuard* guard = nullptr;
  // The disk check (at most once a minute); exposed so that tests can run it at a time of theirs.
  void disk_space_publish(std::uint64_t now);
  // The card mode's selected capture card (set by the card mode when it lands).
  CardSelection card;

 private:
  void publish_live_record(std::uint64_t now, bool streaming, bool recording, bool reconnecting);
  void refresh_service_name();

  Frontend& frontend_;
  const kvos::Clock& clock_;
  Context context_;
  std::string block_name_;
  std::string rx_block_name_;
  kvos::SharedMapping mapping_;
  kvbridge::ObsStateBlock* block_ = nullptr;
  std::atomic<std::uint32_t> queued_{0};

  std::uint32_t last_frames_ = 0;
  std::uint64_t last_frame_change_ns_ = 0;
  bool stalled_ = false;
  std::string service_name_;
  std::uint64_t service_refresh_ns_ = 0;
  bool service_refreshed_ = false;
  std::uint64_t streaming_since_ns_ = 0;

  std::uint64_t disk_checked_ns_ = 0;
  bool disk_checked_ = false;

  std::uint32_t generation_ = 1;
  bool pair_seen_ = false;
  std::uint32_t last_session_ = 0, last_pc_generation_ = 0;
  bool hashes_seen_ = false;
  std::uint32_t last_program_hash_ = 0, last_profile_hash_ = 0, last_sources_hash_ = 0;
};

// FNV-1a over the profile folder with the closing separator; 0 without a profile.
std::uint32_t profile_hash(std::string_view profile_path);

}  // namespace kvplugin
