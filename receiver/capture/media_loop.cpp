#include "receiver/capture/media_loop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/process.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/capture/capture.h"
#include "receiver/capture/decoder_setup.h"
#include "receiver/capture/feed_markers.h"
#include "receiver/capture/media_feed.h"
#include "receiver/capture/picture_path.h"
#include "receiver/capture/sound_path.h"
#include "receiver/capture/tracks.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/rx_ok.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"

namespace kvcapture {

std::atomic<std::uint64_t> feed_generation{0};
std::atomic<bool> relisten_requested{false};
std::atomic<std::uint64_t> expected_lane_generation{0};

// --- cue rings ---

void CueRing::add(std::int64_t time, std::int64_t value, double now) {
  entries[writes % k_cue_ring] = {time, value, true};
  ++writes;
  if (value != 0) {
    last_value = value;
    last_seen = now;
  }
}

std::int64_t CueRing::find(std::int64_t time, bool recent, double now) const {
  const std::uint64_t n = writes < k_cue_ring ? writes : k_cue_ring;
  for (std::uint64_t i = 1; i <= n; ++i) {
    const Entry& e = entries[(writes - i) % k_cue_ring];
    if (e.valid && e.time == time) return e.value;
  }
  if (recent && last_value != 0 && now - last_seen < 1.0) return last_value;
  return 0;
}

// --- clock helpers shared by the picture and sound paths ---

std::int64_t stream_time_ns(std::int64_t t, AVRational tb) {
  if (tb.den == 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(t) * tb.num / tb.den * 1e9);
}

bool schedule_frame(Feed& f, std::int64_t& scheduled, std::int64_t now, bool count_drop) {
  std::int64_t moved = 0;
  if (clock_late(f.clock, scheduled, now, moved)) {
    if (count_drop) {
      std::lock_guard<std::mutex> lock(f.state->mutex);
      ++f.state->late_backlog_drops;
    }
    if (f.clock.hold_runs != f.hold_runs_printed) {
      f.hold_runs_printed = f.clock.hold_runs;
      kvlog::out("late data after a stall: the backlog is dropped, the delay stays normal (%ld run(s), %ld dropped so far)\n",
                 static_cast<long>(f.clock.hold_runs), static_cast<long>(f.clock.held_drops));
    }
    return false;
  }
  if (moved != 0) {
    {
      std::lock_guard<std::mutex> lock(f.state->mutex);
      ++f.state->late_moves;
    }
    kvlog::out("late data: whole clock moved +%lld ms (picture and sound together)\n",
               static_cast<long long>(moved / 1'000'000));
  }
  const double given = clock_trim(f.clock, scheduled - now, now);
  if (given > 0) {
    kvlog::out("latency trim: gave back %.0f ms of headroom\n", given / 1e6);
    f.retimed_pending = true;
  }
  return true;
}

void timeline_restart(Feed& f) {
  ++*f.round_counter;
  if (f.config->main) kvbridge::rx_write_feed_delay(f.config->main, *f.round_counter, 0, 0);
  sound_slots_remake(f);
  {
    std::lock_guard<std::mutex> lock(f.state->mutex);
    f.state->last_reanchor_at = static_cast<double>(kvcore::mono_ns()) / 1e9;
    f.state->clock_not_ready = true;
  }
  if (f.config->aux) kvbridge::rx_aux_timeline_restart(f.config->aux);
  if (f.config->hooks.camera_reset) f.config->hooks.camera_reset();
  kvlog::out("Gaming PC timeline restarted: clock re-anchored\n");
}

namespace {

// libsrt hands a packet over only once the SRT latency has passed since it was sent, so arrivals
// already carry that latency: each anchor starts with the configured latency as headroom, and what
// the arrivals then show is not needed is given back down to this, the margin the lowest latency
// setting always has.
constexpr std::int64_t k_latency_floor_ns = 20'000'000;

// Said once the warm-up has seen every kind of arrival, and again once a trim's give-back has
// reached the delay: how much later than the earliest arrivals a picture is due, and how much of
// that the feed's own muxing needs (sound carried in units that lead their pictures); the rest is
// the clock's headroom.
void clock_timed_line(const Feed& f) {
  kvlog::out("Feed from %s timed: sound units lead their pictures by %.0f ms, pictures are due %.0f ms after "
             "they arrive\n",
             kvlog::text(f.pc_name).c_str(), f.clock.spread / 1e6, (f.clock.spread + f.clock.latency) / 1e6);
}

}  // namespace

void clock_arrival(Feed& f, int slot, std::int64_t stream_ns, std::int64_t now) {
  const bool was_warming = f.clock.valid && f.clock.warming;
  const bool anchored = clock_update(f.clock, slot, stream_ns, now);
  if (was_warming && !f.clock.warming) clock_timed_line(f);
  // The delay is that of the last fit, the latency figure already the trimmed one.
  if (f.retimed_pending && f.clock.locked && std::fabs(f.clock.spread + f.clock.latency - f.clock.delay) < 2e6) {
    f.retimed_pending = false;
    clock_timed_line(f);
  }
  if (!anchored) return;
  if (!f.sound_only && f.clock.warming) {
    // No picture is written during the warm-up, so the first one is due only after it: a due time
    // inside it would declare every feed lost at its start and at each re-anchor.
    const double due = static_cast<double>(f.clock.warm_until) / 1e9 + 0.6;
    std::lock_guard<std::mutex> lock(f.state->mutex);
    if (f.state->picture_at < due) f.state->picture_at = due;
  }
  if (f.clock.reanchors != f.reanchors_seen) {
    f.reanchors_seen = f.clock.reanchors;
    timeline_restart(f);
  }
}

void mark_delivered(Feed& f) {
  if (f.rx_ok_marked) return;
  f.rx_ok_marked = kvlink::mark_rx_ok(*f.state, f.kid, f.generation);
}

int sender_latency_hint(const std::string& banner) {
  static constexpr std::string_view sender = "Korvanel Sender", hint = "; srt-ms=", layout = "; card-layout=";
  std::string_view head(banner);
  if (const std::size_t at = head.find(layout); at != std::string_view::npos) head = head.substr(0, at);
  if (head.substr(0, sender.size()) != sender) return 0;
  head.remove_prefix(sender.size());
  if (head.substr(0, hint.size()) != hint) return 0;
  head.remove_prefix(hint.size());
  if (head.empty() || head.size() > 4) return 0;
  int v = 0;
  for (char c : head) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 80 && v <= 4000 ? v : 0;
}

std::string listener_url(const std::string& bind, int port, int latency_ms) {
  char url[512];
  std::snprintf(url, sizeof url,
                "srt://%s:%d?mode=listener&latency=%d&pbkeylen=16&enforced_encryption=1&timeout=1000000&peer_idle_timeout=3000000",
                bind.c_str(), port, latency_ms * 1000);
  std::string out(url);
  volatile char* p = url;
  for (std::size_t i = 0; i < sizeof url; ++i) p[i] = 0;
  return out;
}

namespace {

// A returning gaming PC (its feed was shown before on this pairing): viewers look at the Be Right
// Back screen until its pictures come, so its feed is probed and its clock warmed up in less time.
// A shorter warm-up only finds a less exact earliest arrival, which the late-data rule then mends.
constexpr std::int64_t k_return_warm_up_ns = 500'000'000;
constexpr const char* k_return_fps_probe = "4";

double now_s() { return static_cast<double>(kvcore::mono_ns()) / 1e9; }

struct InterruptState {
  double deadline = 0;
  std::atomic<bool>* stop = nullptr;
  const RemoteLaneHooks* lanes = nullptr;
};

// One line of the drop-check log: the UTC time, "live" and the event.
void live_log_line(const MediaLoopConfig& cfg, const char* text) {
  if (cfg.live_log_folder.empty()) return;
  char when[40];
  kvcore::iso_time_utc(kvcore::unix_millis(), when, sizeof when);
  kvcore::log_rotate(cfg.live_log_folder, "dropcheck-live", std::string(when) + " live " + text + "\n",
                     kvcore::k_live_log_limit);
}

int ffmpeg_interrupt(void* opaque) {
  const auto* s = static_cast<const InterruptState*>(opaque);
  if (s->stop->load() || relisten_requested.load()) return 1;
  if (s->deadline > 0 && now_s() >= s->deadline) return 1;
  // The lane's media key moved on: this round's passphrase is no longer the sender's.
  const std::uint64_t lane = expected_lane_generation.load();
  if (lane != 0 && s->lanes && s->lanes->current_generation && s->lanes->current_generation() != lane) return 1;
  return 0;
}

void release_lane_generation(const RemoteLaneHooks& lanes, std::uint64_t generation) {
  if (generation == 0) return;
  expected_lane_generation.exchange(0);
  if (lanes.release) lanes.release(generation);
}

struct OpenHookState {
  decltype(AVFormatContext::io_open) previous = nullptr;
  std::uint8_t opened = 0;
  std::uint64_t opened_ns = 0;  // when the sender's connection came (monotonic)
};

int srt_open_hook(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  auto* hook = static_cast<OpenHookState*>(s->opaque);
  const int r = hook->previous(s, pb, url, flags, options);
  if (r >= 0 && !hook->opened && url && std::strncmp(url, "srt://", 6) == 0) {
    hook->opened = 1;
    hook->opened_ns = kvcore::mono_ns();
    feed_generation.fetch_add(1);
  }
  return r;
}

bool stop_or_deadline(const MediaLoopConfig& c) {
  return c.stop->load() || (c.deadline > 0 && now_s() >= c.deadline);
}

void sleep_unless_stopped(const MediaLoopConfig& c, int ms) {
  for (int left = ms; left > 0 && !stop_or_deadline(c); left -= 50) kvos::sleep_ms(static_cast<std::uint32_t>(left < 50 ? left : 50));
}

// A metadata value of the feed: the container's for Matroska, else the first program's that
// `accept` takes.
template <class Accept>
std::string feed_meta_where(const AVFormatContext* in, const char* key, Accept accept) {
  FFDecode& ff = ffdecode();
  if (in->iformat && std::strcmp(in->iformat->name, "matroska,webm") == 0) {
    const AVDictionaryEntry* e = ff.av_dict_get(in->metadata, key, nullptr, 0);
    return e && e->value ? e->value : "";
  }
  for (unsigned i = 0; i < in->nb_programs; ++i) {
    const AVDictionaryEntry* e = ff.av_dict_get(in->programs[i]->metadata, key, nullptr, 0);
    if (e && e->value && accept(e->value)) return e->value;
  }
  return "";
}

// The first value found: for a program feed, the first program that has the key.
std::string feed_meta(const AVFormatContext* in, const char* key) {
  return feed_meta_where(in, key, [](const char*) { return true; });
}

std::vector<std::string> split_track_names(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty() || text == "-") return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = text.find('|', start);
    out.push_back(kvlink::clean_pc_name(std::string_view(text).substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

AVCodecContext* open_decoder(const AVStream* s, bool camera) {
  // No picture above 3840x2160 is ever shown, and decoding one costs gigabytes: such a stream is
  // refused from its header, before any of its pictures is decoded.
  if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !picture_stream_size_ok(s->codecpar->width, s->codecpar->height)) {
    kvlog::out("note: picture size %dx%d not handled (at most %dx%d): that picture stream is not decoded\n",
               s->codecpar->width, s->codecpar->height, k_max_picture_width, k_max_picture_height);
    return nullptr;
  }
  return open_decoder_with(s, camera ? camera_decoder_threads() : main_decoder_start_threads(usable_cpus()));
}

void assign_streams(Feed& f, bool has_marker) {
  FFDecode& ff = ffdecode();
  AVFormatContext* in = f.input;
  const unsigned count = in->nb_streams < k_max_streams ? in->nb_streams : k_max_streams;
  for (unsigned i = 0; i < count; ++i) {
    const AVStream* s = in->streams[i];
    const int idx = static_cast<int>(i);
    const int role = stream_role(*in, *s, ff.av_dict_get);
    const AVMediaType type = s->codecpar->codec_type;
    bool chosen = false, camera = false;
    if (role == role_camera) {
      if (f.config->aux && f.camera_index < 0 && s->codecpar->codec_id == AV_CODEC_ID_H264) {
        f.camera_index = idx;
        chosen = camera = true;
      }
    } else if (role == role_mic) {
      if (f.config->aux && f.mic_index < 0 && s->codecpar->codec_id == AV_CODEC_ID_AAC) {
        f.mic_index = idx;
        chosen = true;
      }
    } else if (has_marker && type == AVMEDIA_TYPE_AUDIO) {
      if (s->id == 0x101) {
        f.game_index = idx;
        chosen = true;
      } else if (s->id == 0x102 && f.app_indices.size() < k_max_app_tracks) {
        f.app_indices.push_back(idx);
        chosen = true;
      }
    } else if (type == AVMEDIA_TYPE_VIDEO) {
      if (f.main_index < 0) {
        f.main_index = idx;
        chosen = true;
      }
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      if (f.game_index < 0) {
        f.game_index = idx;
        chosen = true;
      } else if (f.app_indices.size() < k_max_app_tracks) {
        f.app_indices.push_back(idx);
        chosen = true;
      }
    }
    if (chosen && !f.decoders[idx]) f.decoders[idx] = open_decoder(s, camera);
  }
}

int sound_target(const Feed& f, int idx) {
  if (idx == f.game_index) return k_sound_game;
  if (idx == f.mic_index) return k_sound_mic;
  for (std::size_t t = 0; t < f.app_indices.size(); ++t) {
    if (f.app_indices[t] == idx) return static_cast<int>(t);
  }
  return -100;
}

int clock_slot_of_sound(int target) {
  if (target == k_sound_game) return 1;
  if (target == k_sound_mic) return 9;
  return target + 2;
}

void decode_packet(Feed& f, AVPacket* pkt, AVFrame* frame) {
  FFDecode& ff = ffdecode();
  const int idx = pkt->stream_index;
  if (idx == f.main_index && !f.main_threads_chosen) {
    // The first picture packet shows whether the stream's pictures come in several slices.
    f.main_threads_chosen = true;
    DecoderThreads chosen;
    f.decoders[idx] = retune_main_decoder(f.decoders[idx], f.input->streams[idx], *pkt, chosen);
    char text[64];
    kvlog::out("Picture decoding: %s\n", threading_text(chosen, text, sizeof text));
    if (!f.decoders[idx]) return;
  }
  AVCodecContext* dec = f.decoders[idx];
  if (ff.avcodec_send_packet(dec, pkt) < 0) {
    std::lock_guard<std::mutex> lock(f.state->mutex);
    ++f.state->decoder_errors;
    return;
  }
  const AVStream* s = f.input->streams[idx];
  while (ff.avcodec_receive_frame(dec, frame) >= 0) {
    if (idx == f.main_index) {
      main_picture(f, frame, s);
    } else if (idx == f.camera_index) {
      camera_picture(f, frame, s);
    } else {
      const int target = sound_target(f, idx);
      if (target != -100) sound_frame(f, target, frame, s);
    }
    ff.av_frame_unref(frame);
  }
}

// The feed's sender latency hint: the container's banner for Matroska, else the first program's
// banner that gives one.
int feed_latency_hint(const AVFormatContext* in) {
  return sender_latency_hint(
      feed_meta_where(in, "service_name", [](const char* banner) { return sender_latency_hint(banner) != 0; }));
}

ClockFigures clock_figures(const Feed& f) {
  ClockFigures c;
  c.drift = f.clock.drift;
  c.error_ms = f.clock.error / 1e6;
  c.delay_ms = f.clock.delay / 1e6;
  c.latency_ms = f.clock.latency / 1e6;
  c.locked = f.clock.locked;
  c.reanchors = static_cast<std::int32_t>(f.clock.reanchors);
  c.gaps = f.game.active ? f.game.r.gaps_filled : 0;
  c.holds = f.clock.hold_runs;
  return c;
}

// What the start of a feed learns of its streams before the first packet is read.
struct FeedStart {
  bool has_marker = false;     // the banner carries a capture-card layout
  CardLayout layout;           // the banner's layout (empty without the marker)
  unsigned stream_count = 0;   // streams at the start: a change ends a card feed
  std::int64_t now_ns = 0;
  double now = 0;
  const char* codec_name = "?";
  std::string sound_title = "?";
  std::string pc_name;
  bool muted = false;
};

// Chooses the feed's streams and opens their decoders.
void feed_choose_streams(Feed& f, FeedStart& start) {
  FFDecode& ff = ffdecode();
  AVFormatContext* in = f.input;
  const std::string banner = feed_meta(in, "service_name");
  const std::size_t marker_at = banner.find(k_card_layout_marker);
  start.has_marker = marker_at != std::string::npos;
  if (start.has_marker)
    start.layout = parse_card_layout(std::string_view(banner).substr(marker_at + k_card_layout_marker.size()));
  start.stream_count = in->nb_streams;

  assign_streams(f, start.has_marker);
  if (f.main_index >= 0) {
    const AVCodecID id = in->streams[f.main_index]->codecpar->codec_id;
    f.cue_scan = id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
    f.is_hevc = id == AV_CODEC_ID_HEVC;
    const AVRational rate = in->streams[f.main_index]->avg_frame_rate;
    if (in->iformat && std::strcmp(in->iformat->name, "mpegts") == 0 && rate.num > 0 && rate.den > 0)
      f.demux_hold_ns = static_cast<std::int64_t>(1e9 * rate.den / rate.num);
  }
  camera_gate_block(camera_gate());

  f.sound_only = audio_pick(f.main_index, f.game_index) == 2;
  start.now_ns = static_cast<std::int64_t>(kvcore::mono_ns());
  start.now = static_cast<double>(start.now_ns) / 1e9;
  start.codec_name = f.main_index >= 0 && f.decoders[f.main_index] ? f.decoders[f.main_index]->codec->name : "?";
  if (f.game_index >= 0) {
    const AVDictionaryEntry* e = ff.av_dict_get(in->streams[f.game_index]->metadata, "title", nullptr, 0);
    if (e && e->value) start.sound_title = e->value;
  }
}

// The receiver state of a new feed, and the restart mute when the gaming PC came back soon after
// a keep-off.
void feed_state_begin(Feed& f, FeedStart& start) {
  kvrx::State& st = *f.state;
  const double now = start.now;
  std::lock_guard<std::mutex> lock(st.mutex);
  start.pc_name = st.active_name;
  st.feed_state = 1;
  st.feed_data_at = now;
  st.feed_started_at = st.feed_state_since = now;
  st.picture_at = start_delay(now, f.sound_only);
  st.sound_only = f.sound_only;
  st.nominal_fps = 0;
  st.feed_figures = {};
  st.app_track_names = {};
  st.card_layout = {};
  st.has_game_track = f.game_index >= 0;
  st.app_track_count = static_cast<std::uint32_t>(f.app_indices.size());
  st.has_mic_track = f.mic_index >= 0;
  st.feed_clock_locked = false;
  st.clock_not_ready = true;
  st.game_track_failed = f.game_index >= 0 && !f.decoders[f.game_index];
  st.video_codec = start.codec_name;
  st.feed_generation = st.next_feed_generation();
  st.feed_pc_generation = f.generation;
  // The sending this feed belongs to, when the gaming PC named it lately; else it is learnt from
  // the next status poll.
  if (!st.sending_instance.empty() && st.sending_instance_at > 0 && now - st.sending_instance_at <= 4.0)
    st.feed_instance = st.sending_instance;
  else
    st.feed_instance.clear();
  if (st.ko_at > 0 && now - st.ko_at <= 120 && st.last_feed_end_at > 0 && now - st.last_feed_end_at <= 120) {
    start.muted = true;
    f.mute_end_ns = start.now_ns + 10'000'000'000LL;
  }
  st.restart_mute_until_ns = f.mute_end_ns;
}

void feed_announce(const Feed& f, const FeedStart& start) {
  const MediaLoopConfig& cfg = *f.config;
  if (f.game_index >= 0 && !f.decoders[f.game_index]) {
    kvlog::out("The game sound track from %s could not be opened: viewers won't hear the game\n",
               kvlog::text(start.pc_name).c_str());
  }
  if (cfg.main) kvbridge::rx_start_feed_number(cfg.main, !f.sound_only);
  if (f.sound_only) {
    kvlog::out("Feed from %s arriving: sound only (capture card brings the picture), sound \"%s\"\n",
               kvlog::text(start.pc_name).c_str(), kvlog::text(start.sound_title).c_str());
  } else {
    kvlog::out("Feed from %s arriving: %s video, sound \"%s\"\n", kvlog::text(start.pc_name).c_str(), start.codec_name,
               kvlog::text(start.sound_title).c_str());
  }
  if (start.muted) kvlog::out("Restart while keep-off is on: stream audio muted for %d s\n", 10);
  live_log_line(cfg, start.muted ? "feed arriving (restart mute 10 s)" : "feed arriving");
}

// The app tracks' names (kept only when every app track has one), and the capture session.
void feed_tracks_begin(Feed& f, const FeedStart& start) {
  kvrx::State& st = *f.state;
  const MediaLoopConfig& cfg = *f.config;
  AVFormatContext* in = f.input;
  Capture* const capture = f.capture;
  const std::vector<std::string> names = split_track_names(feed_meta(in, "service_provider"));
  const std::size_t n = f.app_indices.size();
  std::uint32_t track_count = 0;
  bool sound_only_capture = false;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    const bool app_decoded = n == 1 && f.decoders[f.app_indices[0]] != nullptr;
    if (start.has_marker && card_layout_publishable(start.layout, names, n, app_decoded))
      st.card_layout = card_layout_record(start.layout);
    if (capture && !relisten_requested.load()) {
      if (!f.sound_only) {
        capture->set_session(source_tracks(*cfg.mux, *in, f.main_index, names));
      } else {
        capture->sound_only();
        sound_only_capture = true;
      }
    }
    if (names.size() == n) {
      st.app_names = names;
      for (std::size_t t = 0; t < n; ++t) st.app_track_names[t] = names[t];
      track_count = static_cast<std::uint32_t>(n);
    } else {
      st.app_names.clear();
    }
  }
  if (cfg.main) {
    if (track_count) {
      kvbridge::rx_write_tracks(cfg.main, names);
    } else {
      kvbridge::rx_clear_tracks(cfg.main);
    }
  }
  if (n > 0 && track_count == 0) {
    kvlog::out("Per-app sound: %d track(s) but %zu name(s) in the stream: app sound stays OFF for this session\n",
               static_cast<int>(n), names.size());
  }
  if (sound_only_capture) kvlog::out("Sound-only feed: replay and recording are off (record your capture card in OBS)\n");
  if (n > 0 && track_count != 0) kvlog::out("Per-app sound: %d app track(s) besides the game\n", static_cast<int>(n));
}

// One packet's bookkeeping before it is decoded: recording, the state's data age, the clock's
// arrival line and the sync cues. False when the packet is not to be decoded.
bool feed_packet_arrived(Feed& f, AVPacket* pkt, const FeedStart& start, bool& first_sound) {
  kvrx::State& st = *f.state;
  AVFormatContext* in = f.input;
  const int idx = pkt->stream_index;
  const std::int64_t pnow = static_cast<std::int64_t>(kvcore::mono_ns());
  const double pnow_s = static_cast<double>(pnow) / 1e9;
  const std::int64_t ptime = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  const bool decodable = idx >= 0 && idx < k_max_streams && f.decoders[idx];

  bool camera_pass = false;
  AccessUnitScan scan;
  if (idx == f.camera_index && decodable) {
    scan = scan_h264_access_unit(pkt->data, static_cast<std::size_t>(pkt->size));
    camera_pass = camera_gate_packet(camera_gate(), scan, pnow);
  }
  if (f.capture) {
    if (in->nb_streams == start.stream_count) {
      f.capture->push(*pkt, camera_pass);
    } else {
      // Streams came or went: this feed's recording and replay stop, the feed goes on.
      f.capture->end_feed();
    }
  }
  if (pkt->size > 0) f.stats.second.bytes += pkt->size;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.feed_data_at = pnow_s;
    if (idx == f.main_index) {
      ++st.video_packets;
      if (!decodable) ++st.packets_without_decoder;
      if (st.feed_state == 2 && !f.sound_only) {
        st.feed_state = 1;
        st.picture_at = pnow_s + 0.6;
      }
    }
    st.clock_not_ready = !f.clock.valid || f.clock.warming;
    st.feed_clock_locked = f.clock.locked;
  }
  const int target = sound_target(f, idx);
  if (target != -100 && decodable && ptime != AV_NOPTS_VALUE) {
    if (target == k_sound_game && first_sound) {
      first_sound = false;
      std::lock_guard<std::mutex> lock(st.mutex);
      st.first_game_sound_at = pnow_s;
    }
    const int slot = clock_slot_of_sound(target);
    const std::int64_t t_ns = stream_time_ns(ptime, in->streams[idx]->time_base);
    clock_arrival(f, slot, sound_unit_start_ns(f.sound_units[slot], pkt->pos, t_ns), pnow);
  }
  if (idx == f.camera_index && decodable) {
    if (!camera_pass) return false;
    f.camera_cues.add(ptime, scan.generation, pnow_s);
  } else if (idx == f.main_index) {
    if (ptime != AV_NOPTS_VALUE) f.picture_arrivals.add(ptime, pnow, pnow_s);
    if (f.cue_scan)
      f.picture_cues.add(ptime, find_sync_cue(pkt->data, static_cast<std::size_t>(pkt->size), f.is_hevc), pnow_s);
  } else if (idx == f.game_index) {
    f.sound_cues.add(ptime, sound_cue_of_packet(pkt->data, static_cast<std::size_t>(pkt->size)), pnow_s);
  }
  return decodable;
}

// Reads and decodes packets until the feed ends, the receiver stops or a new pairing needs a
// new listener.
void feed_read_loop(Feed& f, const FeedStart& start) {
  FFDecode& ff = ffdecode();
  kvrx::State& st = *f.state;
  const MediaLoopConfig& cfg = *f.config;
  AVFormatContext* in = f.input;
  StatsInputs stats_in;
  stats_in.main = cfg.main;
  stats_in.latency_ms = cfg.latency_ms;
  stats_in.av_check = cfg.av_check;
  stats_in.private_bytes = kvos::process_private_bytes;
  stats_in.latency_hint_ms = feed_latency_hint(in);
  stats_in.missing_share = cfg.hooks.loss_sample;

  AVPacket* pkt = ff.av_packet_alloc();
  AVFrame* frame = ff.av_frame_alloc();
  bool first_sound = true;
  while (pkt && frame) {
    if (stop_or_deadline(cfg)) break;
    if (relisten_requested.load()) {
      kvlog::out("New Gaming PC paired: restarting the receiver with the new key\n");
      break;
    }
    if (ff.av_read_frame(in, pkt) < 0) break;
    // Once the link has ended (its read failed or timed out), the demuxer still hands over the
    // pieces it held back: sent before the link stalled, they would bring a lost feed "back" for a
    // moment and show old pictures after the Be Right Back screen. The feed ends here instead.
    if (in->pb && (in->pb->eof_reached || in->pb->error)) {
      ff.av_packet_unref(pkt);
      break;
    }
    if (relisten_requested.load() || (start.has_marker && in->nb_streams != start.stream_count)) {
      ff.av_packet_unref(pkt);
      if (relisten_requested.load()) kvlog::out("New Gaming PC paired: restarting the receiver with the new key\n");
      break;
    }
    if (feed_packet_arrived(f, pkt, start, first_sound)) decode_packet(f, pkt, frame);
    ff.av_packet_unref(pkt);
    const std::int64_t after_ns = static_cast<std::int64_t>(kvcore::mono_ns());
    stats_in.round = *f.round_counter;
    stats_in.clock = clock_figures(f);
    f.stats.after_packet(static_cast<double>(after_ns) / 1e9, after_ns, st, stats_in);
  }
  ff.av_frame_free(&frame);
  ff.av_packet_free(&pkt);
}

void feed_end(Feed& f) {
  FFDecode& ff = ffdecode();
  kvrx::State& st = *f.state;
  const MediaLoopConfig& cfg = *f.config;
  if (cfg.main) kvbridge::rx_write_feed_delay(cfg.main, *f.round_counter, 0, 0);
  if (cfg.aux) kvbridge::rx_aux_feed_end(cfg.aux);
  if (cfg.hooks.camera_reset) cfg.hooks.camera_reset();
  for (AVCodecContext*& d : f.decoders) {
    if (d) ff.avcodec_free_context(&d);
  }
  sound_slots_free(f);
  if (cfg.main) kvbridge::rx_clear_tracks(cfg.main);
  // The replay keeps this feed's samples, so a clip of what just ended can still be made.
  if (f.capture) f.capture->end_feed();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.last_feed_end_at = now_s();
    st.restart_mute_until_ns = 0;
    // The feed state stays: the status monitor declares the loss from the last packet's age, so a
    // sender that ends cleanly is shown as lost (Be Right Back) exactly as one whose link broke.
  }
  live_log_line(cfg, "feed ended (Sender stopped or link lost)");
  if (!stop_or_deadline(cfg)) kvlog::out("Sender stopped or link lost: listening again\n");
}

