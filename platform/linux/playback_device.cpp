// The playback output through libpulse: each sink is an output (id = sink name, name = its
// description, default = the server's default sink); a playback stream at the sink's own sample
// spec and channel map with a 20 ms target buffer, never moved to another sink (an unloaded sink
// ends the stream, and the engine reopens). The stream's write request is the buffer event.
#include "platform/playback_device.h"
#include "platform/unicode.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/linux/pulse_connection.h"

namespace kvvc::playback {
namespace {

using kvos::pulse::Connection;

// Turns counter ticks into nanoseconds: 25,000,000 ticks at 10 MHz give 2.5e9. The product is
// taken in double because ticks times 1e9 would soon overflow 64 bits.
std::int64_t now_ns() {
  static const double frequency = static_cast<double>(kvos::perf_frequency());
  return static_cast<std::int64_t>(static_cast<double>(kvos::perf_counter()) * 1e9 / frequency);
}

// UTF-8 from the server; a byte that is no part of a valid sequence becomes U+FFFD.
std::u16string widen(const char* s) {
  std::u16string out;
  if (!s) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    char32_t c = *p;
    // The top bits of the lead byte tell how many continuation bytes follow: 0xE2 >> 4 is 14, so
    // two. A stray continuation byte, or one from 0xF8 up, gives -1.
    int more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (more < 0) {
      out += u'\uFFFD';
      ++p;
      continue;
    }
    // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, which leaves 2; the
    // loop then makes 0x82 and finally 0x20AC, the euro sign.
    c &= more == 0 ? 0x7F : (0x3F >> more);
    int k = 1;
    // The closing zero byte is no continuation byte, so a sequence cut off by the end of the
    // string stops here and is not read past.
    for (; k <= more && (p[k] & 0xC0) == 0x80; ++k) c = (c << 6) | (p[k] & 0x3F);
    if (k <= more) {
      out += u'\uFFFD';
      // Skips only the bytes that matched, so decoding resumes at the byte that broke the
      // sequence.
      p += k;
      continue;
    }
    p += k;
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Describes the sink's format in the engine's terms. Formats without a counterpart become other
// and are left for judge_mix_format to decide on.
MixFormat mix_of(const pa_sample_spec& ss, const pa_channel_map& map) {
  MixFormat m;
  switch (ss.format) {
    case PA_SAMPLE_FLOAT32LE: m.kind = SampleKind::float32; break;
    case PA_SAMPLE_S16LE: m.kind = SampleKind::s16; break;
    case PA_SAMPLE_S24LE: m.kind = SampleKind::s24; break;
    case PA_SAMPLE_S24_32LE: m.kind = SampleKind::s24_in_32; break;
    case PA_SAMPLE_S32LE: m.kind = SampleKind::s32; break;
    default: m.kind = SampleKind::other; break;
  }
  m.rate = ss.rate;
  m.channels = ss.channels;
  // Finds where left and right sit among the channels. The first match wins, and a position
  // missing from the map keeps its initial value.
  for (int c = 0; c < map.channels && c < static_cast<int>(PA_CHANNELS_MAX); ++c) {
    if (map.map[c] == PA_CHANNEL_POSITION_FRONT_LEFT && m.front_left < 0) m.front_left = c;
    if (map.map[c] == PA_CHANNEL_POSITION_FRONT_RIGHT && m.front_right < 0) m.front_right = c;
  }
  return m;
}

// With the loop locked: the server's default sink, empty when it has none.
std::string default_sink(Connection& conn) {
  struct Answer {
    Connection* conn;
    std::string name;
  } answer{&conn, ""};
  conn.finish(pa_context_get_server_info(
      conn.context(),
      [](pa_context*, const pa_server_info* info, void* u) {
        auto* a = static_cast<Answer*>(u);
        // Copied because the server info belongs to the library and is valid only during the
        // callback.
        if (info && info->default_sink_name) a->name = info->default_sink_name;
        a->conn->signal();
      },
      &answer));
  return answer.name;
}

// Filled by the sink query in open_locked. It lives on that function's stack, so the query has to
// be over before the function returns.
struct SinkAnswer {
  Connection* conn;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One stream on a connection of its own. The connection's lock guards the libpulse calls, while
// mutex_ guards only want_. The write callback runs under the loop's lock and then takes mutex_,
// so code holding mutex_ must not go on to take the connection's lock, or the two threads could
// deadlock.
class PulseDevice final : public Device {
 public:
  PulseDevice() : conn_("", "Korvanel playback") {}
  ~PulseDevice() override {
    // Null when open gave up before creating the stream. Otherwise the callbacks are removed
    // first, since disconnecting changes the state and would call back into an object that is
    // being destroyed.
    if (!stream_) return;
    conn_.lock();
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    conn_.unlock();
  }

  // Must succeed before the other methods are used, as they take stream_ without a null test; the
  // factory hands out no device whose open failed.
  HResult open(const std::u16string& id) {
    if (!conn_.ready()) return k_device_invalidated;
    conn_.lock();
    const HResult hr = open_locked(kvos::utf8_from_utf16(id));
    conn_.unlock();
    return hr;
  }

  const DeviceFormat& format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

  // Gives the frames still queued, derived from the free space. With a buffer of 960 frames of 8
  // bytes, 1920 writable bytes are 240 free frames, so 720 are queued.
  HResult padding(std::uint32_t& frames) override {
    conn_.lock();
    HResult hr = k_device_invalidated;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      const std::size_t writable = pa_stream_writable_size(stream_);
      // libpulse reports failure as the largest size_t, which would otherwise look like an empty
      // buffer.
      if (writable != static_cast<std::size_t>(-1)) {
        const std::size_t free_frames = writable / frame_bytes(format_);
        // The server may ask for more than the buffer size; the test keeps the unsigned
        // subtraction from wrapping.
        frames = free_frames >= buffer_frames_ ? 0 : buffer_frames_ - static_cast<std::uint32_t>(free_frames);
        hr = k_ok;
      }
    }
    conn_.unlock();
    return hr;
  }

  HResult write(const float* stereo, std::uint32_t frames) override {
    // The conversion happens before the lock is taken, so the loop thread is held up only for the
    // write itself.
    bytes_.resize(frames * frame_bytes(format_));
    convert_frames(format_, stereo, frames, bytes_.data());
    conn_.lock();
    HResult hr = k_device_invalidated;
    // Without a free callback libpulse copies the data, which lets bytes_ be reused by the next
    // write. A relative seek of 0 appends to what is queued.
    if (pa_stream_get_state(stream_) == PA_STREAM_READY &&
        pa_stream_write(stream_, bytes_.data(), bytes_.size(), nullptr, 0, PA_SEEK_RELATIVE) == 0)
      hr = k_ok;
    conn_.unlock();
    return hr;
  }

  HResult position(double& frames, std::uint64_t& time_ns) override {
    conn_.lock();
    HResult hr = k_device_invalidated;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
      pa_usec_t usec = 0;
      // No timing answer yet: nothing has played.
      if (pa_stream_get_time(stream_, &usec) < 0) usec = 0;
      // Microseconds to frames at the stream's rate: 500,000 at 48,000 Hz are 24,000 frames. The
      // clock is read right afterwards under the same lock, so that the two values belong
      // together.
      frames = static_cast<double>(usec) * format_.rate / 1e6;
      time_ns = static_cast<std::uint64_t>(now_ns());
      hr = k_ok;
    }
    conn_.unlock();
    return hr;
  }

  // The stream is connected paused, so data written before this call waits in the buffer. The call
  // blocks until the server has answered the request.
  HResult start() override {
    conn_.lock();
    const bool ok = pa_stream_get_state(stream_) == PA_STREAM_READY &&
                    conn_.finish(pa_stream_cork(
                        stream_, 0, [](pa_stream*, int, void* u) { static_cast<Connection*>(u)->signal(); },
                        &conn_));
    conn_.unlock();
    return ok ? k_ok : k_device_invalidated;
  }

  int wait(int ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns 0 for a buffer request and 1 for a timeout. want_ remembers a request that came
    // before the wait, which then returns at once; clearing it makes the next wait need a new one.
    const bool woke = wanted_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return want_; });
    want_ = false;
    return woke ? 0 : 1;
  }

