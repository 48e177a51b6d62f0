/*
 * Receives a gaming PC's MPEG-TS stream over SRT, decodes it with FFmpeg and feeds picture and
 * sound to OBS sources on one local timeline. Sources attach to a PortReceiver, which is shared by
 * port and counted by reference. Its listener thread serves one session at a time through a
 * Connection, which steps the timeline with each stamped packet, decodes, outputs sound directly
 * and queues pictures for a separate output thread. The OBS tick measures the render delay, and
 * the statistics thread turns it into the offset used by picture output. Attached sources and
 * track names are under PortReceiver::lock_; where the statistics lock is also held, it is taken
 * first.
 */
#include "plugin/sources/srt_source.h"

#include <obs-module.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ffmpeg_files.h"
#include "platform/adapters.h"
#include "platform/file.h"
#include "platform/named_objects.h"
#include "platform/system_info.h"
#include "platform/thread_name.h"
#include "platform/udp.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/ctl_obs_commands.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/report_text.h"
#include "plugin/core/srt_shared.h"
#include "plugin/sources/srt_hw_decode.h"
#include "plugin/sources/srt_rules.h"
#include "plugin/sources/srt_sound.h"
#include "plugin/sources/srt_timeline.h"
#include "plugin/sources/srt_transport.h"
#include "receiver/core/files.h"

namespace kvsources {

namespace {

using kvplugin::plugin_log_at;

// Holds the caller's pointer, not a copy: the hooks must outlive the receivers that read them.
// Null until set_srt_source_hooks is called, so readers check both the pointer and the hook they
// need.
std::atomic<const SrtSourceHooks*> g_hooks{nullptr};
// Counts sessions whose stream opened, over all ports and for the life of the process. The
// connection number in the log is therefore not a number per port.
std::atomic<long> g_connections{0};
// Raised before a receiver's threads start and lowered after they are joined and the object is
// deleted.
std::atomic<int> g_receivers{0};

std::int64_t now_ns() { return static_cast<std::int64_t>(os_gettime_ns()); }

// The length of one OBS frame. 60000/1001 fps gives 1e9 * 1001 / 60000 = 16,683,333 ns; 60 fps is
// assumed while OBS has no video settings to report. PortReceiver reads it once when built, so a
// live receiver keeps the rate it began with.
std::int64_t obs_interval_ns() {
  obs_video_info ovi;
  if (obs_initialized() && obs_get_video_info(&ovi) && ovi.fps_num > 0)
    return static_cast<std::int64_t>(1'000'000'000.0 * ovi.fps_den / ovi.fps_num);
  return 16'666'667;
}

// Sleeps `ms` in steps of `step` ms, leaving early on stop.
void sleep_steps(const std::atomic<bool>& stop, int ms, int step) {
  // The last step is cut to what is left: 120 ms in steps of 50 sleeps 50, 50 and 20. The step is
  // also the longest time a stop request waits here.
  for (int left = ms; left > 0 && !stop.load(); left -= step)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step, left)));
}

// A directory set in the module's options wins over the plug-in's default one.
std::string data_dir_now() {
  const std::string& d = kvplugin::module().options.data_dir;
  return d.empty() ? kvplugin::plugin_data_dir() : d;
}

bool receiver_program_running() {
  return kvos::NamedLock::held_elsewhere(std::string(kvplugin::kReceiverRunningPrefix) + kDefaultReceiverName);
}

struct SourceState;

// Decoded pictures waiting for their local time.
struct PictureQueue {
  // At 60 pictures a second the ring holds two seconds.
  static constexpr int kSize = 120;
  std::mutex lock;
  // The queue owns only the `count` frames starting at `head`. output_loop takes a frame over
  // without clearing its slot, so a pointer outside that range must not be read or freed.
  AVFrame* frames[kSize] = {};
  std::int64_t local[kSize] = {};
  int head = 0, count = 0;
  // Counts pictures pushed out by a full ring, not those removed by flush(). The queue belongs to
  // one Connection, so the count starts again with each.
  long dropped = 0;

  // Takes ownership of `f`. A full ring gives up its oldest picture, so the decoder never waits
  // for the output thread.
  void push(AVFrame* f, std::int64_t t) {
    std::lock_guard<std::mutex> g(lock);
    if (count == kSize) {
      av_frame_free(&frames[head]);
      head = (head + 1) % kSize;
      --count;
      ++dropped;
    }
    // Wraps around the end of the arrays: head 118 with 5 queued puts the next picture in slot 123
    // % 120 = 3.
    const int i = (head + count) % kSize;
    frames[i] = f;
    local[i] = t;
    ++count;
  }
  // Moves the times of pictures already queued when the timeline's clock moves. The whole ring
  // layout is passed because the queued entries can wrap past the end of the array.
  void delay_from(std::int64_t from, std::int64_t by) {
    std::lock_guard<std::mutex> g(lock);
    delay_queued_times(local, kSize, head, count, from, by);
  }
  void flush() {
    std::lock_guard<std::mutex> g(lock);
    while (count > 0) {
      av_frame_free(&frames[head]);
      head = (head + 1) % kSize;
      --count;
    }
  }
  ~PictureQueue() { flush(); }
};

class PortReceiver;

// The sound of one connection goes to the sources attached to its tracks.
class ObsSoundSink final : public SrtSoundSink {
 public:
  explicit ObsSoundSink(PortReceiver& r) : r_(r) {}
  void sound_chunk(int track, const float* const* planes, int channels, int frames, int rate,
                   std::int64_t local_ns) override;

 private:
  PortReceiver& r_;
};

// Shared by four kinds of thread: the listener and picture output threads fill it, the OBS tick
// adds render delays, and the statistics thread averages and reports. It outlives each Connection.
struct Stats {
  std::atomic<long> video{0}, audio{0};
  std::mutex lock;  // the output offset values, the render delay sums and the game delay
  // Sums and counts of headroom in ms, the time left before a picture or sound chunk is due. The
  // picture's pair is emptied by each statistics pass; the sound's pair is overwritten with
  // running totals by sound_frame.
  double vhead_sum = 0, ahead_sum = 0;
  long vhead_n = 0, ahead_n = 0;
  // Delay from capture to due time, and from packet read to decoded picture, summed over the
  // `game_n` pictures that had a usable clock hint.
  double game_sum = 0, decode_sum = 0;
  long game_n = 0;
  // The timestamp of the last picture handed to OBS, when it was handed over, and the timestamp
  // the tick dealt with last. Comparing the first and third keeps one picture from being measured
  // twice; 0 means none was sent yet.
  std::int64_t last_out_local = 0, last_out_at = 0, last_measured_local = 0;
  // Render delays gathered by the tick and emptied by stats_loop once offset_correction has used
  // them.
  double delay_sum = 0;
  std::int64_t delay_n = 0;
  // zero() leaves the offset, its mean and the number of passes alone, so a correction found in
  // one session carries into the next.
  double offset_ns = 0, mean_ms = 0;
  long passes = 0;
  GameDelay game;
  // Copies from the timeline and the queues, written by the listener thread only.
  double drift_ppm = 0, buffer_ms = 0, target_ms = 0, skew_ms = 0, err_ms = 0;
  bool locked = false;
  long epoch = 0, startup_drops = 0, moves = 0, vqueue = 0, vdropped = 0;
  long gaps[6] = {}, resets[6] = {};
  double residual[6] = {};

  // Called by run_worker after a stream has opened and before Connection::run starts the picture
  // output thread, so the new session's pictures and sound are counted from zero.
  void zero() {
    video = 0;
    audio = 0;
    std::lock_guard<std::mutex> g(lock);
    vhead_sum = ahead_sum = game_sum = decode_sum = 0;
    vhead_n = ahead_n = game_n = 0;
    drift_ppm = buffer_ms = target_ms = skew_ms = err_ms = 0;
    locked = false;
    epoch = startup_drops = moves = vqueue = vdropped = 0;
    std::fill(std::begin(gaps), std::end(gaps), 0);
    std::fill(std::begin(resets), std::end(resets), 0);
    std::fill(std::begin(residual), std::end(residual), 0.0);
    game = {};
  }
};

// The state of one OBS source. The receiver's slots hold plain pointers to it, so detach_slots
// must run before it is deleted.
struct SourceState {
  obs_source_t* source = nullptr;
  bool main = false;  // korvanel_source
  // Counts as one of the receiver's `refs`; null before the first attach and while changing ports.
  PortReceiver* rx = nullptr;
  int port = 0;
  // Zero-based, while the "track" setting is 1 to 6 with 0 for none.
  int track = -1;  // 0..5, -1 none
};

// One UDP port's receiver and its listener, beacon and statistics threads. The constructor starts
// no thread, which srt_packet_loop_file relies on. After start(), stop() must run before deletion,
// because destroying a joinable std::thread ends the process.
class PortReceiver final : public kvplugin::SrtPortReceiver {
 public:
  explicit PortReceiver(int port)
      : frame_interval_(obs_interval_ns()),
        port_(port),
        transport_(&stop_, [] { return read_listen_address(receiver_program_running(), data_dir_now()); }) {
    // Set before start(), so the listener thread has the passphrase when it first opens the port.
    transport_.set_passphrase(kvplugin::srt_passphrase_now());
    created_ns_ = now_ns();
  }

  void start() {
    rx_thread_ = std::thread([this] { listener_loop(); });
    beacon_thread_ = std::thread([this] { beacon_loop(); });
    stats_thread_ = std::thread([this] { stats_loop(); });
  }
  // The flag ends the three loops and, through Connection::interrupted, tells FFmpeg to give up
  // blocking work. The listener thread is joined before the transport is closed, so no Connection
  // is still reading from it.
  void stop() {
    stop_.store(true);
    if (rx_thread_.joinable()) rx_thread_.join();
    transport_.close();
    if (beacon_thread_.joinable()) beacon_thread_.join();
    if (stats_thread_.joinable()) stats_thread_.join();
  }