// Runs one opened feed until it ends.
void run_feed(kvrx::State& st, const MediaLoopConfig& cfg, AVFormatContext* in, std::int32_t& round_counter,
              const std::string& kid, std::uint64_t generation, bool returning) {
  Feed f;
  f.round_counter = &round_counter;
  f.state = &st;
  f.config = &cfg;
  f.input = in;
  f.kid = kid;
  f.generation = generation;
  f.capture = cfg.capture && cfg.mux ? cfg.capture : nullptr;
  f.debug_lines = std::getenv("KV_DBG") != nullptr;

  FeedStart start;
  feed_choose_streams(f, start);
  feed_state_begin(f, start);
  feed_announce(f, start);
  f.pc_name = start.pc_name;
  feed_tracks_begin(f, start);
  const bool aux_feed = (f.camera_index >= 0 && f.decoders[f.camera_index]) || (f.mic_index >= 0 && f.decoders[f.mic_index]);
  if (cfg.aux && aux_feed) kvbridge::rx_aux_feed_start(cfg.aux);

  clock_start(f.clock, static_cast<std::int64_t>(cfg.latency_ms) * 1'000'000, k_latency_floor_ns);
  if (returning) f.clock.next_warm_up = k_return_warm_up_ns;
  f.stats.feed_start(start.now);
  feed_read_loop(f, start);
  feed_end(f);
}

