#pragma once
// The decisions of the plug-in's own SRT source that need no network, no OBS and no FFmpeg: where
// the listener binds, how a failing listener retries, how tracks are named, how the picture output
// offset follows OBS's measured render delay, the 10 s statistics line with its warnings and game
// delay breakdown, and what the beacon sends where. The threads in srt_source.cpp apply them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.h"

namespace kvsources {

inline constexpr std::uint32_t kLoopback = 0x7F000001u;  // 127.0.0.1, host order
inline constexpr std::size_t kListenFileMax = 31;        // bytes of listen-address.txt looked at
inline constexpr char kListenFileName[] = "listen-address.txt";
inline constexpr char kDefaultReceiverName[] = "DoreZO";

// The IPv4 address (host order) the listener binds to, from the bytes of listen-address.txt:
// loopback unless the file names a private or 100.64.0.0/10 address.
std::uint32_t listen_address_from_file(std::string_view bytes);
// The same with the facts read: whether the receiver program runs (its running lock is held), and
// the file in `data_dir`.
std::uint32_t read_listen_address(bool receiver_running, const std::string& data_dir);
std::string ipv4_text(std::uint32_t address);

// The listener thread's retry schedule after failed opens.
class ListenerRetry {
 public:
  struct Step {
    int attempt = 0;
    int delay_ms = 0;
    bool log = false;  // attempts 1..5 and every 30th
  };
  Step failed();
  // A run that ended normally: the failed attempts before it (0 when none), the schedule reset.
  int succeeded();

 private:
  int attempts_ = 0;
  int delay_ms_ = 200;
};
inline constexpr int kRetryFirstMs = 200;
inline constexpr int kRetryMaxMs = 5000;

// Sound track names: the stream title (a "korvanel_audio_" title counts as empty), else the name
// the gaming PC sent over the control link, else "PC audio" (1), "Mic" (2) or nothing (3..6).
std::string track_name(int track, std::string_view title, std::string_view sent);
// The properties list entry of a track: "Track %d - %s", or "Track %d" for an empty name.
std::string track_caption(int track, std::string_view name);
// 32-bit FNV-1a of the count and each name with its terminating zero.
std::uint32_t track_list_hash(int count, const std::vector<std::string>& names);

// The automatic track source check (every 60th tick of a connected main source): true when the
// list is to be applied now.
class TrackCheck {
 public:
  bool check(int count, const std::vector<std::string>& names);
  void reset() { last_hash_ = 0; }  // a new setup: the next check applies again

 private:
  std::uint32_t last_hash_ = 0;
  int empty_retries_ = 0;
};
inline constexpr int kTrackNameRetries = 5;

// One OBS render delay sample (OBS's frame time minus the last output picture's local time), kept
// when it lies strictly inside +-200 ms.
inline bool render_delay_kept(std::int64_t d_ns) { return d_ns > -200'000'000 && d_ns < 200'000'000; }
inline constexpr int kOffsetMinSamples = 50;
inline constexpr double kOffsetDeadbandNs = 2'000'000;
inline constexpr double kOffsetGain = 0.6;

// The offset correction pass over the samples since the last one. With fewer than 50 samples
// nothing changes and false is returned (the samples keep adding up).
struct OffsetPass {
  double mean_ns = 0;
  double offset_ns = 0;
};
bool offset_correction(double sum_ns, std::int64_t count, double offset_ns, std::int64_t frame_interval_ns,
                       OffsetPass* out);

// The waiting count of the statistics thread while no sender is connected: true at every 60 s.
class WaitingCount {
 public:
  bool pass_waiting();  // one 10 s pass without a sender
  void connected() { seconds_ = 0; }
  int seconds() const { return seconds_; }

 private:
  int seconds_ = 0;
};

// The game delay breakdown of one statistics pass, all ms.
struct GameDelay {
  bool valid = false;
  double game = 0, encode_send = 0, network = 0, srt = 0, sync = 0, decode = 0, added = 0;
};
GameDelay game_delay(double mean_game_ms, double mean_decode_ms, double clock_rtt_ms, double srt_latency_ms,
                     double mean_video_headroom_ms, std::int64_t sender_fps);
std::string game_delay_line(const GameDelay& g, double clock_rtt_ms);

// What one statistics line shows.
struct StatsLine {
  long video = 0, audio = 0, startup_drops = 0;
  double drift_ppm = 0;
  bool locked = false;
  double buffer_ms = 0, target_ms = 0, skew_ms = 0, hold_err_ms = 0;
  long epoch = 0;
  double headroom_video_ms = 0, headroom_audio_ms = 0;
  double render_delay_ms = 0, offset_ms = 0;
  long clock_moves = 0, vqueue = 0, vqueue_dropped = 0;
  int tracks = 0;
  long gaps[6] = {}, resets[6] = {};
  double residual_ms[6] = {};
  double last_packet_ms = -1;  // -1: no packet yet
  double cpu_percent = 0;
};
std::string tracks_text(const StatsLine& s);
std::string stats_line(const StatsLine& s);
// The warnings after the line (none, or one line each).
std::vector<std::string> stats_warnings(const StatsLine& s);

// The beacon: its text and the broadcast addresses of the adapters marked private.
inline constexpr std::uint16_t kBeaconPort = 47800;
inline constexpr int kBeaconMaxAddresses = 16;
inline constexpr char kBeaconVersion[] = "0.6.10";
std::string beacon_text(int port);
std::uint32_t broadcast_of(std::uint32_t address, std::uint32_t prefix_len);
std::vector<std::uint32_t> beacon_addresses(const std::vector<kvos::AdapterAddress>& adapters,
                                            const kvos::NetworkProfileSource& profiles);
// Whether the beacon goes out this pass.
inline bool beacon_due(bool connected, bool control_path_paired) { return !connected || !control_path_paired; }

// The waiting slates.
enum class Slate { none, waiting, reconnecting };
Slate slate_due(bool connected, bool connected_once, std::int64_t since_disconnect_ns);
inline constexpr int kSlateWidth = 1280, kSlateHeight = 720;

// The control file in the user's runtime folder.
inline constexpr char kControlFileName[] = "control-rx.txt";
inline bool control_file_wants_report(std::string_view text) { return text.find("report") != std::string_view::npos; }

}  // namespace kvsources
