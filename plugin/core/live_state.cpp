/*
 * Publishes what OBS is doing into a shared memory block that the receiver reads: streaming,
 * recording, the program scene, disk space, request results and the binding generation. create()
 * must succeed first, and publish() then runs one pass over the frontend, the scene and the
 * receiver's own block. Groups of fields are written inside windows that make a sequence word odd
 * while they are open, so a reader can tell a half-written record. Each pass ends in
 * feed_binding_set(), which settles the state and decides whether a generation may be published at
 * all. The cue guard is shared by the whole process and is updated there too.
 */
#include "plugin/core/live_state.h"

#include <util/config-file.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/disk_space.h"
#include "plugin/core/fnv.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/stream_settings.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/core/text.h"

namespace kvplugin {

// The block's words are read and written whole: the receiver may be reading them meanwhile.
using kvbridge::rx_load;
using kvbridge::rx_store;

namespace {

// How long the frame count may stand still before publish() falls silent.
constexpr std::uint64_t kStallNs = 2'000'000'000ull;
constexpr std::uint64_t kServiceRefreshNs = 10'000'000'000ull;
// The oldest heartbeat that still counts as a running receiver; at one beat every 100 ms this
// allows for about 30 missed beats.
constexpr std::int64_t kRxHeartbeatMaxAgeNs = 3'000'000'000ll;
constexpr std::uint64_t kDiskCheckNs = 60'000'000'000ull;

// Copies text into a fixed field, cut at a character boundary, the rest zero.
template <std::size_t N>
void put_text(char (&field)[N], std::string_view text) {
  // One byte is held back so that the field always ends in a zero: a 32-byte field takes at most
  // 31 bytes of text.
  std::string clipped = kvcore::clip_utf8(text, N - 1);
  std::memset(field, 0, N);
  std::memcpy(field, clipped.data(), clipped.size());
}

// Looks at the scene's direct items only, not inside groups or nested scenes, and does not ask
// whether an item is visible, so a hidden camera counts as well.
bool top_level_has_camera(obs_source_t* scene_source) {
  obs_scene_t* scene = scene_source ? obs_scene_from_source(scene_source) : nullptr;
  if (!scene) return false;
  bool found = false;
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* param) {
        // libobs calls this from C code, which an exception must not cross. Returning false ends
        // the listing, either after a failure or once the camera is found.
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          obs_source_t* s = obs_sceneitem_get_source(item);
          const char* kind = s ? obs_source_get_unversioned_id(s) : nullptr;
          if (kind && std::strcmp(kind, kGamingPcCameraKind) == 0) *static_cast<bool*>(param) = true;
          return !*static_cast<bool*>(param);
        });
      },
      &found);
  return found;
}

// Where the current profile records to: the path of its output mode's recording settings.
std::string recording_path(const std::string& profile_dir) {
  // Reads the profile's basic.ini from disk. A missing profile, an unreadable file or an unset key
  // gives an empty path, which disk_space_report() takes as no recording drive.
  if (profile_dir.empty()) return {};
  config_t* config = nullptr;
  if (config_open(&config, (profile_dir + "/basic.ini").c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS) return {};
  auto get = [&](const char* section, const char* name) {
    const char* v = config_get_string(config, section, name);
    // The text belongs to the open config, so it is copied before config_close() frees it.
    return std::string(v ? v : "");
  };
  std::string path;
  // Any mode other than "Advanced", an unset one included, uses the simple output's path. In
  // advanced mode the recording type picks the key, as the FFmpeg output keeps its own folder.
  if (get("Output", "Mode") == "Advanced")
    path = get("AdvOut", get("AdvOut", "RecType") == "FFmpeg" ? "FFFilePath" : "RecFilePath");
  else
    path = get("SimpleOutput", "FilePath");
  config_close(config);
  return path;
}

// Tenths of GiB, rounded.
std::int32_t gib_tenths(std::uint64_t bytes) {
  // 50 GiB gives 500, and 12.34 GiB gives 123.
  return static_cast<std::int32_t>(std::llround(static_cast<double>(bytes) / 1073741824.0 * 10.0));
}

}  // namespace

