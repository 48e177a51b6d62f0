#pragma once
// kvrx::State: the receiver's process-wide state record.
//
// One instance for the life of the process (`kvrx::state()`), guarded by its one mutex. Almost
// every thread touches it: the media loop for every picture, the status monitor every 50 ms, the
// control sessions and panel handlers per message. So the rule is strict: hold the mutex for a few
// reads or writes only. Nothing waits, sleeps, takes a lock that others take first, or does file
// or network I/O while holding it. Callers that persist something from here (the pairing list, the
// setup-test marks, the Be Right Back slate...) copy what they need under the lock, release it, do
// the I/O, and re-take the lock to publish the result (re-checking pairing_generation when the
// active gaming PC may have changed meanwhile).
//
// Lock order where several locks are held: the checks lock and the Record-with-OBS lock before
// this one; this one before the peer registry lock, the edit relay lock, the capture lock and the
// capture-card and card-sync locks; never the reverse.
//
// Times named *_at are monotonic seconds (mono_ns / 1e9) as doubles, 0 meaning never; times named
// *_ns are monotonic nanoseconds.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvrx {

inline constexpr float k_no_level_db = -120.0f;
inline constexpr std::size_t k_app_tracks = 6;
inline constexpr std::size_t k_feed_health_entries = 30;

// One paired gaming PC, as the pairing store keeps it. The key is wiped when the record goes.
struct PairingRecord {
  std::string name;                  // cleaned PC name
  std::string kid;                   // key id: 16 lower-case hex characters
  std::array<std::uint8_t, 32> key{};  // pairing key
  std::string extra;                 // spare text

  PairingRecord() = default;
  PairingRecord(const PairingRecord&) = default;
  PairingRecord& operator=(const PairingRecord&) = default;
  ~PairingRecord();
};

// Pairing attempt counters of one peer address.
struct PairingAttempts {
  std::int32_t started = 0;         // exchanges started
  std::int32_t early_failures = 0;  // failures before a digit was revealed
  std::int32_t wrong_codes = 0;
};

// A connection's claim to speak for a gaming PC: its key id and the pairing generation it logged in
// under.
struct SenderRef {
  std::string kid;
  std::uint64_t generation = 0;
};

struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mutex;

  // --- pairing window ---
  bool pairing_open = false;
  std::string pairing_code;          // six digits while open
  std::uint32_t pairing_wrong = 0;   // failed attempts after a revealed digit since the window opened
  std::int32_t pairing_stage = 0;    // stage of the running pairing exchange
  double pairing_until = 0;          // when the window closes

  // --- active gaming PC ---
  bool paired = false;               // an active gaming PC is chosen; the media loop waits otherwise
  std::array<std::uint8_t, 32> active_pairing_key{};  // copy of its pairing key (SRT passphrase source)
  std::string active_name;

  // --- feed (media loop and status monitor) ---
  std::int32_t feed_state = 0;       // 0 waiting, 1 receiving, 2 lost
  double feed_data_at = 0;           // last packet of the feed
  double feed_state_since = 0;       // feed start, or when the loss was declared
  double picture_at = 0;             // feed start + 0.6 s, then each picture's due time
  std::int64_t picture_stamp_ns = 0; // display time of the last picture
  std::int32_t arrival_state = 0;    // 0 nothing yet, 1 arriving, 2 loss announced
  double fps = 0;
  double kbps = 0;
  float game_db = k_no_level_db;
  std::int32_t width = 0, height = 0;
  double first_picture_at = 0;       // picture time of the media loop, reset at feed start
  std::array<std::uint64_t, 4> feed_figures{};  // media loop bookkeeping, cleared at feed start
  std::int64_t last_publish_ns = 0;  // when the last picture went into the feed block
  std::int64_t pictures_published = 0;
  std::int64_t last_stats_ns = 0;    // last one-second statistics
  double capture_value = 0;          // reset at feed start
  std::int64_t game_sound_ns = 0;    // when game sound last arrived
  bool game_sound_heard = false;     // game sound carried signal in the last second

  // --- sound tracks of the feed ---
  std::array<std::string, k_app_tracks> app_track_names;
  bool has_game_track = false, has_mic_track = false;
  bool feed_clock_locked = false;    // the stream clock is locked
  std::uint32_t app_track_count = 0;
  std::uint64_t feed_pc_generation = 0;  // pairing_generation when the current feed started
  std::array<float, k_app_tracks> app_track_db{k_no_level_db, k_no_level_db, k_no_level_db,
                                               k_no_level_db, k_no_level_db, k_no_level_db};
  std::array<bool, k_app_tracks> app_track_present{};
  float mic_db = k_no_level_db;
  bool mic_present = false;
  // The feed's stream layout from the sender's banner at feed start: nine 16-byte entries.
  std::array<std::array<char, 16>, 9> card_layout{};

  // --- gaming PC's status poll ---
  bool card_mode = false;            // the poll carried "card":1
  std::int32_t selfstim = -1;        // camera-check level: -1 not given (older gaming PC), else 0 or 1
  double selfstim_at = 0;            // when that poll arrived

  // --- link status, and the check value set for one gaming PC ---
  std::int32_t link_status_code = 0;
  std::string link_status_kid;
  std::int32_t link_status_conn = 0;
  std::uint64_t link_status_gen = 0;

  // --- feed, continued ---
  bool sound_only = false;           // sound but no picture
  double sound_event_at = 0;         // last game sound (sound-only feeds)
  double feed_started_at = 0;
  bool sound_expected = false;
  bool clock_not_ready = false;      // set at feed start and at each re-anchor
  bool game_track_failed = false;    // the game sound track could not be opened
  double first_game_sound_at = 0;
  double last_reanchor_at = 0;
  std::int32_t feed_generation = 0;  // number of the current feed: never 0 once a feed started
  std::string feed_note;             // text of the media loop
  std::string video_codec = "?";     // decoder of the current feed
  std::int64_t lost_pictures = 0;    // gaps longer than 1.5 frame intervals, total
  double late_ms = 0;                // moving average, see add_late_sample
  double nominal_fps = 0;            // 0 for a sound-only feed
  std::deque<float> feed_health;     // once a second min(fps / expected, 1), -1 while lost; last 30
  std::uint64_t feed_health_count = 0;
  double last_gap_at = 0;

  // --- self-stimulus test window ---
  double test_until = 0;
  std::vector<double> flash_times;   // stream seconds
  std::vector<double> beep_times;
  float test_db = k_no_level_db;     // loudest game sound in the window
  std::int64_t test_frames = 0;

  // --- tagged test cues ---
  std::uint32_t cue_number = 0;      // cue asked for, 0 none
  std::uint64_t cue_gen = 0;         // pairing generation of that cue
  std::int64_t cue_until_ns = 0;     // 5 s after it was issued
  std::int32_t cue_result = 0;       // 1 OBS not ready, 2 pairing changed, 3 timed out
  std::uint32_t cue_counter = 0;     // last cue number issued; never 0
  bool cue_sender = false;           // the gaming PC tags its polls ("cue_tag":1)
  std::uint64_t cue_sender_gen = 0;
  double cue_poll_at = 0;
  bool test_report_pending = false;  // a passed test is reported once to telemetry
  std::uint64_t test_report_id = 0;
  bool panel_golive_guard = false;   // set by the panel's request endpoint
  std::uint64_t panel_golive_count = 0;

  // --- requests and pairing generation ---
  std::uint32_t request_counter = 0; // last request number of the request channel
  std::uint64_t pairing_generation = 0;  // raised on every change of the active gaming PC
  double pc_switch_at = 0;
  double cue_time = 0;

  // --- stream clock figures (once a second) ---
  double drift_ppm = 0, servo_ms = 0, headroom_ms = 0, target_ms = 0;
  std::int32_t clock_locked = 0;
  std::int32_t clock_reanchors = 0;       // the stream clock's re-anchor count of this feed
  std::int32_t late_moves = 0;
  std::int32_t sound_gaps = 0, holds = 0;
  std::int32_t clock_epoch = 0;

  // --- lists ---
  std::vector<double> av_check_flash_at;  // with the A/V check option only
  std::vector<double> av_check_beep_at;
  std::vector<std::string> app_names;     // app tracks of the last feed
  std::vector<PairingRecord> paired_pcs;  // the first is the active gaming PC

  // --- pairing attempts ---
  std::int32_t pairing_conn = 0;          // connection whose exchange holds the window, 0 none
  std::int32_t connection_counter = 0;    // last number given to a control connection
  std::int32_t window_attempts = 0;
  std::uint64_t code_generation = 0;
  std::map<std::uint32_t, PairingAttempts> attempts_by_address;  // IPv4 host order
  std::int32_t pairing_starts = 0;
  std::int32_t failed_attempts = 0;

  // --- gaming PC's poll, continued ---
  std::int64_t cast_id = 0;
  bool cast_changed = false;
  std::string sending_instance;           // at most 32 characters
  double sending_instance_at = 0;
  std::string feed_instance;
  std::string stopped_instance;
  std::string poll_extras;                // at most 320 bytes

  // --- live drop check (status monitor) ---
  std::string drop_check;                 // members copied verbatim into the status reply
  std::uint64_t late_backlog_drops = 0;
  std::uint64_t packets_without_decoder = 0;
  std::uint64_t decoder_errors = 0;       // packets a decoder refused
  std::int64_t video_packets = 0;
  std::int64_t pictures_written = 0;
  std::int64_t last_write_ns = 0;
  double longest_gap_ms = 0;
  double ko_at = 0;                       // last poll with "ko":1
  double last_feed_end_at = 0;
  std::int64_t restart_mute_until_ns = 0;

  // --- setup-test marks ---
  std::vector<std::string> rx_ok_ids;
  std::uint64_t rx_ok_revision = 0;

  // --- process ---
  std::uint16_t media_port = 9010;        // "--port"

  // Under the mutex: feed_generation while receiving, else 0.
  std::int32_t active_feed_generation();
  // With the mutex held: the connection still speaks for the active gaming PC.
  bool is_active_sender(const SenderRef& sender) const;
  // With the mutex held: the generation a new feed takes (all bits set are followed by 1).
  std::int32_t next_feed_generation() const;
  // With the mutex held: one late_ms sample (the first is taken as it is, then 0.98 old + 0.02 new).
  void add_late_sample(double ms);
  // With the mutex held: one feed-health entry, keeping the last 30.
  void push_feed_health(float value);
};

// The one instance; never destroyed.
State& state();

}  // namespace kvrx
