#pragma once
// The control path's commands that read or change OBS for the gaming PC's panel: its state, the
// scene, profile and scene collection, the stream (behind a go-live ticket the panel fetched when
// the user confirmed there), the virtual camera, the health line and the program preview.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/core/ctl_session.h"
#include "plugin/core/frontend.h"

namespace kvplugin {

inline constexpr std::uint64_t kGoLiveTicketNs = 30'000'000'000ull;
inline constexpr std::size_t kGoLiveTicketChars = 32;
inline constexpr std::size_t kPreviewBmpBytes = 172854;
inline constexpr char kVcamFailedLine[] = "{\"t\":\"error\",\"why\":\"OBS couldn't start the virtual camera.\"}";
inline constexpr char kClosingLine[] = "{\"t\":\"error\",\"why\":\"OBS is closing.\"}";
inline constexpr char kConfirmLine[] = "{\"t\":\"error\",\"why\":\"confirm\"}";

// One go-live ticket at a time: a new one replaces the old; every try burns it, passed or not.
class GoLiveTicket {
 public:
  // 32 lower-case hex digits from the system's generator, valid for 30 s from `now_ns`; empty
  // when the generator failed (nothing is stored then).
  std::string issue(std::uint64_t now_ns);
  // Whether `ticket` is the stored one and still fresh (compared in constant time).
  bool redeem(std::string_view ticket, std::uint64_t now_ns);

 private:
  std::mutex mutex_;
  std::string ticket_;
  std::uint64_t expiry_ns_ = 0;
};
GoLiveTicket& golive_ticket();

// What the health line reports about one SRT source receiver (kept by the SRT source).
struct HealthTrack {
  std::string name;
  bool in_obs = false;
  long gaps = 0, resets = 0;
};
struct HealthStats {
  bool connected = false, locked = false;
  double ppm = 0, hold_err_ms = 0, buffer_ms = 0, buffer_target_ms = 0, stream_skew_ms = 0, av_audio_lead_ms = 0,
         av_correction_ms = 0, last_pkt_ms = -1;
  long av_windows = 0, epoch = 0, late_moves = 0, vqueue = 0, vdropped = 0, sessions = 0;
  bool delay_known = false;
  double total_ms = 0, adds_ms = 0, encode_ms = 0, net_ms = 0, srt_ms = 0, sync_ms = 0, decode_ms = 0;
  std::vector<HealthTrack> tracks;  // at most 6 are written
};
// The "health" reply before the session's ",\"srt_enc\":true"; null `stats`: no SRT source.
// `update_json` is the update offer's ",\"update\":{...}" member.
std::string health_json(const HealthStats* stats, std::string_view update_json);

// The "obs.state" reply; `out_summary` is the platforms' ",\"out\":{...}" member, empty for the
// fixed unknown one.
std::string obs_state_json(Frontend& frontend, std::string_view out_summary);
inline constexpr char kOutUnknown[] = ",\"out\":{\"dests\":[],\"live\":true,\"public\":true,\"known\":false}";

// A 320x180 BGRA picture as a 24-bit bottom-up BMP of 172,854 bytes; empty when `bgra` is not one.
std::string preview_bmp(const std::vector<std::uint8_t>& bgra);

// How many handlers wait for OBS's UI thread to start or stop an output right now.
int output_tasks_waiting();

// Answers one of the kinds above; false when `kind` is not one of them.
bool ctl_obs_command(CtlConn& conn, std::string_view kind, std::string_view line, CtlReply* reply);

}  // namespace kvplugin