// Waits until a gaming PC is paired (keeping the feed block's heartbeat going); false on stop.
bool wait_for_active_pc(kvrx::State& st, const MediaLoopConfig& cfg) {
  while (!stop_or_deadline(cfg)) {
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      if (st.paired) return true;
    }
    if (cfg.main) kvbridge::rx_write_heartbeat(cfg.main, static_cast<std::int64_t>(kvcore::mono_ns()));
    sleep_unless_stopped(cfg, 200);
  }
  return false;
}

// The round's SRT passphrase, gaming PC and pairing generation. A Remote pairing's media key
// takes the lane it was issued for. `passphrase` stays empty when this round cannot listen.
struct RoundKeys {
  std::string passphrase, kid;
  std::uint64_t generation = 0;
  std::uint64_t lane = 0;
  int retry_ms = 0;  // when nothing can be listened for: the wait before the next round
  bool returning = false;  // this gaming PC's feed was shown before: the next one is its return
};

RoundKeys round_keys(kvrx::State& st, const MediaLoopConfig& cfg) {
  RoundKeys k;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    relisten_requested.store(false);
    if (st.paired) k.passphrase = kvlink::srt_passphrase_text(st.active_pairing_key.data());
    if (st.paired && !st.paired_pcs.empty()) k.kid = st.paired_pcs.front().kid;
    k.generation = st.pairing_generation;
    k.returning = st.arrival_state != 0;
  }
  if (k.passphrase.empty()) {
    k.retry_ms = 500;
    return k;
  }
  std::array<std::uint8_t, 32> key{};
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    key = st.active_pairing_key;
    if (st.pairing_generation != k.generation) {
      // Paired anew meanwhile: the next round reads the new key at once.
      kvcore::wipe_bytes(key.data(), key.size());
      kvcore::wipe_string(k.passphrase);
      return k;
    }
  }
  if (!k.kid.empty() && cfg.lanes.is_remote && cfg.lanes.is_remote(k.kid)) {
    kvcore::wipe_string(k.passphrase);
    const bool ok = cfg.lanes.media_key && cfg.lanes.media_key(k.kid, key.data(), k.passphrase, k.lane);
    if (!ok || k.passphrase.empty()) {
      kvcore::wipe_string(k.passphrase);
      k.retry_ms = 200;
    }
  } else if (cfg.lanes.reset_media_key) {
    cfg.lanes.reset_media_key();
  }
  kvcore::wipe_bytes(key.data(), key.size());
  return k;
}