// Each drive stays at its default when its volume cannot be queried or reports a size of zero. For
// example, "/" with 100 GiB and a recording folder on another 500 GiB volume give C with size 1000
// and D with size 5000.
DriveReport disk_space_report(const std::string& recording) {
  // Linux has no drive letters: the receiver is shown the root file system as drive C and a
  // recording folder on another volume as drive D.
  DriveReport r;
  kvos::VolumeSpace root;
  const bool root_ok = kvos::volume_space("/", &root) && root.total_bytes > 0;
  if (root_ok) {
    r.system = {'C', gib_tenths(root.free_bytes), gib_tenths(root.total_bytes)};
  }
  // Only an absolute path can be matched to a volume; an empty or relative one leaves the
  // recording drive unset.
  if (recording.empty() || recording[0] != '/') return r;
  kvos::VolumeSpace rec;
  if (!kvos::volume_space(recording, &rec) || rec.total_bytes == 0) return r;
  if (root_ok && rec.volume_id == root.volume_id)
    r.recording = r.system;  // the same drive: one query serves both
  else
    r.recording = {'D', gib_tenths(rec.free_bytes), gib_tenths(rec.total_bytes)};
  return r;
}

// One instance serves the whole process. It is built on first use, which C++ makes thread-safe,
// and its counters are atomics.
CueGuard& cue_guard() {
  static CueGuard guard;
  return guard;
}

// 0 stands for no profile, and feed_binding_set() publishes no generation for it.
std::uint32_t profile_hash(std::string_view profile_path) {
  if (profile_path.empty()) return 0;
  return fnv_separate(fnv1a(kFnvBasis, profile_path));
}

// Returns an empty peek unless the receiver's block is there, is large enough and has a fresh
// heartbeat. The identifying words are read twice around a fence and must agree, because the
// receiver may start another session between the two reads and mix old words with new ones.
RxPeek rx_block_peek(std::string_view block_name, const kvos::Clock& clock) {
  RxPeek out;
  kvos::SharedMapping mapping = kvos::SharedMapping::open(block_name, false, false);
  // The size check comes before any field is read, so that the header lies wholly inside the
  // mapping.
  if (!mapping || mapping.size() < kvbridge::kRxPictureOffset) return out;
  const auto* b = static_cast<const kvbridge::RxBlock*>(mapping.data());
  if (rx_load(b->magic) != kvbridge::kRxMagic) return out;
  std::uint32_t session = rx_load(b->session_id);
  std::uint32_t generation = rx_load(b->pc_generation);
  std::uint32_t feed = rx_load(b->feed_id);
  std::int64_t heartbeat = rx_load(b->heartbeat_ns);
  std::uint32_t feed_state = rx_load(b->feed_state);
  kvbridge::rx_fence();
  // Judged against the time of this read: the receiver beats every 100 ms, so a time taken earlier
  // in a slow pass would see a fresh beat as one from the future and drop the receiver's run.
  auto now = static_cast<std::int64_t>(clock.mono_ns());
  // With now at 10 s, a beat from 7 s is still accepted, while one from 6.9 s, one later than now
  // or a zero is not.
  if (heartbeat <= 0 || heartbeat > now || now - heartbeat > kRxHeartbeatMaxAgeNs) return out;
  if (rx_load(b->session_id) != session || rx_load(b->pc_generation) != generation ||
      rx_load(b->feed_id) != feed)
    return out;
  out.session_id = session;
  out.pc_generation = generation;
  // The feed counts only if its state was 1 at both reads. Otherwise the session and generation
  // are still returned, without a feed.
  if (feed_state == 1 && rx_load(b->feed_state) == 1) out.feed_id = feed;
  return out;
}

// Nothing is mapped here. Until create() succeeds block_ is null, and the methods that write to
// the block do nothing.
LiveState::LiveState(Frontend& frontend, const kvos::Clock& clock, Context context, std::string block_name,
                     std::string rx_block_name)
    : frontend_(frontend),
      clock_(clock),
      context_(context),
      block_name_(std::move(block_name)),
      rx_block_name_(std::move(rx_block_name)) {}

