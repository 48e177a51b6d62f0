/*
 * Answers the monitoring device requests and runs two streams that block the calling thread for as
 * long as they last. In both, an OBS audio callback fills a shared buffer under a lock and a loop
 * on the connection's thread empties it, so OBS's audio work doesn't wait for a socket send.
 * Listeners share one byte ring and one callback, counted so that the first registers it and the
 * last removes it. The return stream places blocks from several sources on one timeline, adds them
 * up there and sends the sum in packets. Both loops end on a stop request, a newer login
 * generation or a failed send; a return stream also ends when a newer one starts.
 */
#include "plugin/audio/audio_streams.h"

#include <util/config-file.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/audio/audio_items.h"
#include "plugin/core/ctl_lines.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/event_log.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"

namespace kvaudio {
namespace {

constexpr char kWhichDevice[] = "{\"t\":\"error\",\"why\":\"which device?\"}";
constexpr char kDeviceRefused[] = "{\"t\":\"error\",\"why\":\"OBS couldn't use that output.\"}";

std::int64_t now_ns() { return static_cast<std::int64_t>(os_gettime_ns()); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A connection keeps the generation it logged in with, so moving the pairing's number on ends the
// streams that older logins still run.
bool generation_current(const kvplugin::CtlConn& conn) {
  kvplugin::CtlPairing& p = kvplugin::ctl_pairing();
  std::lock_guard<std::mutex> lock(p.mutex);
  return conn.login_generation == p.generation;
}

std::string text_or(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// --- listen ---

struct ListenRing {
  std::mutex lock;
  std::uint8_t data[kListenRingBytes] = {};
  // The next byte to write; the `fill` bytes before it, wrapping around the ring, are the ones not
  // yet taken.
  std::size_t write_pos = 0;
  std::size_t fill = 0;
};
ListenRing& ring() {
  static ListenRing r;
  return r;
}

// Guards the count and the flag together, and is held while the callback is added or removed, so
// the two can't disagree.
std::mutex g_listen_lock;
int g_listeners = 0;
bool g_listen_registered = false;

void listen_capture(void*, size_t, struct audio_data* data) {
  kvplugin::from_obs("the listen stream's mix audio", [&] {
    if (!data || !data->data[0] || data->frames == 0) return;
    // Four bytes a frame, two 16-bit channels, as the conversion in listen_start asks: 480 frames
    // are 1920 bytes.
    listen_ring_write(data->data[0], static_cast<std::size_t>(data->frames) * 4);
  });
}

// --- return ---

std::mutex g_mix_lock;
// The mixer has no lock of its own: callers hold g_mix_lock for as long as they use it.
ReturnMix& mixer() {
  static ReturnMix m;
  return m;
}
std::atomic<int> g_output_channels{2};

std::mutex g_capture_lock;
// Weak references, so the table doesn't keep a removed source alive. The used entries are always
// the first g_capture_count ones.
obs_weak_source_t* g_captures[kReturnCaptures] = {};
int g_capture_count = 0;
// The number of the newest return stream; a loop that finds another number than its own here
// stops.
std::atomic<std::uint32_t> g_return_session{0};

void return_capture(void*, obs_source_t* source, const struct audio_data* data, bool muted) {
  kvplugin::from_obs("a return source's audio", [&] {
    if (muted || !data || data->frames == 0 || !data->data[0]) return;
    const float volume = obs_source_get_volume(source);
    // Written as a negation so that a NaN volume is turned away too, not just zero.
    if (!(volume > 0)) return;
    const auto* l = reinterpret_cast<const float*>(data->data[0]);
    // With mono output or no second plane, the left plane serves both sides.
    const auto* r = g_output_channels.load() >= 2 && data->data[1] ? reinterpret_cast<const float*>(data->data[1]) : l;
    const std::int64_t now = now_ns();
    // One lock covers the placement and the adding, so neither a reset nor a drain can come
    // between them.
    std::lock_guard<std::mutex> lock(g_mix_lock);
    ReturnMix& m = mixer();
    const int frames = static_cast<int>(data->frames);
    const std::int64_t placed = m.obs_time(source, static_cast<std::int64_t>(data->timestamp), frames, now);
    m.add(placed, l, r, frames, volume);
  });
}

std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

}  // namespace

// --- monitoring device ---

std::string monitor_get() {
  const char* name = nullptr;
  const char* id = nullptr;
  obs_get_audio_monitoring_device(&name, &id);
  std::string out = "{\"t\":\"monitor\",\"id\":";
  append_quoted(&out, text_or(id, "default"));
  out += ",\"name\":";
  append_quoted(&out, text_or(name, "Default"));
  out += ",\"devices\":[";
  struct Walk {
    std::string* out;
    bool first = true;
  } walk{&out};
  obs_enum_audio_monitoring_devices(
      [](void* param, const char* dev_name, const char* dev_id) {
        return kvplugin::from_obs_or<bool>(false, "listing the monitoring devices", [&]() -> bool {
          auto* w = static_cast<Walk*>(param);
          *w->out += w->first ? "{\"id\":" : ",{\"id\":";
          w->first = false;
          append_quoted(w->out, dev_id ? dev_id : "");
          *w->out += ",\"name\":";
          append_quoted(w->out, dev_name ? dev_name : "");
          *w->out += '}';
          return true;
        });
      },
      &walk);
  out += "]}";
  return out;
}

std::string monitor_set(std::string_view line) {
  std::string id, name;
  if (!kvplugin::ctl_member_string(line, "id", 255, &id) || id.empty()) return kWhichDevice;
  if (!kvplugin::ctl_member_string(line, "name", 255, &name)) name.clear();
  // The default device gets a fixed name, whatever name the line carried.
  if (id == "default") name = "Default";
  // Tried before the profile is touched, so a device that OBS refuses isn't written there.
  if (!obs_set_audio_monitoring_device(name.c_str(), id.c_str())) return kDeviceRefused;
  // OBS keeps the device in the profile: the next start monitors on the same output.
  kvplugin::Frontend* frontend = kvplugin::module().frontend;
  config_t* config = frontend ? frontend->profile_config() : nullptr;
  // Set when the profile's file had to be opened here. Just that handle is closed at the end; the
  // frontend's own config is left open.
  config_t* opened = nullptr;
  if (!config && frontend) {
    const std::string folder = frontend->current_profile_path();
    if (!folder.empty() && config_open(&opened, (folder + "/basic.ini").c_str(), CONFIG_OPEN_ALWAYS) == CONFIG_SUCCESS)
      config = opened;
  }
  if (config) {
    config_set_string(config, "Audio", "MonitoringDeviceId", id.c_str());
    config_set_string(config, "Audio", "MonitoringDeviceName", name.c_str());
    if (config_save_safe(config, "tmp", nullptr) != CONFIG_SUCCESS)
      kvplugin::plugin_log("panel: the profile could not be saved with the monitoring device");
  }
  if (opened) config_close(opened);
  kvplugin::plugin_log("panel: monitoring device set to \"%s\"", name.c_str());
  return monitor_get();
}

// --- listen ---

void listen_ring_reset() {
  ListenRing& r = ring();
  std::lock_guard<std::mutex> lock(r.lock);
  // Emptying the fill is enough: a take counts back from write_pos by at most `fill`, so the old
  // bytes can't be reached.
  r.fill = 0;
}

void listen_ring_write(const std::uint8_t* bytes, std::size_t size) {
  if (size > kListenRingBytes) {
    bytes += size - kListenRingBytes;
    size = kListenRingBytes;
  }
  ListenRing& r = ring();
  std::lock_guard<std::mutex> lock(r.lock);
  // The copy is split where the ring ends. With write_pos 191000 and 1920 bytes, 1000 go to the
  // end and 920 to the start, and write_pos becomes 920.
  const std::size_t first = std::min(size, kListenRingBytes - r.write_pos);
  std::memcpy(r.data + r.write_pos, bytes, first);
  std::memcpy(r.data, bytes + first, size - first);
  r.write_pos = (r.write_pos + size) % kListenRingBytes;
  r.fill = std::min(r.fill + size, kListenRingBytes);
}

std::size_t listen_ring_take(std::uint8_t* out) {
  ListenRing& r = ring();
  std::lock_guard<std::mutex> lock(r.lock);
  // A short fill is rounded down to whole 4-byte frames, so a sample is never cut in two.
  const std::size_t n = r.fill < kListenRoundBytes ? r.fill / 4 * 4 : kListenRoundBytes;
  // The ring size is added first because the unsigned difference would wrap below zero. With
  // write_pos 920 and n 3840 the start is 189080: 2920 bytes come from there and 920 from the
  // front.
  const std::size_t start = (r.write_pos + kListenRingBytes - n) % kListenRingBytes;
  const std::size_t first = std::min(n, kListenRingBytes - start);
  std::memcpy(out, r.data + start, first);
  std::memcpy(out + first, r.data, n - first);
  // Anything older than the part just taken is dropped as well, so a slow connection hears a gap
  // instead of falling further and further behind.
  r.fill = 0;
  return n;
}

int listen_count() {
  std::lock_guard<std::mutex> lock(g_listen_lock);
  return g_listeners;
}

bool listen_callback_registered() {
  std::lock_guard<std::mutex> lock(g_listen_lock);
  return g_listen_registered;
}

void listen_start(kvplugin::CtlConn& conn, std::int64_t max_ns) {
  {
    std::lock_guard<std::mutex> lock(g_listen_lock);
    // Counted before the first send, so the decrement at the end matches even when that send
    // fails. The ring is emptied before the callback is added, which keeps sound left from an
    // earlier stream out of this one.
    if (g_listeners++ == 0) {
      listen_ring_reset();
      audio_convert_info conversion{};
      conversion.samples_per_sec = 48000;
      conversion.format = AUDIO_FORMAT_16BIT;
      conversion.speakers = SPEAKERS_STEREO;
      obs_add_raw_audio_callback(0, &conversion, listen_capture, nullptr);
      g_listen_registered = true;
    }
  }
  kvplugin::plugin_log("panel: listening to the stream mix");
  if (kvplugin::ctl_send_line(conn, "{\"t\":\"listen\",\"rate\":48000,\"ch\":2,\"fmt\":\"s16\"}")) {
    std::vector<std::uint8_t> buffer(kListenRingBytes);
    const std::int64_t start = now_ns();
    // The limits are checked between rounds, so a send in progress finishes or fails before the
    // stream ends.
    while (!kvplugin::ctl_stop_requested() && generation_current(conn) && now_ns() - start < max_ns) {
      sleep_ms(20);
      const std::size_t n = listen_ring_take(buffer.data());
      if (n > 0 && !kvplugin::ctl_send_all(*conn.socket, buffer.data(), n)) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_listen_lock);
    if (--g_listeners == 0) {
      // OBS finds the callback by its mix, function and parameter, so these must be the same as
      // when it was added.
      obs_remove_raw_audio_callback(0, listen_capture, nullptr);
      g_listen_registered = false;
    }
  }
  kvplugin::plugin_log("panel: stopped listening");
}

// --- return ---

std::int16_t return_sample(float x) {
  // 1.0 becomes 32767 and -1.0 becomes -32767; -32768 is reached just by samples below -1.0.
  const double v = static_cast<double>(x) * 32767.0;
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  // Infinities were clipped above; NaN fails both comparisons, arrives here and becomes silence.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int16_t>(std::nearbyint(v));
}

void ReturnMix::reset(int new_rate) {
  rate = new_rate;
  started = false;
  base_ns = 0;
  read_pos = 0;
  std::fill(std::begin(left), std::end(left), 0.0f);
  std::fill(std::begin(right), std::end(right), 0.0f);
  std::fill(std::begin(placements), std::end(placements), Placement{});
  next_placement = 0;
}

// `source` serves as a key and is compared, not dereferenced. An unknown source gets the next slot
// in turn with a fresh clock, which pushes out whichever source held that slot.
std::int64_t ReturnMix::obs_time(const void* source, std::int64_t stamp, int frames, std::int64_t now) {
  Placement* p = nullptr;
  for (Placement& each : placements)
    if (each.source == source) p = &each;
  if (!p) {
    p = &placements[next_placement];
    next_placement = (next_placement + 1) % kReturnCaptures;
    *p = Placement{source, {}};
  }
  return p->clock.place(stamp, frames, rate, now);
}

void ReturnMix::add(std::int64_t timestamp_ns, const float* l, const float* r, int frames, float volume) {
  if (frames <= 0 || !l) return;
  if (!r) r = l;
  if (!started) {
    started = true;
    // The first block defines position 0; later positions are frames counted from this time.
    base_ns = timestamp_ns;
    read_pos = 0;
  }
  // Time becomes a frame position: at 48000 Hz, a block stamped 10 ms after base_ns starts at 480.
  std::int64_t pos = round_away(static_cast<double>(timestamp_ns - base_ns) * rate / 1e9);
  // A block may end at most one ring from the reader, or its frames would share cells with unread
  // ones. With read_pos 0 and 480 frames, a start of 95520 still fits and 95521 starts the
  // timeline again.
  if (read_pos + kReturnRing < pos + frames || pos + frames < read_pos - kReturnRing) {
    // A jump far beyond the ring: start again at this block.
    std::fill(std::begin(left), std::end(left), 0.0f);
    std::fill(std::begin(right), std::end(right), 0.0f);
    base_ns = timestamp_ns;
    read_pos = 0;
    pos = 0;
  }
  // More than the ring holds in one block: only its newest part is kept, and the reader starts
  // there rather than reading that part at the older places it would alias in the ring.
  int skip = 0;
  if (frames > kReturnRing) {
    skip = frames - kReturnRing;
    read_pos = std::max(read_pos, pos + skip);
  }
  for (int i = skip; i < frames; ++i) {
    const std::int64_t at = pos + i;
    // Frames the reader has passed are too late: their cells now stand for positions one ring
    // further on. The check also keeps `at` from being negative, which the modulo below relies on.
    if (at < read_pos) continue;
    const auto cell = static_cast<std::size_t>(at % kReturnRing);
    // Added, not assigned: this is where overlapping blocks of several sources are mixed.
    left[cell] += volume * l[i];
    right[cell] += volume * r[i];
  }
}

int ReturnMix::drain(std::int64_t now, int max_frames, std::int16_t* frames_out, std::int64_t* packet_ns) {
  if (!started) return 0;
  // The newest position that may leave, kept behind the present so late blocks can still be mixed
  // in. At 48000 Hz, 50 ms after base_ns gives 20 ms, or 960; with read_pos 480, 480 frames are
  // ready.
  const std::int64_t target = round_away(static_cast<double>(now - base_ns - kReturnBehindNs) * rate / 1e9);
  if (target - read_pos > kReturnRing) read_pos = target - kReturnRing / 2;
  if (target - read_pos <= 0) return 0;
  const int n = static_cast<int>(std::min<std::int64_t>(max_frames, target - read_pos));
  *packet_ns = base_ns + round_away(static_cast<double>(read_pos) * 1e9 / rate);
  for (int i = 0; i < n; ++i) {
    const auto cell = static_cast<std::size_t>((read_pos + i) % kReturnRing);
    frames_out[2 * i] = return_sample(left[cell]);
    frames_out[2 * i + 1] = return_sample(right[cell]);
    // A cell is cleared once read, so the next lap adds onto silence. Positions that no source
    // filled go out as zeros.
    left[cell] = 0;
    right[cell] = 0;
  }
  read_pos += n;
  return n;
}

void return_packet_header(std::uint8_t* out, std::int64_t time_ns, std::uint32_t frames) {
  std::memcpy(out, "KVRA", 4);
  const auto t = static_cast<std::uint64_t>(time_ns);
  // Written byte by byte, lowest first, so the layout doesn't depend on the machine: a count of
  // 480 becomes E0 01 00 00.
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(t >> (8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(frames >> (8 * i));
}

int return_capture_sync() {
  AudioSourceSet set;
  audio_sources_collect(&set);
  std::vector<obs_source_t*> kept;
  for (obs_source_t* s : set.list) {
    if (kept.size() >= kReturnCaptures) break;
    if (own_track_number(s) < 1 && return_flag(s)) kept.push_back(s);
  }
  std::lock_guard<std::mutex> lock(g_capture_lock);
  for (int i = 0; i < g_capture_count;) {
    // Gives a strong reference, or null when the source is gone; it is released at the end of the
    // round, where null is allowed.
    obs_source_t* s = obs_weak_source_get_source(g_captures[i]);
    const bool keep = s && std::find(kept.begin(), kept.end(), s) != kept.end();
    if (!keep) {
      if (s) obs_source_remove_audio_capture_callback(s, return_capture, nullptr);
      obs_weak_source_release(g_captures[i]);
      // The last entry fills the hole and `i` stays, so the moved entry is checked next. Dropping
      // entry 0 of 3 puts entry 2 in its place and leaves 2.
      g_captures[i] = g_captures[--g_capture_count];
      g_captures[g_capture_count] = nullptr;
    } else {
      ++i;
    }
    obs_source_release(s);
  }
  for (obs_source_t* s : kept) {
    if (g_capture_count >= kReturnCaptures) break;
    bool known = false;
    // A source already in the table is skipped: a second callback would mix its sound in twice.
    for (int i = 0; i < g_capture_count && !known; ++i) known = obs_weak_source_references_source(g_captures[i], s);
    if (known) continue;
    g_captures[g_capture_count++] = obs_source_get_weak_source(s);
    obs_source_add_audio_capture_callback(s, return_capture, nullptr);
  }
  return g_capture_count;
}

void return_capture_release() {
  obs_weak_source_t* taken[kReturnCaptures] = {};
  int n = 0;
  {
    // The table is emptied under the lock, and the callbacks are then removed from the local copy
    // with the lock free.
    std::lock_guard<std::mutex> lock(g_capture_lock);
    n = g_capture_count;
    std::copy(g_captures, g_captures + n, taken);
    std::fill(g_captures, g_captures + kReturnCaptures, nullptr);
    g_capture_count = 0;
  }
  for (int i = 0; i < n; ++i) {
    if (obs_source_t* s = obs_weak_source_get_source(taken[i])) {
      obs_source_remove_audio_capture_callback(s, return_capture, nullptr);
      obs_source_release(s);
    }
    obs_weak_source_release(taken[i]);
  }
}

int return_captures() {
  std::lock_guard<std::mutex> lock(g_capture_lock);
  return g_capture_count;
}

void return_audio(kvplugin::CtlConn& conn) {
  obs_audio_info info{};
  const int rate = obs_get_audio_info(&info) && info.samples_per_sec > 0 ? static_cast<int>(info.samples_per_sec) : 48000;
  // Taking a new number makes an older return stream leave its loop, so the newest connection
  // wins.
  const std::uint32_t session = g_return_session.fetch_add(1) + 1;
  // Clears what an older stream captured; the first round of the loop below registers the flagged
  // sources afresh.
  return_capture_release();
  {
    std::lock_guard<std::mutex> lock(g_mix_lock);
    mixer().reset(rate);
    audio_t* audio = obs_get_audio();
    g_output_channels.store(audio ? static_cast<int>(audio_output_get_channels(audio)) : 2);
  }
  char header[96];
  std::snprintf(header, sizeof header, "{\"t\":\"return\",\"rate\":%d,\"ch\":2,\"fmt\":\"s16\",\"v\":1}", rate);
  if (kvplugin::ctl_send_line(conn, header)) {
    conn.socket->set_send_timeout(2000);
    kvplugin::plugin_log("panel: return audio connected");
    // 10 ms of frames, 480 at 48000 Hz, and at least 1 so that a drain can move forward. The
    // packet's 19200 bytes hold 4800 frames.
    const int chunk = std::max(1, rate / 100);
    std::vector<std::uint8_t> packet(kReturnHeader + 19200);
    std::vector<std::int16_t> frames(static_cast<std::size_t>(chunk) * 2);
    std::int64_t next_sync = 0, last_sent = now_ns();
    int captured = 0;
    bool first = true, alive = true;
    while (alive && !kvplugin::ctl_stop_requested() && generation_current(conn) && g_return_session.load() == session) {
      const std::int64_t now = now_ns();
      // The table is brought up to date in the first round and then about once a second, so a
      // changed return flag takes effect with that delay.
      if (first || now >= next_sync) {
        const int n = return_capture_sync();
        if (n != captured) kvplugin::plugin_log("panel: return audio: %d sound(s) sent back", n);
        captured = n;
        first = false;
        next_sync = now + 1'000'000'000ll;
      }
      // Sends all that is due, which catches up after a slow send. `now` stays fixed here, so the
      // target doesn't move and the loop runs dry.
      while (alive && captured > 0) {
        std::int64_t packet_ns = 0;
        int n = 0;
        {
          // The lock covers the drain alone, so the capture callbacks don't wait for the send.
          std::lock_guard<std::mutex> lock(g_mix_lock);
          n = mixer().drain(now, chunk, frames.data(), &packet_ns);
        }
        if (n == 0) break;
        return_packet_header(packet.data(), packet_ns, static_cast<std::uint32_t>(n));
        std::memcpy(packet.data() + kReturnHeader, frames.data(), static_cast<std::size_t>(n) * 4);
        alive = kvplugin::ctl_send_all(*conn.socket, packet.data(), kReturnHeader + static_cast<std::size_t>(n) * 4);
        last_sent = now;
      }
      // A header with a count of 0 keeps a quiet connection alive, and its failed send reveals a
      // closed one even while nothing is captured.
      if (alive && now - last_sent >= 1'000'000'000ll) {
        return_packet_header(packet.data(), now, 0);
        alive = kvplugin::ctl_send_all(*conn.socket, packet.data(), kReturnHeader);
        last_sent = now;
      }
      if (alive) sleep_ms(5);
    }
  }
  // A stream that was replaced leaves the table alone, since the callbacks in it may belong to its
  // successor.
  if (g_return_session.load() == session) return_capture_release();
  kvplugin::plugin_log("panel: return audio disconnected");
}

}  // namespace kvaudio