// Opens the SRT listener and waits for a sender; the passphrase is wiped on the way. Null when no
// feed came (the reason is logged, and the wait before the next round is in `retry_ms`).
AVFormatContext* open_feed_input(const MediaLoopConfig& cfg, std::string& passphrase, InterruptState& interrupt,
                                 OpenHookState& hook, std::uint64_t lane, bool returning, int& retry_ms) {
  FFDecode& ff = ffdecode();
  std::string url = listener_url(cfg.bind, cfg.port, cfg.latency_ms);
  AVFormatContext* in = ff.avformat_alloc_context();
  if (!in) {
    kvcore::wipe_string(passphrase);
    kvcore::wipe_string(url);
    retry_ms = 1000;
    return nullptr;
  }
  hook.previous = in->io_open;
  in->opaque = &hook;
  in->io_open = srt_open_hook;
  in->interrupt_callback.callback = ffmpeg_interrupt;
  in->interrupt_callback.opaque = &interrupt;
  AVDictionary* options = nullptr;
  ff.av_dict_set(&options, "probesize", "1000000", 0);
  ff.av_dict_set(&options, "passphrase", passphrase.c_str(), 0);
  kvcore::wipe_string(passphrase);
  ff.av_dict_set(&options, "analyzeduration", "1000000", 0);
  // The probe otherwise reads 20 pictures to guess a frame rate the sender's stream states in its
  // headers: two thirds of a second of a 30 fps feed that viewers of a returning gaming PC spend
  // on the Be Right Back screen.
  if (returning) ff.av_dict_set(&options, "fpsprobesize", k_return_fps_probe, 0);
  // The feed is a stream of its own, never a list of other things to fetch: only the demuxers a
  // sender uses, and no protocol but the SRT connection itself (a playlist would otherwise make
  // this PC request the addresses it names, or read local files into the feed).
  ff.av_dict_set(&options, "format_whitelist", k_feed_formats, 0);
  ff.av_dict_set(&options, "protocol_whitelist", "srt", 0);
  const int r = ff.avformat_open_input(&in, url.c_str(), nullptr, &options);
  kvcore::wipe_string(url);
  // The dictionary's copy of the passphrase is wiped before it is freed.
  if (AVDictionaryEntry* e = ff.av_dict_get(options, "passphrase", nullptr, 0); e && e->value) {
    std::memset(e->value, 0, std::strlen(e->value));
  }
  ff.av_dict_free(&options);
  if (r < 0) {
    // avformat_open_input frees the context on failure.
    if (hook.opened && r == AVERROR(EINVAL)) {
      kvlog::out("Feed refused: the gaming PC sent something that is not an MPEG-TS or Matroska stream (a playlist or "
                 "another format); nothing it names is opened. Listening again\n");
    } else if (!stop_or_deadline(cfg) && !relisten_requested.load()) {
      kvlog::out("listener: %s (retrying)\n", ffmpeg_error_text(r).c_str());
      retry_ms = 1000;
    }
    return nullptr;
  }
  // The probe decodes pictures too: held to the largest picture the feed may have, so a sender's
  // huge one costs no memory before the header check refuses its stream.
  if (find_feed_stream_info(in) < 0 ||
      (lane != 0 && cfg.lanes.state_current && !cfg.lanes.state_current(lane))) {
    ff.avformat_close_input(&in);
    return nullptr;
  }
  return in;
}

}  // namespace

