/*
 * Holds the rules and texts around an SRT connection: where its listener opens, when it retries,
 * how tracks are named, how far the sound offset moves, and which log lines and slates are due.
 * Times and measurements come in as arguments, so no function here reads a clock. State that lasts
 * between calls sits in the small retry, track and waiting objects, which the caller must keep.
 */
#include "plugin/sources/srt_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugin/core/fnv.h"
#include "receiver/core/files.h"
#include "receiver/link/network.h"

namespace kvsources {

std::uint32_t listen_address_from_file(std::string_view bytes) {
  bytes = bytes.substr(0, kListenFileMax);
  const std::size_t cut = bytes.find_first_of("\r\n ");
  if (cut != std::string_view::npos) bytes = bytes.substr(0, cut);
  const std::uint32_t a = kvnet::parse_ipv4_strict(bytes);
  // Only private and tailnet addresses are taken; any other result, 0 included, falls back to
  // loopback.
  if (a != 0 && (kvnet::is_private_addr(a) || kvnet::is_tailnet_addr(a))) return a;
  return kLoopback;
}

std::uint32_t read_listen_address(bool receiver_running, const std::string& data_dir) {
  if (!receiver_running || data_dir.empty()) return kLoopback;
  // Never through a link: the file names where a network listener opens.
  kvos::File f = kvcore::open_read_nofollow(data_dir + "/" + kListenFileName);
  if (!f.valid()) return kLoopback;
  char buf[kListenFileMax];
  const std::int64_t n = f.read_full(buf, sizeof buf);
  // An empty file and a failed read both end here, before the length is cast to an unsigned size.
  if (n <= 0) return kLoopback;
  return listen_address_from_file(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string ipv4_text(std::uint32_t a) {
  // Fits the longest address, 15 characters, and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return text;
}

ListenerRetry::Step ListenerRetry::failed() {
  Step s;
  s.attempt = ++attempts_;
  // The step takes the delay before it doubles, so the first failure waits kRetryFirstMs. Failures
  // 1 to 5 are logged, then 30, 60 and so on.
  s.delay_ms = delay_ms_;
  s.log = attempts_ <= 5 || attempts_ % 30 == 0;
  delay_ms_ = std::min(delay_ms_ * 2, kRetryMaxMs);
  return s;
}

int ListenerRetry::succeeded() {
  const int before = attempts_;
  attempts_ = 0;
  delay_ms_ = kRetryFirstMs;
  return before;
}

std::string track_name(int track, std::string_view title, std::string_view sent) {
  // A title with this prefix counts as absent, so the sent name and then the defaults get their
  // turn.
  if (title.rfind("korvanel_audio_", 0) == 0) title = {};
  if (!title.empty()) return std::string(title.substr(0, 63));
  if (!sent.empty()) return std::string(sent.substr(0, 63));
  if (track == 1) return "PC audio";
  if (track == 2) return "Mic";
  return {};
}

std::string track_caption(int track, std::string_view name) {
  std::string out = "Track " + std::to_string(track);
  if (!name.empty()) out.append(" - ").append(name);
  return out;
}

std::uint32_t track_list_hash(int count, const std::vector<std::string>& names) {
  std::uint32_t h = kvplugin::fnv_step(kvplugin::kFnvBasis, static_cast<std::uint32_t>(count));
  // The zero step after each name marks its end, so "ab", "c" and "a", "bc" feed the hash
  // differently.
  for (int i = 0; i < count && i < static_cast<int>(names.size()); ++i)
    h = kvplugin::fnv_step(kvplugin::fnv1a(h, names[static_cast<std::size_t>(i)]), 0);
  return h;
}

bool TrackCheck::check(int count, const std::vector<std::string>& names) {
  count = std::min(count, 6);
  if (count <= 0) return false;
  const std::uint32_t h = track_list_hash(count, names);
  if (h == last_hash_) return false;
  bool empty = false;
  for (int i = 0; i < count && i < static_cast<int>(names.size()); ++i)
    if (names[static_cast<std::size_t>(i)].empty()) empty = true;
  // An empty name may still arrive over the control link: a few checks wait for it.
  if (empty && empty_retries_ < kTrackNameRetries) {
    // last_hash_ stays unchanged while waiting, so the next check of the same list comes back here
    // until the retries run out or the name arrives.
    ++empty_retries_;
    return false;
  }
  last_hash_ = h;
  empty_retries_ = 0;
  return true;
}

bool offset_correction(double sum_ns, std::int64_t count, double offset_ns, std::int64_t frame_interval_ns,
                       OffsetPass* out) {
  // With too few samples the result is left untouched, and the caller must not read it.
  if (count < kOffsetMinSamples) return false;
  out->mean_ns = sum_ns / static_cast<double>(count);
  out->offset_ns = offset_ns;
  if (std::fabs(out->mean_ns) > kOffsetDeadbandNs) {
    const double limit = static_cast<double>(frame_interval_ns);
    // Moves by a share of the mean error and stays within one frame either way, about 16.7 ms at
    // 60 fps. The interval must not be negative, or the clamp bounds would cross.
    out->offset_ns = std::clamp(offset_ns + kOffsetGain * out->mean_ns, -limit, limit);
  }
  return true;
}

bool WaitingCount::pass_waiting() {
  // Counts 10 s per call, so every sixth call returns true.
  seconds_ += 10;
  return seconds_ % 60 == 0;
}

GameDelay game_delay(double g, double d, double clock_rtt_ms, double srt_latency_ms, double headroom_ms,
                     std::int64_t fps) {
  GameDelay out;
  out.valid = true;
  out.game = g;
  out.network = clock_rtt_ms / 2;
  // The one-way network time comes out of the SRT latency so that it is not counted twice. With g
  // 80, d 5, rtt 4, latency 40 and headroom 10, network is 2, SRT 38, and encode+send gets the
  // remaining 25.
  out.srt = std::max(0.0, srt_latency_ms - out.network);
  out.sync = std::max(0.0, headroom_ms);
  out.decode = std::max(0.0, d);
  out.encode_send = std::max(0.0, g - (out.network + out.srt + out.sync + out.decode));
  out.added = std::max(0.0, g - 1000.0 / static_cast<double>(fps > 0 ? fps : 60));
  return out;
}

std::string game_delay_line(const GameDelay& g, double clock_rtt_ms) {
  char line[256];
  std::snprintf(line, sizeof line,
                "game delay %.0f ms (Korvanel adds %.0f): encode+send %.0f, network %.1f, SRT %.0f, sync %.0f, "
                "decode %.0f | clock rtt %.2f ms",
                g.game, g.added, g.encode_send, g.network, g.srt, g.sync, g.decode, clock_rtt_ms);
  return line;
}

std::string tracks_text(const StatsLine& s) {
  std::string out;
  for (int t = 0; t < s.tracks && t < 6; ++t) {
    char item[80];
    std::snprintf(item, sizeof item, "%s%d:g%ld/r%ld/%+.2fms", t ? " " : "", t + 1, s.gaps[t], s.resets[t],
                  s.residual_ms[t]);
    // Stops before an item that would pass 199 characters, so no track is cut in half.
    if (out.size() + std::string_view(item).size() > 199) break;
    out += item;
  }
  return out;
}

std::string stats_line(const StatsLine& s) {
  char line[1024];
  std::snprintf(line, sizeof line,
                "10 s: %ld video, %ld audio frames, %ld start-up drops | drift %+.1f ppm %s, buffer %.0f ms (target "
                "%.0f + stream skew %.0f), hold err %+.2f ms, epoch %ld | headroom video %.0f / audio %.0f ms (A/V "
                "%+.1f ms) | output A/V: audio %+.1f ms (self-measured, correction %+.1f ms) | clock moves %ld, vqueue "
                "%ld (dropped %ld) | tracks %s | last packet %.0f ms ago | OBS CPU %.1f%%",
                s.video, s.audio, s.startup_drops, s.drift_ppm, s.locked ? "LOCKED" : "learning", s.buffer_ms,
                s.target_ms, s.skew_ms, s.hold_err_ms, s.epoch, s.headroom_video_ms, s.headroom_audio_ms,
                s.headroom_audio_ms - s.headroom_video_ms, s.render_delay_ms, s.offset_ms, s.clock_moves, s.vqueue,
                s.vqueue_dropped, tracks_text(s).c_str(), s.last_packet_ms, s.cpu_percent);
  return line;
}

std::vector<std::string> stats_warnings(const StatsLine& s) {
  std::vector<std::string> out;
  char line[200];
  if (s.last_packet_ms > 2000) {
    std::snprintf(line, sizeof line, "WARNING: connected but no data for %.1f s (sender stalled or network down)",
                  s.last_packet_ms / 1000);
    out.emplace_back(line);
  }
  // A negative packet age gives neither warning, and an age above 2000 ms gives only the one
  // above.
  if (s.video == 0 && s.audio > 0 && s.last_packet_ms >= 0 && s.last_packet_ms <= 2000)
    out.emplace_back(
        "WARNING: audio but NO video decoded in 10 s: the sender sent no SPS/PPS headers (Korvanel sender older than "
        "0.2.x?)");
  return out;
}

std::string beacon_text(int port) {
  char text[64];
  std::snprintf(text, sizeof text, "KORVANEL-RX %d v=1 ver=%s", port, kBeaconVersion);
  return text;
}

std::uint32_t broadcast_of(std::uint32_t address, std::uint32_t prefix_len) {
  const std::uint32_t mask = prefix_len == 0 ? 0u : prefix_len >= 32 ? ~0u : ~0u << (32 - prefix_len);
  return address | ~mask;
}

std::vector<std::uint32_t> beacon_addresses(const std::vector<kvos::AdapterAddress>& adapters,
                                            const kvos::NetworkProfileSource& profiles) {
  std::vector<std::uint32_t> out;
  for (const kvos::AdapterAddress& a : adapters) {
    if (static_cast<int>(out.size()) >= kBeaconMaxAddresses) break;
    if (!a.up || a.type == kvos::if_type::loopback || kvnet::is_loopback_addr(a.address)) continue;
    if (profiles.profile(a).category != 2) continue;  // only networks marked private hear the beacon
    const std::uint32_t b = broadcast_of(a.address, a.prefix_len);
    // Adapters on the same subnet share one entry, so the cap counts distinct broadcast addresses.
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

Slate slate_due(bool connected, bool connected_once, std::int64_t since_disconnect_ns) {
  if (connected) return Slate::none;
  if (!connected_once) return Slate::waiting;
  // A drop of up to 3 s shows no slate.
  return since_disconnect_ns > 3'000'000'000 ? Slate::reconnecting : Slate::none;
}

}  // namespace kvsources