  // kvplugin::SrtPortReceiver
  bool running() const override { return !stop_.load(); }
  bool listener_open() const override { return transport_.listener_open(); }
  bool sender_connected() const override { return connected_.load(); }
  void set_passphrase(std::string_view text) override { transport_.set_passphrase(text); }
  kvplugin::SrtPathStats stats() const override {
    kvplugin::SrtPathStats s;
    s.connections = g_connections.load();
    s.late_moves = stats_.moves;
    s.drift_ppm = stats_.drift_ppm;
    s.drift_locked = stats_.locked;
    s.restarts = stats_.epoch;
    s.av_lead_ms = stats_.mean_ms;
    s.av_windows = stats_.passes;
    s.av_correction_ms = stats_.offset_ns / 1e6;
    // 0 stands for "not known" here; health() reports the same fact in delay_known.
    s.total_delay_ms = stats_.game.valid ? stats_.game.game : 0;
    return s;
  }

  // A receiver may be held by track sources alone, so either kind of slot counts.
  bool source_attached() const override {
    std::lock_guard<std::mutex> g(lock_);
    return main_ || std::any_of(std::begin(tracks_), std::end(tracks_), [](const SourceState* t) { return t; });
  }
  void health(kvplugin::HealthStats* out) const override {
    Stats& s = stats_;  // mutable: its lock is taken here
    out->connected = connected_.load();
    out->locked = s.locked;
    out->ppm = s.drift_ppm;
    out->hold_err_ms = s.err_ms;
    out->buffer_ms = s.buffer_ms;
    out->buffer_target_ms = s.target_ms;
    out->stream_skew_ms = s.skew_ms;
    out->epoch = s.epoch;
    out->late_moves = s.moves;
    out->vqueue = s.vqueue;
    out->vdropped = s.vdropped;
    out->sessions = g_connections.load();
    const std::int64_t last = last_packet_ns_.load();
    // -1 tells "no packet received yet" apart from a real age of 0 ms.
    out->last_pkt_ms = last ? static_cast<double>(now_ns() - last) / 1e6 : -1;
    {
      std::lock_guard<std::mutex> g(s.lock);
      out->av_audio_lead_ms = s.mean_ms;
      out->av_correction_ms = s.offset_ns / 1e6;
      out->av_windows = s.passes;
      out->delay_known = s.game.valid;
      out->total_ms = s.game.game;
      out->adds_ms = s.game.added;
      out->encode_ms = s.game.encode_send;
      out->net_ms = s.game.network;
      out->srt_ms = s.game.srt;
      out->sync_ms = s.game.sync;
      out->decode_ms = s.game.decode;
      // The statistics lock is already held. Code that needs both must keep this order, since
      // taking them the other way round could deadlock against this method.
      std::lock_guard<std::mutex> t(lock_);
      const std::vector<std::string> names = track_names_locked();
      for (int k = 0; k < track_count_ && k < 6; ++k)
        out->tracks.push_back({names[static_cast<std::size_t>(k)], tracks_[k] != nullptr, s.gaps[k], s.resets[k]});
    }
  }

  int port() const { return port_; }
  int refs = 0;  // under the list lock

  // The attached sources and the track names, under lock_.
  mutable std::mutex lock_;
  SourceState* main_ = nullptr;
  SourceState* tracks_[6] = {};
  int track_count_ = 0;
  std::string titles_[6];

  // Each is read at the moment of use: the latency when a listener is opened, the buffer when a
  // Connection is built and GPU decoding in Connection::open. Changing one does not alter the
  // session in progress.
  std::atomic<int> latency_ms_{120}, buffer_ms_{40};
  std::atomic<bool> hw_decode_{true};
  // connected_once_ stays set after the first session. It lets slate_due tell a PC that has not
  // come yet from one that left.
  std::atomic<bool> connected_{false}, connected_once_{false};
  // Monotonic times in ns, 0 until the event first happens.
  std::atomic<std::int64_t> disconnect_ns_{0}, last_packet_ns_{0}, connect_ns_{0};
  std::int64_t created_ns_ = 0;
  const std::int64_t frame_interval_;
  mutable Stats stats_;

  // The names of the tracks now (under lock_).
  std::vector<std::string> track_names_locked() const {
    // The result has six names whatever track_count_ is, so callers can index 0 to 5. Each
    // combines the track's number, the title in the stream and the name sent separately, which is
    // passed as empty when that list is shorter.
    const std::vector<std::string> sent = kvplugin::srt_track_names();
    std::vector<std::string> out;
    for (int t = 0; t < 6; ++t)
      out.push_back(track_name(t + 1, titles_[t], t < static_cast<int>(sent.size()) ? sent[static_cast<std::size_t>(t)] : ""));
    return out;
  }

 private:
  void listener_loop();
  bool run_worker();  // false: the listener did not open
  void beacon_loop();
  void stats_loop();
  void output_slate(const std::vector<std::uint8_t>& bgra);

  const int port_;
  std::atomic<bool> stop_{false};
  // Built with the address of stop_, so stop_ is declared before it and destroyed after it.
  SrtTransport transport_;
  std::thread rx_thread_, beacon_thread_, stats_thread_;
  WaitingCount waiting_;
  friend class Connection;
};

void ObsSoundSink::sound_chunk(int track, const float* const* planes, int channels, int frames, int rate,
                               std::int64_t local_ns) {
  // Tracks are zero-based here; one outside the six slots is ignored.
  if (track < 0 || track >= 6) return;
  // Runs before the slot is looked up, so the hook also hears tracks that have no source attached.
  if (auto lip = kvplugin::module().lip_record_audio.load()) lip(track, planes, frames, rate, local_ns);
  obs_source_audio a{};
  // Only pointers are set; obs_source_output_audio copies the samples before it returns.
  for (int c = 0; c < channels && c < MAX_AV_PLANES; ++c) a.data[c] = reinterpret_cast<const std::uint8_t*>(planes[c]);
  a.frames = static_cast<std::uint32_t>(frames);
  // The OBS layout values from mono (1) to 5.1 (6) equal their channel counts, and 7.1 has its own
  // name for 8.
  a.speakers = channels >= 8 ? SPEAKERS_7POINT1 : static_cast<speaker_layout>(channels);
  a.format = AUDIO_FORMAT_FLOAT_PLANAR;
  a.samples_per_sec = static_cast<std::uint32_t>(rate);
  a.timestamp = static_cast<std::uint64_t>(local_ns);
  // Held during the output call, so detach_slots cannot remove the source, nor srt_destroy free
  // its state, halfway through.
  std::lock_guard<std::mutex> g(r_.lock_);
  if (SourceState* s = r_.tracks_[track]) obs_source_output_audio(s->source, &a);
}

// One connection: demuxer, decoders, timeline, sound output, picture queue and output thread.
class Connection final : public SrtTimelineRestart {
 public:
  using Reader = std::function<std::int64_t(std::uint8_t*, int)>;  // bytes, kReadEnd or kReadExit
  // sound_ keeps working with timeline_ and sink_, so both are declared before it. The buffer
  // setting is turned from ms into ns and fixed for this session.
  Connection(PortReceiver& r, Reader read)
      : r_(r), read_(std::move(read)), timeline_(static_cast<std::int64_t>(r.buffer_ms_.load()) * 1'000'000), sink_(r),
        sound_(timeline_, sink_) {
    // Registers this object for the restart and clock callbacks below.
    timeline_.timeline_attach(*this);
  }
  ~Connection() override { close(); }

  bool open();
  void run();
  void close();

  long decoded_pictures() const { return decoded_; }
  long unshown_pictures() const { return unshown_; }
  // close() empties streams_, so ask before then. A GPU decoder that failed with no CPU
  // replacement has a null context and no longer counts as video.
  bool has_video() const {
    return std::any_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.ctx && s.track == 0; });
  }
  long sound_frames() const { return static_cast<long>(sound_.stats().frames_out); }

  void flush_pictures() override { queue_.flush(); }
  void remake_resamplers() override { sound_.remake_resamplers(); }
  // Predictions made from stamps before a restart would place an unstamped frame on the old time
  // scale. With 0, sound_frame drops such frames until a stamped one arrives.
  void forget_sound_times() override {
    for (Stream& s : streams_) s.next_ns = 0;
  }
  // Queued pictures and queued sound must move by the same amount, or they would drift apart by
  // `by`.
  void clock_moved(std::int64_t from, std::int64_t by) override {
    queue_.delay_from(from, by);
    sound_.delay_from(from, by);
  }

 private:
  // One demuxed stream. A null `ctx` makes run() skip its packets, which covers streams that were
  // not chosen as well as decoders that could not be opened.
  struct Stream {
    AVCodecContext* ctx = nullptr;
    AVCodecParserContext* parser = nullptr;
    int track = -1;  // 0 video, 1..6 sound
    AVRational tb{1, 90000};
    std::int64_t next_ns = 0;  // predicted time of the next sound frame
    // Carried from packet to packet so that frames cut from one sound unit can all be given that
    // unit's first time.
    kvcapture::SoundUnitStart unit;
  };
  static int read_packet(void* opaque, std::uint8_t* buf, int size);
  static int interrupted(void* opaque);
  HwDevice make_hw_device(std::string* error);
  AVCodecContext* open_decoder(const AVStream* st, const AVCodec* codec, bool gpu);
  bool hw_step(Stream& s, HwDecodeWatch::Step step);
  void decode(Stream& s, AVPacket* pkt, std::int64_t read_at);
  void video_frame(AVFrame* f, std::int64_t read_at);
  void sound_frame(Stream& s, AVFrame* f);
  void output_loop();
  void copy_stats();

  PortReceiver& r_;
  Reader read_;
  SrtTimeline timeline_;
  ObsSoundSink sink_;
  SrtSoundOut sound_;
  // Filled by the listener thread and emptied by the picture output thread, under the queue's own
  // lock.
  PictureQueue queue_;
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* io_ = nullptr;
  std::vector<Stream> streams_;  // by stream index (track -1: ignored)
  std::thread vout_;
  std::atomic<bool> vout_stop_{false};
  AVFrame* frame_ = nullptr;
  AVRational video_tb_{1, 90000};
  // The GPU decoding of the picture stream: the connection's D3D11VA device, whether the decoder
  // uses it, and its health.
  AVBufferRef* hw_device_ = nullptr;
  // True only while the current picture decoder uses the GPU; hw_step ignores results when it is
  // false.
  bool video_gpu_ = false;
  int video_index_ = -1;
  HwDecodeWatch hw_watch_;
  // Counts decoded pictures, including those video_frame later drops for want of a usable time.
  long decoded_ = 0;
  // Pictures in a pixel format that srt_obs_video_format cannot map. They are part of decoded_
  // too.
  long unshown_ = 0;
};