void run_media_loop(kvrx::State& st, const MediaLoopConfig& cfg) {
  FFDecode& ff = ffdecode();
  std::int32_t round_counter = 0;
  InterruptState interrupt;
  interrupt.deadline = cfg.deadline;
  interrupt.stop = cfg.stop;
  interrupt.lanes = &cfg.lanes;
  while (!stop_or_deadline(cfg)) {
    ++round_counter;
    if (cfg.main) kvbridge::rx_write_feed_delay(cfg.main, round_counter, 0, 0);
    if (!wait_for_active_pc(st, cfg)) break;
    RoundKeys keys = round_keys(st, cfg);
    if (keys.passphrase.empty()) {
      if (keys.retry_ms) sleep_unless_stopped(cfg, keys.retry_ms);
      continue;
    }
    expected_lane_generation.exchange(keys.lane);
    kvrx::startup_mark_once(5, "media listener opening (SRT listen)");

    OpenHookState hook;
    int retry_ms = 0;
    AVFormatContext* in = open_feed_input(cfg, keys.passphrase, interrupt, hook, keys.lane, keys.returning, retry_ms);
    if (in) {
      // When the connection came, on this PC's clock: what a returning feed's first picture is timed from.
      if (std::getenv("KV_DBG")) kvlog::out("dbg feed connected at mono %llu ns\n", static_cast<unsigned long long>(hook.opened_ns));
      run_feed(st, cfg, in, round_counter, keys.kid, keys.generation, keys.returning);
      ff.avformat_close_input(&in);
    }
    if (hook.opened) feed_generation.fetch_add(1);
    release_lane_generation(cfg.lanes, keys.lane);
    kvcore::wipe_string(keys.kid);
    if (retry_ms) sleep_unless_stopped(cfg, retry_ms);
  }
}

}  // namespace kvcapture