 private:
  // Runs with the connection locked by open. An empty name means the default sink, and without one
  // there is nothing to open.
  HResult open_locked(std::string name) {
    SinkAnswer answer{&conn_};
    if (name.empty()) name = default_sink(conn_);
    if (name.empty()) return k_device_invalidated;
    const bool listed = conn_.finish(pa_context_get_sink_info_by_name(
        conn_.context(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* a = static_cast<SinkAnswer*>(u);
          // The callback runs for the sink with eol 0 and then once more with eol nonzero, at the
          // end or on an error. Only that last call signals, so the wait does not end before the
          // answer is complete. A suspended sink counts as usable.
          if (eol == 0 && info && (PA_SINK_IS_OPENED(info->state) || info->state == PA_SINK_SUSPENDED)) {
            a->found = true;
            a->spec = info->sample_spec;
            a->map = info->channel_map;
          }
          if (eol != 0) a->conn->signal();
        },
        &answer));
    if (!listed || !answer.found) return k_device_invalidated;
    // Comes before the stream is made, because the frame size used further down is taken from
    // format_.
    const HResult judged = judge_mix_format(mix_of(answer.spec, answer.map), format_);
    if (failed(judged)) return judged;
    stream_ = pa_stream_new(conn_.context(), "Korvanel playback", &answer.spec, &answer.map);
    if (!stream_) return k_fail;
    // Both callbacks are set before connecting, so that no early state change or write request is
    // missed.
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* u) { static_cast<PulseDevice*>(u)->conn_.signal(); }, this);
    pa_stream_set_write_callback(
        stream_,
        [](pa_stream*, std::size_t, void* u) {
          auto* self = static_cast<PulseDevice*>(u);
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->want_ = true;
          self->wanted_.notify_all();
        },
        this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 20 ms in the sink's own format: 48,000 Hz stereo float gives 960 frames of 8 bytes, 7680
    // bytes. The fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &answer.spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The two timing flags keep the play time updated and interpolated, which position relies on.
    // Adjusting the latency makes the target length cover the sink's own buffer as well.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, name.c_str(), &attr, flags, nullptr, nullptr) < 0) return k_device_invalidated;
    const bool ready = conn_.wait_until([this] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      // Failed and terminated states end the wait too; otherwise a refused stream would never
      // satisfy it.
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) return k_device_invalidated;
    const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
    // The server may grant another length than requested, and padding must count against the
    // granted one.
    const std::size_t bytes = got && got->tlength != static_cast<std::uint32_t>(-1) ? got->tlength : attr.tlength;
    buffer_frames_ = static_cast<std::uint32_t>(bytes / frame_bytes(format_));
    return buffer_frames_ > 0 ? k_ok : k_unexpected;
  }

  // Declared first and so destroyed last. mutex_ and wanted_ are gone by then, another reason why
  // the destructor removes the callbacks.
  Connection conn_;
  pa_stream* stream_ = nullptr;
  DeviceFormat format_;
  std::uint32_t buffer_frames_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  bool want_ = false;
};

}  // namespace