// Makes the block or takes over an existing one. close() comes first, so each early return leaves
// the object without a block. A block whose publisher is still fresh is left untouched.
bool LiveState::create() {
  close();
  kvos::ErrorCode error{};
  bool existed = false;
  kvos::SharedMapping mapping = kvos::SharedMapping::create(block_name_, kvbridge::kObsStateBlockSize,
                                                            kvos::SharedMapping::IfLive::take_over, &error, &existed);
  if (!mapping) {
    plugin_log_at(LOG_WARNING, "live state: the block cannot be created (error %d)", static_cast<int>(error));
    return false;
  }
  auto* b = static_cast<kvbridge::ObsStateBlock*>(mapping.data());
  if (existed) {
    // The block's creator still runs. While it keeps publishing, it is another OBS serving the
    // receiver; a second publisher would answer every request a second time.
    if (kvbridge::obs_publish_fresh(rx_load(b->publish_ns), clock_.mono_ns())) {
      plugin_log_at(LOG_WARNING, "another OBS publishes its live state; this one leaves the receiver bridge off");
      return false;
    }
    plugin_log_at(LOG_INFO, "another OBS already publishes its live state; this one takes over");
    // A writer that stopped inside a window left its word odd; readers must see our windows.
    if (rx_load(b->live_seq) & 1u) rx_store(b->live_seq, rx_load(b->live_seq) + 1);
  }
  mapping_ = std::move(mapping);
  block_ = b;

  rx_store(b->scene_has_camera, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The clearing version stands while old values are wiped, and the real version is stored last.
  // The fences keep that order visible, so a reader does not take a half-cleared block for a valid
  // one.
  rx_store<std::uint32_t>(b->version, kvbridge::kObsStateClearingVersion);
  rx_store<std::int64_t>(b->recording_transition_end_ns, 0);
  rx_store<std::int64_t>(b->stream_transition_end_ns, 0);
  rx_store<std::uint32_t>(b->program_hash, 0);
  rx_store(b->rec_card_visible, 0);
  rx_store(b->rec_dongle_visible, 0);
  rx_store(b->rec_gaming_pc_visible, 0);
  rx_store(b->rec_has_dongle, 0);
  rx_store(b->rec_has_gaming_pc, 0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  rx_store<std::uint64_t>(b->state_stamp_ns, 0);
  // Starting from the low 32 bits of the clock makes it unlikely that a restarted OBS repeats a
  // generation the receiver has already seen. 0 is avoided because it means that nothing is bound.
  generation_ = static_cast<std::uint32_t>(clock_.mono_ns());
  if (generation_ == 0) generation_ = 1;
  rx_store<std::uint32_t>(b->version, kvbridge::kObsStateVersion);
  return true;
}

void LiveState::close() {
  // The pointer leads into the mapping, so it is dropped before the mapping goes.
  block_ = nullptr;
  mapping_.reset();
}

// A zero time makes the next publish() act like a first one: it refreshes the service name and
// logs again.
void LiveState::clear_publish_time() {
  if (block_) rx_store<std::uint64_t>(block_->publish_ns, 0);
}

void LiveState::set_stream_transition_end(std::int64_t ns) {
  if (block_) rx_store(block_->stream_transition_end_ns, ns);
}

// The later of the two ends counts, so a stream transition ending at 5 s and a recording
// transition ending at 8 s give 8 s. Without a block the answer is 0.
std::int64_t LiveState::transition_end() const {
  if (!block_) return 0;
  return std::max(rx_load(block_->stream_transition_end_ns), rx_load(block_->recording_transition_end_ns));
}

void LiveState::set_recording_transition_end(std::int64_t ns) {
  if (block_) rx_store(block_->recording_transition_end_ns, ns);
}

// Writes a state at once, between passes. The next feed_binding_set() replaces it with its own
// finding.
void LiveState::write_state_words(std::uint32_t state, std::uint32_t generation) {
  if (!block_) return;
  kvbridge::live_window_open(*block_);
  rx_store<std::uint64_t>(block_->state_stamp_ns, clock_.mono_ns());
  rx_store(block_->state, state);
  rx_store(block_->binding_generation, generation);
  kvbridge::live_window_close(*block_);
}

// Puts the answer to one request into the block. All fields change inside one window, so a reader
// cannot pair one request's number with another's text. The counter moves on with each answer,
// which shows a new one even if the rest is the same.
void LiveState::write_request_result(std::uint32_t session_id, std::uint32_t request_id, std::int32_t code,
                                     std::string_view text, std::uint64_t value) {
  if (!block_) return;
  auto& b = *block_;
  kvbridge::result_window_open(b);
  put_text(b.result_text, text);
  rx_store(b.result_ok, code == kvbridge::kResultDone ? 1 : 0);
  rx_store(b.result_session_id, session_id);
  rx_store(b.result_request_id, request_id);
  rx_store(b.result_code, code);
  // A block with an earlier version has no value field to fill, so the version is checked first.
  if (rx_load(b.version) >= kvbridge::kObsStateValueVersion) rx_store(b.result_value, value);
  rx_store(b.result_counter, b.result_counter + 1);
  kvbridge::result_window_close(b);
}

void LiveState::refresh_service_name() {
  // Cleared first, so a service that is gone or has no name leaves an empty text and not the
  // previous name.
  service_name_.clear();
  obs_service_t* service = frontend_.streaming_service();
  obs_data_t* settings = service ? obs_service_get_settings(service) : nullptr;
  const char* name = settings ? obs_data_get_string(settings, "service") : nullptr;
  if (name && *name) {
    std::string_view text = name;
    // Only the part before the first " - " is shown: "Name - Server" becomes "Name".
    std::size_t cut = text.find(" - ");
    if (cut != std::string_view::npos) text = text.substr(0, cut);
    service_name_ = kvcore::clip_utf8(text, 31);
  }
  // The settings come with a reference of their own, which is given back here; obs_data_release()
  // accepts null.
  obs_data_release(settings);
}

void LiveState::disk_space_publish(std::uint64_t now) {
  // The first call always checks, and later ones wait 60 s. The flag is needed because a stored
  // time of 0 could not tell "never checked" from a real time.
  if (!block_ || (disk_checked_ && now - disk_checked_ns_ < kDiskCheckNs)) return;
  disk_checked_ = true;
  // The time is noted before the query, so a failed check also waits the full interval before the
  // next try.
  disk_checked_ns_ = now;
  const DriveReport r = disk_space_report(recording_path(frontend_.current_profile_path()));
  auto& b = *block_;
  kvbridge::live_window_open(b);
  rx_store(b.system_drive, r.system.letter);
  rx_store(b.system_free_tenths, r.system.free_tenths);
  rx_store(b.system_size_tenths, r.system.size_tenths);
  rx_store(b.recording_drive, r.recording.letter);
  rx_store(b.recording_free_tenths, r.recording.free_tenths);
  rx_store(b.recording_size_tenths, r.recording.size_tenths);
  rx_store(b.disk_check_ns, static_cast<std::int64_t>(now));
  kvbridge::live_window_close(b);
}

// The caller must have checked block_, as this does not. Everything that describes the main stream
// goes out in one window, stamped with the time of the pass.
void LiveState::publish_live_record(std::uint64_t now, bool streaming, bool recording, bool reconnecting) {
  auto& b = *block_;
  if (rx_load(b.version) < kvbridge::kObsStateMinVersion)
    rx_store<std::uint32_t>(b.version, kvbridge::kObsStateMinVersion);
  kvbridge::live_window_open(b);
  rx_store<std::uint64_t>(b.publish_ns, now);
  rx_store(b.streaming, streaming ? 1 : 0);
  rx_store(b.recording, recording ? 1 : 0);
  rx_store(b.reconnecting, reconnecting ? 1 : 0);
  rx_store<std::uint64_t>(b.streaming_since_ns, streaming_since_ns_);
  put_text(b.service_name, service_name_);
  // No further platform outputs or linked platforms exist, so only the main stream's stop reason
  // can fill the status text.
  rx_store(b.further_outputs, 0);
  rx_store(b.further_outputs_active, 0);
  put_text(b.platform_status, main_stream_reasons().status_text());
  rx_store(b.destination_count, 0);
  std::memset(b.destinations, 0, sizeof b.destinations);
  // Last, so that a reader of a new block sees the magic only over published fields.
  rx_store(b.magic, kvbridge::kObsStateMagic);
  kvbridge::live_window_close(b);
}

// One pass of the live state. The order matters: the stall check comes before anything is written,
// the previous publish time is read before it is overwritten, and the scene and its source list
// are held until the binding has been settled.
void LiveState::publish() {
  queued_.exchange(0);
  if (!block_ || (context_.obs_closing && context_.obs_closing->load())) return;
  auto& b = *block_;

  bool streaming = frontend_.streaming_active();
  bool recording = frontend_.recording_active();
  std::uint64_t now = clock_.mono_ns();
  std::uint32_t frames = obs_get_total_frames();
  // A changed frame count restarts the stall timer, and so does the first pass. If the count stays
  // at 500 from 10 s on, a pass at 12 s or later is a stall.
  if (frames != last_frames_ || last_frame_change_ns_ == 0) {
    last_frames_ = frames;
    last_frame_change_ns_ = now;
    if (stalled_) {
      stalled_ = false;
      plugin_log_at(LOG_INFO, "live state: OBS's picture %s", "is moving again");
    }
  } else if (now - last_frame_change_ns_ >= kStallNs) {
    if (!stalled_) {
      stalled_ = true;
      plugin_log_at(LOG_WARNING, "live state: OBS's picture %s", "stopped moving; reporting nothing");
    }
    // Returning here leaves publish_ns as it was, so the record grows old for its readers instead
    // of looking current over a frozen picture.
    return;
  }
  disk_space_publish(now);

  std::uint64_t published_before = rx_load(b.publish_ns);
  // The name is read again on the first publish, when a stream starts and otherwise every 10 s,
  // not on each pass.
  if (published_before == 0 || (streaming && streaming_since_ns_ == 0) || !service_refreshed_ ||
      now - service_refresh_ns_ >= kServiceRefreshNs) {
    refresh_service_name();
    service_refresh_ns_ = now;
    service_refreshed_ = true;
  }
  // The start time is that of the first pass that saw the stream. It is kept while streaming goes
  // on and cleared once a pass sees it stopped.
  if (!streaming) {
    streaming_since_ns_ = 0;
  } else if (streaming_since_ns_ == 0) {
    streaming_since_ns_ = now;
  }
  bool reconnecting = false;
  if (obs_output_t* output = frontend_.streaming_output()) {
    reconnecting = obs_output_reconnecting(output);
    obs_output_release(output);
  }
  publish_live_record(now, streaming, recording, reconnecting);
  if (published_before == 0)
    plugin_log_at(LOG_INFO, "live state: first publish (streaming %d, recording %d, service '%s')", streaming ? 1 : 0,
               recording ? 1 : 0, service_name_.c_str());

  obs_source_t* scene = frontend_.current_scene();
  const char* scene_name = scene ? obs_source_get_name(scene) : nullptr;
  put_text(b.scene_name, scene_name ? scene_name : "");

  ProgramRecord record;
  SourceList sources;
  live_state_compose(scene, card, &record, &sources);
  rx_store(b.program_has_gaming_pc, static_cast<std::int32_t>(record.has_gaming_pc));
  rx_store(b.program_has_dongle, static_cast<std::int32_t>(record.has_dongle));
  rx_store(b.scene_has_camera, top_level_has_camera(scene) ? 1 : 0);
  // 1 is the gaming PC's picture, 2 the dongle's and 0 neither. If both are visible, the gaming PC
  // wins.
  rx_store(b.visible_game_picture, record.gaming_pc_visible ? 1 : record.dongle_visible ? 2 : 0);
  // The hash, visibility words and flags describe one scene and go out together, so a reader does
  // not match a new hash with old visibility.
  kvbridge::live_window_open(b);
  rx_store(b.program_hash, record.hash);
  rx_store(b.rec_has_gaming_pc, static_cast<std::int32_t>(record.has_gaming_pc));
  rx_store(b.rec_has_dongle, static_cast<std::int32_t>(record.has_dongle));
  rx_store(b.rec_gaming_pc_visible, static_cast<std::int32_t>(record.gaming_pc_visible));
  rx_store(b.rec_dongle_visible, static_cast<std::int32_t>(record.dongle_visible));
  rx_store(b.rec_card_visible, static_cast<std::int32_t>(record.card_visible));
  rx_store(b.program_flags, record.flags);
  kvbridge::live_window_close(b);

  RxPeek peek = rx_block_peek(rx_block_name_, clock_);
  // Tracked output states that are not valid are refreshed before the binding reads them, but not
  // while a change is under way.
  if (guard && !guard->tracked_valid() && !(context_.changing_bits && context_.changing_bits->load() != 0))
    guard->outputs_refresh(true);
  // If the receiver's block gave nothing, the session is 0 and no generation is published.
  feed_binding_set(record, sources.hash, sources.incomplete, now, peek.session_id, peek.pc_generation);
  sources.release();
  obs_source_release(scene);
}

// Decides the on-air state and the generation that ties a feed to the current setup. The
// generation moves on when the receiver's session or PC generation changes, or when the program,
// profile or sources hash does, so a binding made for the earlier setup no longer matches.
LiveState::Binding LiveState::feed_binding_set(const ProgramRecord& record, std::uint32_t sources_hash,
                                               bool sources_incomplete, std::uint64_t now,
                                               std::uint32_t session_id, std::uint32_t pc_generation) {
  if (session_id != last_session_ || pc_generation != last_pc_generation_) {
    last_session_ = session_id;
    last_pc_generation_ = pc_generation;
    generation_ = next_generation(generation_);
  }

  bool closing = context_.obs_closing && context_.obs_closing->load();
  bool changing = context_.changing_bits && context_.changing_bits->load() != 0;
  bool eligible = context_.eligible && context_.eligible->load();
  std::uint32_t state;
  // Closing, changing or not being eligible comes before any output state, so no generation goes
  // out in those cases.
  if (!eligible || changing || closing) {
    state = kvbridge::kObsStateNotEligible;
  } else if (guard) {
    const OnAirSnapshot s = guard->snapshot_full();
    // Starting comes before reconnecting, and both before plain on air, because an output can be
    // in several of these at once.
    state = s.starting       ? kvbridge::kObsStateStarting
            : s.reconnecting ? kvbridge::kObsStateReconnecting
            : s.any()        ? kvbridge::kObsStateOnAir
                             : kvbridge::kObsStateClear;
  } else {
    state = frontend_.streaming_active() || frontend_.recording_active() ? kvbridge::kObsStateOnAir
                                                                          : kvbridge::kObsStateClear;
  }

  std::uint32_t profile = profile_hash(frontend_.current_profile_path());
  if (!hashes_seen_ || record.hash != last_program_hash_ || profile != last_profile_hash_ ||
      sources_hash != last_sources_hash_) {
    // On the first pass there is nothing to compare with, so the hashes are only remembered and
    // the generation stays.
    if (hashes_seen_) generation_ = next_generation(generation_);
    hashes_seen_ = true;
    last_program_hash_ = record.hash;
    last_profile_hash_ = profile;
    last_sources_hash_ = sources_hash;
  }

  bool complete = (record.flags & kvbridge::kProgramIncomplete) == 0 && !sources_incomplete;
  // 0 goes out when the receiver, the profile or the program is unknown, when a list is incomplete
  // or when OBS is not eligible. generation_ itself is kept, so the same number returns if nothing
  // else changed meanwhile.
  std::uint32_t published = session_id != 0 && profile != 0 && record.hash != 0 && complete &&
                                    state != kvbridge::kObsStateNotEligible
                                ? generation_
                                : 0;

  CueGuard& cue = cue_guard();
  // Every state but clear counts as active here, not eligible included. The exchange counts only
  // the step from 0 to 1: clear, on air, on air, clear, on air adds 2 starts.
  if (state == kvbridge::kObsStateClear) {
    cue.obs_idle_stamp_ns.store(now);
    cue.output_active.store(0);
  } else if (cue.output_active.exchange(1) == 0) {
    cue.output_start_count.fetch_add(1);
  }

  if (block_) {
    kvbridge::live_window_open(*block_);
    rx_store<std::uint64_t>(block_->state_stamp_ns, now);
    rx_store(block_->state, state);
    rx_store(block_->binding_generation, published);
    kvbridge::live_window_close(*block_);
  }
  // The result is returned even without a block, so a caller still learns the state.
  return {state, published};
}

}  // namespace kvplugin