// FFmpeg wants a negative code at the end of input, not 0. Either code makes av_read_frame fail
// and so ends run().
int Connection::read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* c = static_cast<Connection*>(opaque);
  const std::int64_t n = c->read_(buf, size);
  if (n > 0) return static_cast<int>(n);
  return n == kReadExit ? AVERROR_EXIT : AVERROR_EOF;
}

// `opaque` is the PortReceiver here, while read_packet gets the Connection; open() sets the two
// separately. Returning 1 tells FFmpeg to abort.
int Connection::interrupted(void* opaque) { return static_cast<PortReceiver*>(opaque)->running() ? 0 : 1; }

namespace {

// The decoder's pixel format choice with a D3D11VA device (`srt_hw_format`).
AVPixelFormat srt_hw_format(AVCodecContext* ctx, const AVPixelFormat* offered) {
  std::vector<int> list;
  // FFmpeg ends the offered list with AV_PIX_FMT_NONE.
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) list.push_back(*f);
  // FFmpeg's own default choice is passed along for the case where the D3D11 format is not taken.
  return static_cast<AVPixelFormat>(
      choose_hw_pixel_format(list, AV_PIX_FMT_D3D11, avcodec_default_get_format(ctx, offered)));
}

std::string av_error_text(int e) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, text, sizeof text);
  return text;
}

}  // namespace

// Tells choose_video_decode not only whether a device exists but why not: not asked for, not built
// into FFmpeg, or failed with a text in `error`. Keeps the device in hw_device_ for the decoder.
HwDevice Connection::make_hw_device(std::string* error) {
  if (!r_.hw_decode_.load()) return HwDevice::not_asked;
  // A system that tries no hardware decoder has nothing to say about one it lacks.
  const char* device = kvos::ffmpeg_hw_decode_device();
  if (!device[0]) return HwDevice::not_asked;
  // A device already made is used again within the connection.
  if (hw_device_) return HwDevice::made;
  const AVHWDeviceType type = av_hwdevice_find_type_by_name(device);
  bool built = false;
  // Finding a type by name only shows that FFmpeg knows the name. Walking the list shows whether
  // this build of FFmpeg contains it.
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = av_hwdevice_iterate_types(t))
    built = built || (t == type && type != AV_HWDEVICE_TYPE_NONE);
  if (!built) return HwDevice::not_in_ffmpeg;
  const int e = av_hwdevice_ctx_create(&hw_device_, type, nullptr, nullptr, 0);
  if (e < 0) {
    // A non-null hw_device_ means "made" to the check above, so it must stay null after a failure.
    hw_device_ = nullptr;
    *error = av_error_text(e);
    return HwDevice::failed;
  }
  return HwDevice::made;
}

// Returns an opened decoder owned by the caller, or null on any failure with nothing left
// allocated. `gpu` matters only for video and needs hw_device_ to be set.
AVCodecContext* Connection::open_decoder(const AVStream* st, const AVCodec* codec, bool gpu) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx || avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  // Gives the decoder the unit of the packet timestamps.
  ctx->pkt_timebase = st->time_base;
  if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
    // FFmpeg's automatic threading would take a frame thread per CPU, each holding one more
    // picture back: on a PC with many CPUs the pictures would come out later than the buffer
    // allows and all be dropped. Two frame threads hold one picture.
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ctx->thread_count = 2;
    if (gpu) {
      // The GPU decodes; CPU threads would only hold pictures back.
      ctx->thread_count = 1;
      // The decoder gets a reference of its own, so it can be freed and replaced without ending
      // the connection's device.
      ctx->hw_device_ctx = av_buffer_ref(hw_device_);
      ctx->get_format = srt_hw_format;
      if (!ctx->hw_device_ctx) {
        avcodec_free_context(&ctx);
        return nullptr;
      }
    }
  }
  // avcodec_free_context also sets ctx to null, so the return below reports the failure.
  if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

// A GPU decoder's step; when it ends GPU decoding, the picture stream gets a CPU decoder, which
// starts at the next keyframe. True when the stream's decoder was replaced.
bool Connection::hw_step(Stream& s, HwDecodeWatch::Step step) {
  // The order matters: while the CPU decodes, results do not reach the watch at all. note()
  // answers true when GPU decoding has to end.
  if (!video_gpu_ || !hw_watch_.note(step)) return false;
  const int port = r_.port();
  plugin_log_at(LOG_WARNING, "%s", hw_decode_stopped_line(port, hw_watch_.reason()).c_str());
  // Cleared before the decoder is replaced, so results of the CPU decoder are not counted as GPU
  // results.
  video_gpu_ = false;
  avcodec_free_context(&s.ctx);
  const AVStream* st = fmt_->streams[video_index_];
  // If neither lookup nor opening succeeds, s.ctx stays null, and run() skips the picture stream
  // while sound goes on.
  if (const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id)) s.ctx = open_decoder(st, codec, false);
  if (s.ctx)
    plugin_log_at(LOG_INFO, "%s", video_decode_line(st->codecpar->width, st->codecpar->height, false).c_str());
  else
    plugin_log_at(LOG_WARNING, "SRT port %d: the CPU decoder did not open either: no picture until the sender reconnects",
                  port);
  return true;
}

// Reads from the transport until FFmpeg knows the streams, then opens decoders for one picture
// stream and up to six sound streams. Whatever was allocated before a false return is freed by
// close(), which the destructor calls.
bool Connection::open() {
  const int port = r_.port();
  constexpr int kIoSize = 65536;
  // FFmpeg may free or replace an I/O buffer, so it has to come from av_malloc.
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kIoSize));
  fmt_ = avformat_alloc_context();
  if (buf) io_ = avio_alloc_context(buf, kIoSize, 0, this, &Connection::read_packet, nullptr, nullptr);
  if (!buf || !fmt_ || !io_) {
    // Once the I/O context exists it holds the buffer; before that, the buffer must be freed here.
    if (!io_) av_free(buf);
    plugin_log_at(LOG_WARNING, "SRT port %d: could not allocate demux buffers", port);
    return false;
  }
  fmt_->pb = io_;
  // Marks the I/O context as ours: closing the input does not free it, so close() does.
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  fmt_->interrupt_callback.callback = &Connection::interrupted;
  fmt_->interrupt_callback.opaque = &r_;
  AVDictionary* opts = nullptr;
  // Both limits bound how long a new session probes before it starts: 1,000,000 bytes, and
  // 1,000,000 microseconds (one second) of stream.
  av_dict_set(&opts, "probesize", "1000000", 0);
  av_dict_set(&opts, "analyzeduration", "1000000", 0);
  // There is no URL: data comes through `pb`. The format is named, so FFmpeg does not have to
  // guess it from the first bytes.
  const int e = avformat_open_input(&fmt_, nullptr, av_find_input_format("mpegts"), &opts);
  av_dict_free(&opts);
  if (e < 0) {
    fmt_ = nullptr;  // freed by the failed open
    return false;
  }
  if (avformat_find_stream_info(fmt_, nullptr) < 0) return false;
  // The GPU device is made before the sources' lock is taken: making it can take a while.
  std::string hw_error;
  HwDevice hw_answer = HwDevice::not_asked;
  // One device serves the connection, so the first video stream settles the question. A stream
  // with sound only never creates one.
  for (unsigned i = 0; i < fmt_->nb_streams && i < 64; ++i)
    if (fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      hw_answer = make_hw_device(&hw_error);
      break;
    }
  int sounds = 0;
  bool video = false;
  // Held to the end of the method, because the titles, the track names and track_count_ must
  // change together for readers on other threads.
  std::lock_guard<std::mutex> g(r_.lock_);
  for (auto& title : r_.titles_) title.clear();
  // Gives each stream an entry that is ignored by default, so streams passed over below need no
  // further handling.
  streams_.assign(fmt_->nb_streams, Stream{});
  for (unsigned i = 0; i < fmt_->nb_streams && i < 64; ++i) {
    AVStream* st = fmt_->streams[i];
    const AVCodecParameters* par = st->codecpar;
    // `video` is set only after a decoder has opened, so if the first video stream fails, the next
    // one gets its chance.
    const bool is_video = par->codec_type == AVMEDIA_TYPE_VIDEO && !video;
    const bool is_sound = par->codec_type == AVMEDIA_TYPE_AUDIO && sounds < 6;
    if (!is_video && !is_sound) continue;
    // A track with more channels than the sound output takes keeps its number, so that the later
    // tracks stay the gaming PC's; its sound is dropped frame by frame.
    if (is_sound && par->ch_layout.nb_channels > kvcapture::k_resampler_max_channels)
      plugin_log_at(LOG_WARNING,
                    "SRT port %d: sound stream %u has %d channels, more than this source plays (8): it stays silent",
                    port, i, par->ch_layout.nb_channels);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) continue;
    bool gpu = false;
    if (is_video) {
      const VideoDecodeChoice choice = choose_video_decode(port, hw_answer, hw_error);
      if (!choice.note.empty()) plugin_log_at(LOG_INFO, "%s", choice.note.c_str());
      gpu = choice.gpu;
    }
    AVCodecContext* ctx = open_decoder(st, codec, gpu);
    // A GPU decoder that does not open costs only a log line: the same stream is tried again on
    // the CPU.
    if (!ctx && gpu) {
      plugin_log_at(LOG_WARNING, "%s", hw_decode_stopped_line(port, "the GPU decoder did not open").c_str());
      gpu = false;
      ctx = open_decoder(st, codec, false);
    }
    if (!ctx) continue;
    Stream& s = streams_[i];
    s.ctx = ctx;
    s.tb = st->time_base;
    if (is_video) {
      video = true;
      s.track = 0;
      video_tb_ = st->time_base;
      video_gpu_ = gpu;
      video_index_ = static_cast<int>(i);
      plugin_log_at(LOG_INFO, "%s", video_decode_line(par->width, par->height, gpu).c_str());
      if (par->width == 0)
        plugin_log_at(LOG_INFO,
                      "video parameters not known yet (no SPS/PPS seen): decoding starts at the next keyframe that "
                      "carries them");
    } else {
      // Numbers are given in stream order to sound streams whose decoder opened: the third becomes
      // track 3 and its title goes to titles_[2].
      s.track = ++sounds;
      const AVDictionaryEntry* t = av_dict_get(st->metadata, "title", nullptr, 0);
      r_.titles_[sounds - 1] = t ? std::string(t->value).substr(0, 63) : std::string();
      s.parser = av_parser_init(par->codec_id);
      const std::vector<std::string> names = r_.track_names_locked();
      plugin_log_at(LOG_INFO, "audio track %d \"%s\": %s", sounds, names[static_cast<std::size_t>(sounds - 1)].c_str(),
                    par->codec_id == AV_CODEC_ID_S302M ? "PCM 24-bit (lossless, SMPTE 302M)" : codec->name);
    }
  }
  // Returning false keeps run_worker from showing the session as connected.
  if (!video && sounds == 0) {
    plugin_log_at(LOG_WARNING, "SRT port %d: the stream has no picture or sound this source can decode", port);
    return false;
  }
  r_.track_count_ = sounds;
  return true;
}