// The caller may pass a null hr. A device that fails to open is destroyed here and null is
// returned.
DeviceFactory sound_server_factory() {
  return [](const std::u16string& id, HResult* hr) -> std::unique_ptr<Device> {
    auto device = std::make_unique<PulseDevice>();
    const HResult result = device->open(id);
    if (hr) *hr = result;
    if (failed(result)) return nullptr;
    return device;
  };
}

HResult list_audio_endpoints(std::vector<AudioEndpoint>& out) {
  out.clear();
  // Stays a failure until the lister has gone through all its steps, so each early return reports
  // one.
  HResult result = k_fail;
  std::vector<AudioEndpoint> found;
  // Its own short thread, so that the asking thread's state is never touched.
  std::thread lister([&] {
    Connection conn("", "Korvanel outputs");
    if (!conn.ready()) return;
    struct List {
      Connection* conn;
      std::vector<AudioEndpoint>* out;
      // Runs parallel to out: entry i is the raw name of endpoint i, kept to compare with the
      // default name without converting either.
      std::vector<std::string> names;
    } list{&conn, &found, {}};
    conn.lock();
    const std::string default_name = default_sink(conn);
    const bool listed = conn.finish(pa_context_get_sink_info_list(
        conn.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* u) {
          auto* l = static_cast<List*>(u);
          if (eol != 0 || !info) {
            l->conn->signal();
            return;
          }
          l->names.push_back(info->name ? info->name : "");
          l->out->push_back({widen(info->name), widen(info->description), false});
        },
        &list));
    conn.unlock();
    if (!listed) {
      found.clear();
      return;
    }
    for (std::size_t i = 0; i < found.size(); ++i)
      found[i].is_default = !default_name.empty() && list.names[i] == default_name;
    result = k_ok;
  });
  // The thread works on this function's locals by reference, so it has to end before they are read
  // or go out of scope.
  lister.join();
  out = std::move(found);
  return result;
}

}  // namespace kvvc::playback
