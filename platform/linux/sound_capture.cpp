// Sound capture through libpulse: a threaded main loop per connection, the source listing with
// each source's device properties, and a record stream in the source's own format whose blocks
// are copied out in the loop's thread and handed to the reader through a small queue.
#include "platform/sound_capture.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/clock.h"
#include "platform/linux/pulse_connection.h"

namespace kvos {
namespace {

using pulse::Connection;

// The blocks the stream asks for, and how much sound waits for a reader that fell behind.
constexpr pa_usec_t kBlockUsec = 10 * PA_USEC_PER_MSEC;
constexpr std::size_t kMaxQueued = 200;

SoundFormat format_of(const pa_sample_spec& ss) {
  SoundFormat f;
  f.channels = ss.channels;
  f.rate = static_cast<int>(ss.rate);
  f.bits = static_cast<int>(pa_sample_size(&ss) * 8);
  f.is_float = ss.format == PA_SAMPLE_FLOAT32LE || ss.format == PA_SAMPLE_FLOAT32BE;
  f.packed_le = ss.format == PA_SAMPLE_S16LE || ss.format == PA_SAMPLE_S24LE || ss.format == PA_SAMPLE_S32LE ||
                ss.format == PA_SAMPLE_FLOAT32LE || ss.format == PA_SAMPLE_U8;
  return f;
}

std::string prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

struct SourceList {
  Connection* conn;
  std::vector<SoundSource>* out;
};

void add_source(pa_context*, const pa_source_info* info, int eol, void* u) {
  auto* list = static_cast<SourceList*>(u);
  if (eol != 0 || !info) {
    list->conn->signal();
    return;
  }
  SoundSource s;
  s.name = info->name ? info->name : "";
  s.description = info->description ? info->description : "";
  s.sysfs_path = prop(info->proplist, "sysfs.path");
  s.bus_path = prop(info->proplist, PA_PROP_DEVICE_BUS_PATH);
  s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  s.format = format_of(info->sample_spec);
  list->out->push_back(std::move(s));
}

struct SpecAnswer {
  Connection* conn;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

class PulseCapture final : public SoundCapture {
 public:
  explicit PulseCapture(const std::string& server) : conn_(server) {}
  ~PulseCapture() override {
    if (stream_) {
      conn_.lock();
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      conn_.unlock();
    }
  }

  bool open(const std::string& name) {
    if (!conn_.ready()) return false;
    conn_.lock();
    const bool ok = open_locked(name);
    conn_.unlock();
    return ok;
  }

  const SoundFormat& format() const override { return format_; }

  int read(SoundBlock& out, int timeout_ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (current_.bytes.capacity()) spare_.push_back(std::move(current_.bytes));
    current_ = {};
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [this] { return interrupted_ || failed_ || !queue_.empty(); });
    if (interrupted_) return kSoundInterrupted;
    if (!queue_.empty()) {
      current_ = std::move(queue_.front());
      queue_.pop_front();
      out.data = current_.bytes.data();
      out.size = current_.bytes.size();
      out.time_ns = current_.time_ns;
      return kSoundOk;
    }
    return failed_ ? kSoundFailed : kSoundTimeout;
  }

  void interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::int64_t time_ns = 0;
  };

  bool open_locked(const std::string& name) {
    SpecAnswer answer{&conn_};
    pa_operation* op = pa_context_get_source_info_by_name(
        conn_.context(), name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* u) {
          auto* a = static_cast<SpecAnswer*>(u);
          if (eol == 0 && info) {
            a->found = true;
            a->spec = info->sample_spec;
            a->map = info->channel_map;
          }
          a->conn->signal();
        },
        &answer);
    if (!conn_.finish(op) || !answer.found) return false;
    spec_ = answer.spec;
    format_ = format_of(spec_);
    // The source's own format and channel order: the server hands its samples on unconverted.
    stream_ = pa_stream_new(conn_.context(), "Dongle sound", &spec_, &answer.map);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &PulseCapture::stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::readable, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kBlockUsec, &spec_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, name.c_str(), &attr, flags) < 0) return false;
    return conn_.wait_until([this] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    }) && pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  static void stream_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseCapture*>(u);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->failed_ = true;
      self->cv_.notify_all();
    }
    self->conn_.signal();
  }

  // In the loop's thread: every readable fragment becomes one block.
  static void readable(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseCapture*>(u);
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &n) == 0) {
      if (n == 0) break;
      if (data) self->keep(static_cast<const std::uint8_t*>(data), n, s);
      pa_stream_drop(s);
    }
  }

  void keep(const std::uint8_t* data, std::size_t n, pa_stream* s) {
    const auto now = static_cast<std::int64_t>(system_clock().mono_ns());
    // A record stream's latency reaches back to the oldest sample not yet read: this block's first.
    pa_usec_t latency = 0;
    int negative = 0;
    std::int64_t time_ns;
    if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative)
      time_ns = now - static_cast<std::int64_t>(latency) * 1000;
    else
      time_ns = now - static_cast<std::int64_t>(pa_bytes_to_usec(n, &spec_)) * 1000;
    std::lock_guard<std::mutex> lock(mu_);
    // A reader that fell this far behind loses the oldest sound rather than holding ever more.
    if (queue_.size() >= kMaxQueued) {
      spare_.push_back(std::move(queue_.front().bytes));
      queue_.pop_front();
    }
    Block b;
    if (!spare_.empty()) {
      b.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    b.bytes.assign(data, data + n);
    b.time_ns = time_ns;
    queue_.push_back(std::move(b));
    cv_.notify_all();
  }

  Connection conn_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  SoundFormat format_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  Block current_;
  bool failed_ = false;
  bool interrupted_ = false;
};

class PulseSystem final : public SoundCaptureSystem {
 public:
  explicit PulseSystem(std::string server) : server_(std::move(server)) {}

  std::vector<SoundSource> capture_sources() override {
    std::vector<SoundSource> out;
    Connection conn(server_);
    if (!conn.ready()) return out;
    SourceList list{&conn, &out};
    conn.lock();
    if (!conn.finish(pa_context_get_source_info_list(conn.context(), &add_source, &list))) out.clear();
    conn.unlock();
    return out;
  }

  std::unique_ptr<SoundCapture> open_capture(const std::string& name) override {
    auto capture = std::make_unique<PulseCapture>(server_);
    if (!capture->open(name)) return nullptr;
    return capture;
  }

 private:
  std::string server_;
};

}  // namespace

SoundCaptureSystem& sound_capture_system() {
  static PulseSystem system{std::string()};
  return system;
}

std::unique_ptr<SoundCaptureSystem> sound_capture_system_at(const std::string& server) {
  return std::make_unique<PulseSystem>(server);
}

}  // namespace kvos