// Runs on the listener thread after each timeline step, so the reporting threads read these copies
// and leave the timeline itself alone.
void Connection::copy_stats() {
  Stats& s = r_.stats_;
  // Turns the rate into parts per million with the sign reversed: a rate of 0.99995 gives +50 ppm.
  s.drift_ppm = -(timeline_.rate_base() - 1) * 1e6;
  s.locked = timeline_.locked();
  s.buffer_ms = timeline_.hold_error() / 1e6;
  s.target_ms = timeline_.target() / 1e6;
  s.skew_ms = timeline_.stream_skew() / 1e6;
  s.err_ms = timeline_.buffer_error() / 1e6;
  s.epoch = static_cast<long>(timeline_.epoch());
  s.startup_drops = timeline_.startup_drops();
  s.moves = static_cast<long>(timeline_.clock_moves());
}

// Reads and decodes until the stream ends or the receiver stops. Needs a successful open(). On
// return the picture output thread may still be running; close() joins it.
void Connection::run() {
  frame_ = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  vout_stop_.store(false);
  try {
    vout_ = std::thread([this] { output_loop(); });
  } catch (const std::system_error&) {
    plugin_log_at(LOG_WARNING, "SRT port %d: could not start video output", r_.port());
    av_packet_free(&pkt);
    return;
  }
  // A packet or frame that could not be allocated ends the loop at once.
  while (r_.running() && pkt && frame_) {
    if (av_read_frame(fmt_, pkt) < 0) break;
    const std::int64_t now = now_ns();
    // Stored for packets of ignored streams too: it measures whether the link is alive, not
    // whether anything was decoded.
    r_.last_packet_ns_.store(now);
    const int idx = pkt->stream_index;
    // The demuxer can add streams after open(), so an index can lie past the end of streams_.
    if (idx < 0 || idx >= static_cast<int>(streams_.size()) || !streams_[static_cast<std::size_t>(idx)].ctx) {
      av_packet_unref(pkt);
      continue;
    }
    Stream& s = streams_[static_cast<std::size_t>(idx)];
    // The decode time stands in when a packet has no presentation time.
    const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts != AV_NOPTS_VALUE) {
      const std::int64_t ns = av_rescale_q(ts, s.tb, AVRational{1, 1'000'000'000});
      // Sound frames cut out of one unit all arrived with it: they step the timeline as its first.
      timeline_.timeline_packet(s.track, s.track > 0 ? kvcapture::sound_unit_start_ns(s.unit, pkt->pos, ns) : ns, now,
                                *this);
      copy_stats();
    }
    // The timeline has already been stepped with this packet, so the decoded frames are placed by
    // its current state. `now` goes along to measure the decode time.
    decode(s, pkt, now);
    av_packet_unref(pkt);
    {
      std::lock_guard<std::mutex> g(queue_.lock);
      r_.stats_.vqueue = queue_.count;
      r_.stats_.vdropped = queue_.dropped;
    }
  }
  av_packet_free(&pkt);
}

// Pictures are sent to the decoder as whole packets, while sound is first cut into frames by the
// parser.
void Connection::decode(Stream& s, AVPacket* pkt, std::int64_t read_at) {
  if (s.track == 0) {
    if (!s.ctx) return;
    const int sent = avcodec_send_packet(s.ctx, pkt);
    // The loop below empties the decoder after each packet, so a failed send is not the usual
    // "output waiting" case and goes to the GPU watch.
    if (sent < 0) {
      hw_step(s, hw_step_of_result(sent));
      return;
    }
    for (;;) {
      const int got = avcodec_receive_frame(s.ctx, frame_);
      // A negative result is also the ordinary end of the loop, when the decoder needs more input;
      // hw_step_of_result sorts the cases.
      if (got < 0) {
        hw_step(s, hw_step_of_result(got));
        break;
      }
      if (frame_->format == AV_PIX_FMT_D3D11) {
        // The picture output takes pictures in memory: a GPU picture is copied out once, with its
        // time and colour description.
        AVFrame* cpu = av_frame_alloc();
        // All three steps must succeed: without the copied properties, the picture would have no
        // time and no colour description.
        const bool copied = cpu && av_hwframe_transfer_data(cpu, frame_, 0) >= 0 && av_frame_copy_props(cpu, frame_) >= 0;
        // Gives the GPU surface back to the decoder whether or not the copy succeeded.
        av_frame_unref(frame_);
        if (!copied) {
          av_frame_free(&cpu);
          // When this returns true, the decoder has been replaced and has received no packet yet,
          // so there is nothing more to fetch. Otherwise the next picture is tried.
          if (hw_step(s, HwDecodeWatch::Step::device_error)) break;
          continue;
        }
        av_frame_move_ref(frame_, cpu);
        av_frame_free(&cpu);
      }
      if (video_gpu_) hw_step(s, HwDecodeWatch::Step::picture);
      ++decoded_;
      // The picture is still queued; output_loop frees it when due without giving it to OBS.
      if (srt_obs_video_format(frame_->format) == VIDEO_FORMAT_NONE) ++unshown_;
      video_frame(frame_, read_at);
      // Does nothing if video_frame has already moved the picture out, and releases it if the
      // picture was dropped.
      av_frame_unref(frame_);
    }
    return;
  }
  const std::uint8_t* data = pkt->data;
  int left = pkt->size;
  AVPacket* one = av_packet_alloc();
  // One packet can hold several sound frames, and the parser can keep an unfinished one for the
  // next packet. A stream without a parser is skipped.
  while (one && left > 0 && s.parser) {
    std::uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(s.parser, s.ctx, &out, &out_size, data, left, pkt->pts, pkt->dts, pkt->pos);
    if (used < 0) break;
    data += used;
    left -= used;
    if (out_size > 0) {
      // `one` only borrows the parser's bytes. It has no buffer reference, so avcodec_send_packet
      // makes its own copy and av_packet_free does not free them.
      one->data = out;
      one->size = out_size;
      one->pts = s.parser->pts;
      one->dts = AV_NOPTS_VALUE;
      if (avcodec_send_packet(s.ctx, one) >= 0)
        while (avcodec_receive_frame(s.ctx, frame_) >= 0) {
          sound_frame(s, frame_);
          av_frame_unref(frame_);
        }
    }
    // A parser that neither took input nor gave a frame would keep this loop running for ever.
    if (used == 0 && out_size == 0) break;
  }
  av_packet_free(&one);
}

// Gives a decoded picture its local time and queues it. Pictures without a stamp, or decoded
// before the timeline has started and warmed up, are dropped.
void Connection::video_frame(AVFrame* f, std::int64_t read_at) {
  if (f->best_effort_timestamp == AV_NOPTS_VALUE || !timeline_.started() || timeline_.warming()) return;
  const std::int64_t sender_ns = av_rescale_q(f->best_effort_timestamp, video_tb_, AVRational{1, 1'000'000'000});
  const std::int64_t now = now_ns();
  const std::int64_t local = timeline_.timeline_to_local(sender_ns, now);
  // The timeline's answer of 0 means that the picture has no local time.
  if (local == 0) return;
  Stats& st = r_.stats_;
  {
    std::lock_guard<std::mutex> g(st.lock);
    // Positive while the picture is early: due at 1,040 ms and decoded by 1,010 ms gives 30 ms of
    // headroom.
    st.vhead_sum += static_cast<double>(local - now) / 1e6;
    ++st.vhead_n;
    const kvplugin::ClockHint hint = kvplugin::srt_clock_hint();
    // The hint counts only when both of its times are set and it is under 10 seconds old. With
    // pts0 500 ms, stamp 700 ms and clock offset 200 ms, capture was at 1,000 ms on this PC; a
    // picture due at 1,120 ms has a delay of 120 ms.
    if (hint.pts0 != 0 && hint.set_mono_ns != 0 && now - hint.set_mono_ns < 10'000'000'000) {
      // The picture's capture on this PC's clock: the sender's time of its stamp minus the offset
      // between the two clocks.
      const double game_ms = static_cast<double>(local - (hint.pts0 + sender_ns - hint.off_ns)) / 1e6;
      const double decode_ms = static_cast<double>(now - read_at) / 1e6;
      // Values outside 0 to 5 seconds are left out, so one bad clock hint cannot spoil the
      // average.
      if (game_ms >= 0 && game_ms <= 5000) {
        st.game_sum += game_ms;
        st.decode_sum += decode_ms;
        ++st.game_n;
      }
    }
  }
  AVFrame* keep = av_frame_alloc();
  if (!keep) return;
  // Moves the picture's buffers without copying them and leaves the decoder's frame empty for
  // reuse. The queue owns `keep` from the push on.
  av_frame_move_ref(keep, f);
  queue_.push(keep, local);
  ++st.video;
}

// Takes the frame's own stamp, or else the time predicted from the frame before. With neither, the
// frame is dropped, because nothing says where it belongs.
void Connection::sound_frame(Stream& s, AVFrame* f) {
  std::int64_t ns = 0;
  if (f->best_effort_timestamp != AV_NOPTS_VALUE)
    ns = av_rescale_q(f->best_effort_timestamp, s.tb, AVRational{1, 1'000'000'000});
  else if (s.next_ns != 0)
    ns = s.next_ns;
  else
    return;
  // Predicts the next frame's time, for frames that come without a stamp: 1,152 samples at 48,000
  // Hz last 24 ms.
  if (f->sample_rate > 0) s.next_ns = ns + static_cast<std::int64_t>(f->nb_samples) * 1'000'000'000 / f->sample_rate;
  SrtSoundFrame sf;
  switch (f->format) {
    case AV_SAMPLE_FMT_FLTP: sf.format = SrtSampleFormat::float_planar; break;
    case AV_SAMPLE_FMT_S16: sf.format = SrtSampleFormat::s16_interleaved; break;
    case AV_SAMPLE_FMT_S32: sf.format = SrtSampleFormat::s32_interleaved; break;
    default: sf.format = SrtSampleFormat::other; break;
  }
  sf.channels = f->ch_layout.nb_channels;
  sf.sample_rate = f->sample_rate;
  sf.samples = f->nb_samples;
  // The samples stay owned by the FFmpeg frame, which decode() releases right after this call.
  sf.data = reinterpret_cast<const void* const*>(f->extended_data);
  // frames_out is a running total, so the difference across the call is what this frame produced.
  const long before = static_cast<long>(sound_.stats().frames_out);
  // Stream tracks count sound from 1 because 0 is the picture; the sound output counts from 0.
  sound_.srt_track_sound_out(s.track - 1, sf, ns, now_ns());
  const SrtSoundStats& ss = sound_.stats();
  Stats& st = r_.stats_;
  st.audio += static_cast<long>(ss.frames_out) - before;
  std::lock_guard<std::mutex> g(st.lock);
  // Assigned, not added: the sound output already keeps totals for the whole connection.
  st.ahead_sum = ss.headroom_ms_sum;
  st.ahead_n = static_cast<long>(ss.headroom_count);
  for (int t = 0; t < 6; ++t) {
    st.gaps[t] = ss.gaps_filled[t];
    st.resets[t] = ss.resets[t];
    st.residual[t] = ss.last_residual_gap_ms[t];
  }
}

// Hands each picture to OBS when it is due. It runs apart from the listener thread, so a slow read
// or decode does not hold back pictures already queued.
void Connection::output_loop() {
  kvos::name_this_thread("korvanel-vout");
  while (!vout_stop_.load()) {
    const std::int64_t now = now_ns();
    AVFrame* f = nullptr;
    std::int64_t local = 0, wait = 2'000'000;
    double offset;
    {
      // Copied out first, so the statistics lock and the queue lock are not held together here.
      std::lock_guard<std::mutex> g(r_.stats_.lock);
      offset = r_.stats_.offset_ns;
    }
    {
      std::lock_guard<std::mutex> g(queue_.lock);
      if (queue_.count > 0) {
        // The due time combines the picture's local time with the measured offset. Only the head
        // is looked at, so pictures leave in the order they were pushed.
        const std::int64_t due = picture_due(queue_.local[queue_.head], offset, r_.frame_interval_);
        if (now >= due) {
          // Ownership passes to this thread: once the slot is popped, neither push() nor flush()
          // can free the picture.
          f = queue_.frames[queue_.head];
          local = queue_.local[queue_.head];
          queue_.head = (queue_.head + 1) % PictureQueue::kSize;
          --queue_.count;
        } else {
          wait = due - now;
        }
      }
    }
    if (!f) {
      // Never sleeps more than 2 ms at a time, so a stop, a new picture, a moved clock or a new
      // offset is noticed quickly.
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(wait, 2'000'000)));
      continue;
    }
    const auto vf = static_cast<video_format>(srt_obs_video_format(f->format));
    if (vf != VIDEO_FORMAT_NONE) {
      obs_source_frame of{};
      // Three planes are enough for the two mapped layouts: I420 uses three, NV12 two.
      for (int p = 0; p < 3; ++p) {
        of.data[p] = f->data[p];
        of.linesize[p] = static_cast<std::uint32_t>(f->linesize[p]);
      }
      of.width = static_cast<std::uint32_t>(f->width);
      of.height = static_cast<std::uint32_t>(f->height);
      // Carries the timeline's time without the offset. The offset changes only when the picture
      // is handed over, and the tick measures against this stamp.
      of.timestamp = static_cast<std::uint64_t>(local);
      of.format = vf;
      // YUVJ420P means full range by definition, even when the range field is not set.
      const bool full = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
      of.full_range = full;
      // BT.470BG pictures get the 601 matrix; any other colour space is treated as 709.
      video_format_get_parameters_for_format(f->colorspace == AVCOL_SPC_BT470BG ? VIDEO_CS_601 : VIDEO_CS_709,
                                             full ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL, vf, of.color_matrix,
                                             of.color_range_min, of.color_range_max);
      {
        // Keeps the main source attached until OBS has copied the picture.
        std::lock_guard<std::mutex> g(r_.lock_);
        if (r_.main_) obs_source_output_video(r_.main_->source, &of);
      }
      std::lock_guard<std::mutex> g(r_.stats_.lock);
      // Read by srt_source_tick to measure how long OBS takes to render this picture.
      r_.stats_.last_out_local = local;
      r_.stats_.last_out_at = now_ns();
    }
    // Also frees pictures that could not be shown or had no source to go to.
    av_frame_free(&f);
  }
}

// Stops picture output first, because that thread uses the queue, and only then frees decoders,
// demuxer and I/O. The freed pointers are reset, so a second call does no harm.
void Connection::close() {
  vout_stop_.store(true);
  if (vout_.joinable()) vout_.join();
  queue_.flush();
  for (Stream& s : streams_) {
    avcodec_free_context(&s.ctx);
    if (s.parser) av_parser_close(s.parser);
    s.parser = nullptr;
  }
  streams_.clear();
  av_buffer_unref(&hw_device_);
  video_gpu_ = false;
  // After a failed avformat_open_input, fmt_ is already null while io_ still has to be freed
  // below.
  if (fmt_) avformat_close_input(&fmt_);
  if (io_) {
    // FFmpeg may have swapped the buffer since open(), so the one freed is the context's current
    // buffer.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  av_frame_free(&frame_);
}

// Opens the listener if needed, waits for a sender and serves one session. True also covers a
// stop, a changed address and a stream that could not be opened.
bool PortReceiver::run_worker() {
  // The listener stays open between sessions, so a sender can reconnect without the port being
  // opened again.
  if (!transport_.listener_open()) {
    if (!transport_.open_listener(port_, latency_ms_.load())) return false;
    const std::string note = transport_.note();
    plugin_log_at(LOG_INFO, "SRT listener open on port %d at %s (a restarted sender is taken over at once)%s%s", port_,
                  ipv4_text(transport_.bound_address()).c_str(), note.empty() ? "" : ": ", note.c_str());
  }
  int socket = kSrtNoSocket;
  while (!stop_.load()) {
    socket = transport_.take_pending();
    if (socket != kSrtNoSocket) break;
    // Returning lets listener_loop close the transport if a reset was requested; the next call
    // then opens the listener again.
    if (!transport_.address_unchanged()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (socket == kSrtNoSocket) return true;
  transport_.use_session(socket);
  const std::string peer = transport_.peer();
  {
    // The inner block ends the Connection, whose reader uses the transport, before close_session
    // below.
    Connection c(*this, [this](std::uint8_t* buf, int size) { return transport_.read(buf, size); });
    if (c.open()) {
      // The order matters: the old session's figures are cleared before connected_ lets the tick
      // and the statistics thread use them.
      stats_.zero();
      connect_ns_.store(now_ns());
      connected_.store(true);
      connected_once_.store(true);
      int count;
      {
        std::lock_guard<std::mutex> g(lock_);
        count = track_count_;
      }
      plugin_log_at(LOG_INFO, "gaming PC connected on port %d (connection #%ld, from %s), %d audio track(s)", port_,
                    ++g_connections, peer.c_str(), count);
      c.run();
      // A waiting new session means that the sender restarted; otherwise it simply went away.
      if (transport_.pending())
        plugin_log_at(LOG_INFO, "gaming PC reconnected on port %d (sender restarted): switching to the new connection",
                      port_);
      else
        plugin_log_at(LOG_INFO, "gaming PC disconnected (port %d): holding the last frame, waiting for it to come back",
                      port_);
      // Stored before connected_ is cleared. Otherwise beacon_loop could see the disconnect
      // together with an older time and misjudge how long the PC has been gone.
      disconnect_ns_.store(now_ns());
      connected_.store(false);
    }
  }
  transport_.close_session();
  return true;
}

void PortReceiver::listener_loop() {
  kvos::name_this_thread("korvanel-rx");
  ListenerRetry retry;
  while (!stop_.load()) {
    if (!run_worker()) {
      // The retry object sets the delay and decides which failures are worth a log line, so a port
      // that stays blocked need not fill the log.
      const ListenerRetry::Step step = retry.failed();
      if (step.log) {
        const std::string note = transport_.note();
        plugin_log_at(LOG_WARNING, "SRT listener on port %d could not open (%s), attempt %d: retrying in %d ms", port_,
                      note.empty() ? "unknown error" : note.c_str(), step.attempt, step.delay_ms);
      }
      sleep_steps(stop_, step.delay_ms, 50);
    } else {
      if (const int before = retry.succeeded())
        plugin_log_at(LOG_INFO, "SRT listener on port %d open again after %d failed attempt(s)", port_, before);
      sleep_steps(stop_, 200, 50);
    }
    // Done between two runs on the thread that reads, so no session is in use when the transport
    // closes.
    if (transport_.reset_requested()) transport_.close();
  }
}

// An empty image fails the size check. That is how a slate that could not be drawn is skipped.
void PortReceiver::output_slate(const std::vector<std::uint8_t>& bgra) {
  if (bgra.size() != static_cast<std::size_t>(kSlateWidth) * kSlateHeight * 4) return;
  obs_source_frame f{};
  f.data[0] = const_cast<std::uint8_t*>(bgra.data());
  f.linesize[0] = kSlateWidth * 4;
  f.width = kSlateWidth;
  f.height = kSlateHeight;
  f.format = VIDEO_FORMAT_BGRA;
  f.timestamp = static_cast<std::uint64_t>(now_ns());
  f.full_range = true;
  std::lock_guard<std::mutex> g(lock_);
  if (main_) obs_source_output_video(main_->source, &f);
}

// About once a second: announces this receiver on the network, shows a waiting or reconnecting
// picture while no PC is connected, and looks for the control file.
void PortReceiver::beacon_loop() {
  kvos::name_this_thread("korvanel-beacon");
  kvos::UdpSocket sock = kvos::UdpSocket::create();
  if (sock.valid()) sock.set_broadcast();
  const std::string text = beacon_text(port_);
  std::vector<std::uint8_t> waiting, reconnecting;
  // The slates are drawn once, when the thread starts, so hooks set later give this receiver none.
  // The report hook below is read afresh each time.
  if (const SrtSourceHooks* h = g_hooks.load(); h && h->slate) {
    if (!h->slate("Waiting for the gaming PC", "Korvanel connects by itself when the gaming PC starts sending", &waiting))
      waiting.clear();
    if (!h->slate("Reconnecting to the gaming PC", "The picture comes back by itself", &reconnecting))
      reconnecting.clear();
  }
  std::vector<std::uint32_t> addresses;
  for (long pass = 0; !stop_.load(); ++pass) {
    // Lists the adapters again every 11 passes, roughly 11 seconds, so a changed network is picked
    // up. In between, the last addresses are used, and none are if the listing failed.
    if (pass % 11 == 0) {
      std::vector<kvos::AdapterAddress> adapters;
      addresses.clear();
      if (kvos::enumerate_adapter_addresses(&adapters))
        addresses = beacon_addresses(adapters, *kvos::network_profile_source());
    }
    const bool connected = connected_.load();
    if (sock.valid() && beacon_due(connected, kvplugin::ctl_paired()))
      for (std::uint32_t a : addresses) sock.send_to(text.data(), text.size(), a, kBeaconPort);
    switch (slate_due(connected, connected_once_.load(), now_ns() - disconnect_ns_.load())) {
      case Slate::waiting: output_slate(waiting); break;
      case Slate::reconnecting: output_slate(reconnecting); break;
      case Slate::none: break;
    }
    sleep_steps(stop_, 1000, 100);
    if (stop_.load()) break;
    // The control file asks for a test report; the first receiver to see it takes it.
    const std::string folder = kvplugin::user_runtime_folder();
    if (!folder.empty()) {
      const std::string path = folder + "/" + kControlFileName;
      std::string body;
      kvos::FileInfo info;
      if (kvos::path_info(path, false, &info) && info.type == kvos::FileType::regular) {
        kvcore::read_small_file(path, 4096, &body);
        // Removed before it is acted on, so a request is served once. This also removes a file
        // that does not ask for a report.
        kvos::remove_file(path);
        if (control_file_wants_report(body)) {
          const SrtSourceHooks* h = g_hooks.load();
          if (h && h->report) {
            plugin_log_at(LOG_INFO, "control file: a test report was asked for");
            h->report();
          } else {
            plugin_log_at(LOG_INFO, "control file: a test report was asked for, but this plug-in has no report");
          }
        }
      }
    }
  }
}

// Every 10 seconds turns the gathered sums into one log line, updates the render delay offset and
// publishes the delay figures that health() shows.
void PortReceiver::stats_loop() {
  kvos::name_this_thread("korvanel-stats");
  std::uint64_t cpu_before = 0;
  std::int64_t wall_before = 0;
  while (!stop_.load()) {
    sleep_steps(stop_, 10'000, 100);
    if (stop_.load()) break;
    if (!connected_.load()) {
      if (waiting_.pass_waiting())
        plugin_log_at(LOG_INFO, "port %d: waiting for the gaming PC (%d s)", port_, waiting_.seconds());
      continue;
    }
    Stats& s = stats_;
    StatsLine line;
    const std::int64_t now = now_ns();
    double vhead = 0, game = 0, decode = 0;
    long game_n = 0;
    {
      std::lock_guard<std::mutex> g(s.lock);
      OffsetPass p;
      // When offset_correction declines, the samples stay and the next pass adds to them.
      if (offset_correction(s.delay_sum, s.delay_n, s.offset_ns, frame_interval_, &p)) {
        s.delay_sum = 0;
        s.delay_n = 0;
        ++s.passes;
        s.offset_ns = p.offset_ns;
        s.mean_ms = p.mean_ns / 1e6;
      }
      line.render_delay_ms = s.mean_ms;
      line.offset_ms = s.offset_ns / 1e6;
      vhead = s.vhead_n ? s.vhead_sum / static_cast<double>(s.vhead_n) : 0;
      // Averaged over the whole connection, unlike the picture's headroom, whose sums restart with
      // each pass.
      line.headroom_audio_ms = s.ahead_n ? s.ahead_sum / static_cast<double>(s.ahead_n) : 0;
      s.vhead_sum = 0;
      s.vhead_n = 0;
      game = s.game_sum;
      decode = s.decode_sum;
      game_n = s.game_n;
      s.game_sum = s.decode_sum = 0;
      s.game_n = 0;
    }
    // Reads and clears in one step, so nothing counted by another thread in between is lost.
    line.video = s.video.exchange(0);
    line.audio = s.audio.exchange(0);
    line.headroom_video_ms = vhead;
    const std::int64_t last = last_packet_ns_.load();
    line.last_packet_ms = last ? static_cast<double>(now - last) / 1e6 : -1;
    const kvplugin::ClockHint hint = kvplugin::srt_clock_hint();
    if (game_n > 0) {
      const double rtt_ms = static_cast<double>(hint.rtt_ns) / 1e6;
      const GameDelay gd = game_delay(game / static_cast<double>(game_n), decode / static_cast<double>(game_n), rtt_ms,
                                      latency_ms_.load(), vhead, hint.fps);
      {
        std::lock_guard<std::mutex> g(s.lock);
        s.game = gd;
      }
      plugin_log_at(LOG_INFO, "%s", game_delay_line(gd, rtt_ms).c_str());
    } else {
      std::lock_guard<std::mutex> g(s.lock);
      // No picture in this period had a usable clock hint, so the old delay is no longer shown as
      // known.
      s.game.valid = false;
    }
    line.startup_drops = s.startup_drops;
    line.drift_ppm = s.drift_ppm;
    line.locked = s.locked;
    line.buffer_ms = s.buffer_ms;
    line.target_ms = s.target_ms;
    line.skew_ms = s.skew_ms;
    line.hold_err_ms = s.err_ms;
    line.epoch = s.epoch;
    line.clock_moves = s.moves;
    line.vqueue = s.vqueue;
    line.vqueue_dropped = s.vdropped;
    {
      std::lock_guard<std::mutex> g(lock_);
      line.tracks = track_count_;
    }
    {
      std::lock_guard<std::mutex> g(s.lock);
      for (int t = 0; t < 6; ++t) {
        line.gaps[t] = s.gaps[t];
        line.resets[t] = s.resets[t];
        line.residual_ms[t] = s.residual[t];
      }
    }
    const std::uint64_t cpu = kvos::process_cpu_ns();
    // The share of the whole machine: 2 s of CPU time in 10 s on 8 threads is 2.5 %. The first
    // pass has nothing to compare with. Passes spent waiting do not move the baseline, so the
    // first one after a reconnect averages over the wait as well.
    if (wall_before != 0 && now > wall_before)
      line.cpu_percent = static_cast<double>(cpu - cpu_before) * 100.0 / static_cast<double>(now - wall_before) /
                         std::max(1u, kvos::cpu_threads());
    cpu_before = cpu;
    wall_before = now;
    plugin_log_at(LOG_INFO, "%s", stats_line(line).c_str());
    for (const std::string& w : stats_warnings(line)) plugin_log_at(LOG_WARNING, "%s", w.c_str());
    // Tells the waiting counter that a PC was there.
    waiting_.connected();
  }
}

// The plug-in-wide list of port receivers, newest first.
std::mutex g_list_lock;
std::vector<PortReceiver*> g_list;

// Finds or makes the receiver of a port, with one reference for the caller. Looking up and adding
// under one lock keeps two sources from making two receivers for the same port.
PortReceiver* receiver_get(int port) {
  std::lock_guard<std::mutex> g(g_list_lock);
  for (PortReceiver* r : g_list)
    if (r->port() == port) {
      ++r->refs;
      return r;
    }
  auto* r = new PortReceiver(port);
  r->refs = 1;
  g_list.insert(g_list.begin(), r);
  {
    // Also listed in the shared state, where the rest of the plug-in finds it. receiver_release
    // takes it off both lists.
    kvplugin::SrtShared& sh = kvplugin::srt_shared();
    std::lock_guard<std::mutex> l(sh.receivers_lock);
    sh.receivers.push_back(r);
  }
  ++g_receivers;
  r->start();
  return r;
}

// Gives back one reference. The last one removes the receiver from both lists before stopping it,
// so nobody can find it there while it is being deleted.
void receiver_release(PortReceiver* r) {
  {
    std::lock_guard<std::mutex> g(g_list_lock);
    if (--r->refs > 0) return;
    g_list.erase(std::remove(g_list.begin(), g_list.end(), r), g_list.end());
  }
  {
    kvplugin::SrtShared& sh = kvplugin::srt_shared();
    std::lock_guard<std::mutex> l(sh.receivers_lock);
    sh.receivers.erase(std::remove(sh.receivers.begin(), sh.receivers.end(), r), sh.receivers.end());
  }
  // No list lock is held here: joining the threads can take a while.
  r->stop();
  delete r;
  --g_receivers;
}

// Once this returns, no receiver thread can output to the source, since they do so under the same
// lock. The caller must not hold lock_, which is not recursive.
void detach_slots(SourceState* st) {
  PortReceiver* r = st->rx;
  if (!r) return;
  std::lock_guard<std::mutex> g(r->lock_);
  if (r->main_ == st) r->main_ = nullptr;
  for (auto& t : r->tracks_)
    if (t == st) t = nullptr;
}

// Runs at creation and at each settings change. An unchanged port keeps its receiver, and so its
// running session.
void srt_source_attach(SourceState* st, obs_data_t* settings) {
  const int port = static_cast<int>(std::clamp<long long>(obs_data_get_int(settings, "port"), 1024, 65535));
  const int track = static_cast<int>(obs_data_get_int(settings, "track"));
  if (st->rx) {
    // Done even when the port stays the same, because the track may have changed and the old slot
    // must not keep playing.
    detach_slots(st);
    if (st->port != port) {
      receiver_release(st->rx);
      st->rx = nullptr;
    }
  }
  if (!st->rx) st->rx = receiver_get(port);
  st->port = port;
  // Setting 3 becomes slot 2; 0 or anything out of range becomes -1, no sound.
  st->track = track >= 1 && track <= 6 ? track - 1 : -1;
  PortReceiver* r = st->rx;
  std::lock_guard<std::mutex> g(r->lock_);
  // Shared by the whole receiver, so the source attached or updated last decides.
  r->buffer_ms_.store(static_cast<int>(std::clamp<long long>(obs_data_get_int(settings, "buffer_ms"), 0, 3000)));
  if (st->main) {
    // Turns off OBS's own buffering of asynchronous video; output_loop already times each picture.
    obs_source_set_async_unbuffered(st->source, true);
    r->main_ = st;
    r->latency_ms_.store(static_cast<int>(std::clamp<long long>(obs_data_get_int(settings, "srt_latency_ms"), 20, 8000)));
    r->hw_decode_.store(obs_data_get_bool(settings, "hw_decode"));
  }
  // The latest source takes the slot. detach_slots clears only slots that still point to its own
  // source, so the one replaced cannot remove its successor.
  if (st->track >= 0) r->tracks_[st->track] = st;
}

// The automatic track sources: the tick's check (plug-in wide) and the work on OBS's UI thread.
std::mutex g_track_check_lock;
TrackCheck g_track_check;
// The setup generation the check last saw, guarded by g_track_check_lock.
std::uint32_t g_setup_seen = 0;
std::atomic<int> g_ticks{0};

// The private settings come with a reference that must be released.
bool marked(obs_source_t* s) {
  obs_data_t* p = obs_source_get_private_settings(s);
  const bool m = obs_data_get_bool(p, kvplugin::kAutoMark);
  obs_data_release(p);
  return m;
}

// Takes the source out of every scene and group that holds it (removing a source alone leaves
// its items behind in the scenes).
void remove_from_scenes(obs_source_t* source) {
  // Collects the matching items of each scene first and removes them afterwards, so the item list
  // does not change while it is being walked.
  obs_enum_scenes(
      [](void* p, obs_source_t* s) {
        return kvplugin::from_obs_or<bool>(false, "listing the scenes", [&]() -> bool {
          obs_scene_t* scene = obs_scene_from_source(s);
          if (!scene) return true;
          std::vector<obs_sceneitem_t*> items;
          struct Find {
            obs_source_t* source;
            std::vector<obs_sceneitem_t*>* items;
          } f{static_cast<obs_source_t*>(p), &items};
          obs_scene_enum_items(
              scene,
              [](obs_scene_t*, obs_sceneitem_t* item, void* q) {
                return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
                  auto* f = static_cast<Find*>(q);
                  if (obs_sceneitem_get_source(item) == f->source) {
                    // Keeps the item alive until the second loop, which gives the reference back.
                    obs_sceneitem_addref(item);
                    f->items->push_back(item);
                  }
                  return true;
                });
              },
              &f);
          for (obs_sceneitem_t* item : items) {
            obs_sceneitem_remove(item);
            obs_sceneitem_release(item);
          }
          return true;
        });
      },
      source);
}

// Makes the marked track sources match the tracks being sent: adds missing ones, renames others
// and removes the surplus. The tick queues it for later, so it reads the receivers again instead
// of relying on what the tick saw.
void auto_tracks_apply(void*) {
  kvplugin::from_obs("the audio track sources' setup", [&] {
    bool found = false;
    int count = 0, port = kSrtDefaultPort;
    std::vector<std::string> names;
    bool attached[6] = {};
    {
      // Only read here: making or removing a source below takes the list lock again.
      std::lock_guard<std::mutex> list(g_list_lock);
      for (PortReceiver* x : g_list) {
        std::lock_guard<std::mutex> g(x->lock_);
        if (!x->main_) continue;
        // The PC left before the task ran, so its track count no longer says which sources belong.
        if (!x->connected_.load()) return;
        found = true;
        port = x->port();
        count = std::min(x->track_count_, 6);
        names = x->track_names_locked();
        // Counts sources with or without the automatic mark, so a track someone attached by hand
        // gets no second source.
        for (int t = 0; t < 6; ++t) attached[t] = x->tracks_[t] != nullptr;
        break;
      }
    }
    if (!found) return;
    struct Found {
      obs_source_t* game = nullptr;
      obs_source_t* tracks[6] = {};
    } f;
    obs_enum_sources(
        [](void* p, obs_source_t* s) {
          return kvplugin::from_obs_or<bool>(false, "listing the sources", [&]() -> bool {
            auto* f = static_cast<Found*>(p);
            const char* id = obs_source_get_unversioned_id(s);
            // Only sources carrying the automatic mark are considered; those made by hand are not
            // renamed or removed.
            if (!id || !marked(s)) return true;
            // Each source found is held by a reference until the releases at the end.
            if (!std::strcmp(id, kSrtSourceId) && !f->game) f->game = obs_source_get_ref(s);
            if (!std::strcmp(id, kSrtTrackSourceId)) {
              obs_data_t* d = obs_source_get_settings(s);
              const long long t = obs_data_get_int(d, "track");
              obs_data_release(d);
              if (t >= 1 && t <= 6 && !f->tracks[t - 1]) f->tracks[t - 1] = obs_source_get_ref(s);
            }
            return true;
          });
        },
        &f);
    if (!f.game) {
      // Slots that found nothing are null, which obs_source_release accepts.
      for (obs_source_t* t : f.tracks) obs_source_release(t);
      return;
    }
    // The first scene holding the game source's name.
    struct SceneFind {
      const char* name;
      obs_scene_t* scene = nullptr;
    } sf{obs_source_get_name(f.game)};
    obs_enum_scenes(
        [](void* p, obs_source_t* s) {
          return kvplugin::from_obs_or<bool>(false, "listing the scenes", [&]() -> bool {
            auto* sf = static_cast<SceneFind*>(p);
            obs_scene_t* scene = obs_scene_from_source(s);
            if (scene && obs_scene_find_source(scene, sf->name)) {
              // Returning false next ends the search, so the first matching scene is the one held.
              sf->scene = obs_scene_get_ref(scene);
              return false;
            }
            return true;
          });
        },
        &sf);
    int added = 0, removed = 0;
    // With three tracks sent, 1 to 3 are renamed or created as needed, and marked sources for 4 to
    // 6 are removed.
    for (int k = 1; k <= 6; ++k) {
      const std::string& n = names[static_cast<std::size_t>(k - 1)];
      const std::string wanted = n.empty() ? "Korvanel: Track " + std::to_string(k) : "Korvanel: " + n;
      obs_source_t* t = f.tracks[k - 1];
      if (k <= count && t) {
        if (wanted != obs_source_get_name(t)) {
          const std::string u = kvplugin::unique_source_name(wanted);
          if (!u.empty()) obs_source_set_name(t, u.c_str());
        }
      } else if (k <= count && !attached[k - 1] && sf.scene) {
        const std::string u = kvplugin::unique_source_name(wanted);
        if (u.empty()) continue;
        obs_data_t* d = obs_data_create();
        obs_data_set_int(d, "track", k);
        // On the port whose gaming PC sends the track: a track source of another port would stay silent.
        obs_data_set_int(d, "port", port);
        obs_source_t* s = obs_source_create(kSrtTrackSourceId, u.c_str(), d, nullptr);
        obs_data_release(d);
        if (s) {
          obs_data_t* p = obs_source_get_private_settings(s);
          // The mark is how later runs recognise this source as one of their own.
          obs_data_set_bool(p, kvplugin::kAutoMark, true);
          obs_data_release(p);
          obs_scene_add(sf.scene, s);
          // The scene item holds its own reference, so the one from creation can go.
          obs_source_release(s);
          ++added;
        }
      } else if (k > count && t) {
        remove_from_scenes(t);
        obs_source_remove(t);
        ++removed;
      }
    }
    for (obs_source_t* t : f.tracks) obs_source_release(t);
    obs_source_release(f.game);
    obs_scene_release(sf.scene);
    if (added || removed) {
      plugin_log_at(LOG_INFO,
                    "auto setup: %d audio track source(s) added, %d removed (the gaming PC sends %d track(s))", added,
                    removed, count);
      kvplugin::obs_frontend().save();
    }
  });
}

// Does two jobs for the connected main source: checks about once a second whether the track
// sources need work, and measures how late OBS renders the pictures it was given.
void srt_source_tick(void* data, float) {
  kvplugin::from_obs("the SRT source's tick", [&] {
    auto* st = static_cast<SourceState*>(data);
    PortReceiver* r = st->rx;
    if (!st->main || !r || !r->connected_.load()) return;
    // True on every 60th tick, about once a second at 60 fps. The counter is shared, so several
    // main sources together reach it sooner.
    if (g_ticks.fetch_add(1) % 60 == 59) {
      int count;
      std::vector<std::string> names;
      {
        std::lock_guard<std::mutex> g(r->lock_);
        count = std::min(r->track_count_, 6);
        names = r->track_names_locked();
      }
      // Drops the names of tracks that are not sent, so changes to those do not trigger a setup.
      names.resize(static_cast<std::size_t>(std::max(count, 0)));
      bool go;
      {
        std::lock_guard<std::mutex> g(g_track_check_lock);
        const std::uint32_t generation = kvplugin::srt_shared().setup_generation.load();
        // A new setup generation forgets what was already checked, so the tracks are looked at
        // afresh.
        if (generation != g_setup_seen) {
          g_setup_seen = generation;
          g_track_check.reset();
        }
        go = g_track_check.check(count, names);
      }
      // Queued without waiting, so creating and removing sources does not hold up the frame.
      if (go) obs_queue_task(OBS_TASK_UI, auto_tracks_apply, nullptr, false);
    }
    Stats& s = r->stats_;
    const std::int64_t frame_time = static_cast<std::int64_t>(obs_get_video_frame_time());
    std::lock_guard<std::mutex> g(s.lock);
    if (s.last_out_local == 0 || s.last_out_local == s.last_measured_local) return;
    // A picture handed over within the last millisecond may not be in this frame yet. It is not
    // marked as measured, so the next tick tries again.
    if (now_ns() - s.last_out_at <= 1'000'000) return;
    // The frame's time minus the picture's stamp: a picture stamped 1,000 ms and rendered in the
    // frame of 1,012 ms is 12 ms late.
    const std::int64_t d = frame_time - s.last_out_local;
    if (render_delay_kept(d)) {
      s.delay_sum += static_cast<double>(d);
      ++s.delay_n;
    }
    // Set even when the delay was rejected, so the same picture is not tried again.
    s.last_measured_local = s.last_out_local;
  });
}

void srt_destroy(void* data);

// A create that throws is undone before OBS refuses the source: no receiver may keep its state.
void* srt_create(obs_data_t* settings, obs_source_t* source, bool main) {
  SourceState* st = nullptr;
  void* made = kvplugin::from_obs_or<void*>(nullptr, "creating an SRT source", [&]() -> void* {
    st = new SourceState;
    st->source = source;
    st->main = main;
    srt_source_attach(st, settings);
    return st;
  });
  // srt_source_attach may already have taken a receiver or a slot when it threw; srt_destroy
  // handles both, and a null `rx` as well.
  if (!made && st) srt_destroy(st);
  return made;
}

void srt_destroy(void* data) {
  kvplugin::from_obs("destroying an SRT source", [&] {
    auto* st = static_cast<SourceState*>(data);
    // Must come before the release, which can delete the receiver, and before the delete, since
    // the slots point to `st`.
    detach_slots(st);
    if (st->rx) receiver_release(st->rx);
    delete st;
  });
}

void srt_update(void* data, obs_data_t* settings) {
  kvplugin::from_obs("updating an SRT source's settings",
                     [&] { srt_source_attach(static_cast<SourceState*>(data), settings); });
}

obs_properties_t* srt_properties(void* data, bool main) {
  return kvplugin::from_obs_or<obs_properties_t*>(nullptr, "an SRT source's properties", [&]() -> obs_properties_t* {
    auto* st = static_cast<SourceState*>(data);
    obs_properties_t* props = obs_properties_create();
    obs_property_t* list = obs_properties_add_list(props, "track", "Audio track from the gaming PC",
                                                   OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    if (main) obs_property_list_add_int(list, "None (video only)", 0);
    std::vector<std::string> names(6);
    // Before a source is attached there are no stream titles, so the names come from the
    // separately sent list alone.
    if (st && st->rx) {
      std::lock_guard<std::mutex> g(st->rx->lock_);
      names = st->rx->track_names_locked();
    } else {
      const std::vector<std::string> sent = kvplugin::srt_track_names();
      for (int t = 0; t < 6; ++t)
        names[static_cast<std::size_t>(t)] = track_name(t + 1, "", sent[static_cast<std::size_t>(t)]);
    }
    for (int t = 1; t <= 6; ++t)
      obs_property_list_add_int(list, track_caption(t, names[static_cast<std::size_t>(t - 1)]).c_str(), t);
    obs_properties_add_int(props, "port", "Port (same as the gaming PC, default 9000)", 1024, 65535, 1);
    if (main) obs_properties_add_int(props, "srt_latency_ms", "Network latency buffer (ms)", 20, 8000, 10);
    obs_properties_add_int(props, "buffer_ms", "Extra buffer (ms, shared by all tracks)", 0, 3000, 10);
    if (main) obs_properties_add_bool(props, "hw_decode", "Hardware decoding (GPU)");
    return props;
  });
}

}  // namespace

// Plays a recorded stream through the same Connection as a live session and reports what was
// decoded. No source is attached, so the pictures and sound go nowhere.
bool srt_packet_loop_file(const std::string& path, SrtLoopFigures* out, bool hw_decode) {
  kvos::OpenOptions o;
  o.read = true;
  kvos::File file = kvos::File::open(path, o);
  if (!file.valid()) return false;
  PortReceiver r(0);  // no threads: only the connection's own picture output runs
  r.hw_decode_.store(hw_decode);
  // The reader borrows `file`, which is declared before the Connection and so outlives it. A read
  // error ends the stream just as the end of the file does.
  Connection c(r, [&file](std::uint8_t* buf, int size) -> std::int64_t {
    const std::int64_t n = file.read(buf, static_cast<std::size_t>(size));
    return n > 0 ? n : kReadEnd;
  });
  if (!c.open()) return false;
  c.run();
  // Read while the Connection is still open, because close() empties the stream list.
  out->pictures = c.decoded_pictures();
  out->sound_frames = c.sound_frames();
  out->video = c.has_video();
  out->unshown = c.unshown_pictures();
  {
    std::lock_guard<std::mutex> g(r.lock_);
    out->sound_tracks = r.track_count_;
  }
  return true;
}

// Maps FFmpeg's pixel formats to OBS's. YUVJ420P has the same layout as YUV420P, and output_loop
// handles its full range separately. Anything else, such as 10-bit video, is not shown.
int srt_obs_video_format(int av_format) {
  switch (av_format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return VIDEO_FORMAT_I420;
    case AV_PIX_FMT_NV12: return VIDEO_FORMAT_NV12;
    default: return VIDEO_FORMAT_NONE;
  }
}

void set_srt_source_hooks(const SrtSourceHooks* hooks) { g_hooks.store(hooks); }

int srt_receiver_count() { return g_receivers.load(); }

void register_srt_sources() {
  static std::atomic<bool> done{false};
  // The exchange lets only the first call register; later calls do nothing.
  if (done.exchange(true)) return;
  obs_source_info main{};
  main.id = kSrtSourceId;
  main.type = OBS_SOURCE_TYPE_INPUT;
  // Asynchronous video lets output_loop push pictures from its own thread instead of drawing them
  // during OBS's render.
  main.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE;
  main.icon_type = OBS_ICON_TYPE_GAME_CAPTURE;
  main.get_name = [](void*) -> const char* { return "Korvanel"; };
  main.create = [](obs_data_t* s, obs_source_t* src) { return srt_create(s, src, true); };
  main.destroy = srt_destroy;
  main.update = srt_update;
  // Only the main source ticks, since the track check and the delay measurement both need the
  // picture.
  main.video_tick = srt_source_tick;
  main.get_defaults = [](obs_data_t* s) {
    kvplugin::from_obs("the SRT source's defaults", [&] {
      obs_data_set_default_int(s, "track", 1);
      obs_data_set_default_int(s, "port", kSrtDefaultPort);
      obs_data_set_default_int(s, "srt_latency_ms", 120);
      obs_data_set_default_int(s, "buffer_ms", 40);
      obs_data_set_default_bool(s, "hw_decode", true);
    });
  };
  main.get_properties = [](void* d) { return srt_properties(d, true); };
  // OBS copies the structure, so a local variable is enough.
  obs_register_source(&main);

  obs_source_info track{};
  track.id = kSrtTrackSourceId;
  track.type = OBS_SOURCE_TYPE_INPUT;
  track.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;
  track.icon_type = OBS_ICON_TYPE_AUDIO_OUTPUT;
  track.get_name = [](void*) -> const char* { return "Korvanel Audio Track"; };
  track.create = [](obs_data_t* s, obs_source_t* src) { return srt_create(s, src, false); };
  track.destroy = srt_destroy;
  track.update = srt_update;
  track.get_defaults = [](obs_data_t* s) {
    kvplugin::from_obs("the audio track source's defaults", [&] {
      // Starts at 2 because the main source plays track 1 by default.
      obs_data_set_default_int(s, "track", 2);
      obs_data_set_default_int(s, "port", kSrtDefaultPort);
      obs_data_set_default_int(s, "buffer_ms", 40);
    });
  };
  track.get_properties = [](void* d) { return srt_properties(d, false); };
  obs_register_source(&track);
}

}  // namespace kvsources
