/*
 * Connects four kinds of OBS source to one reader thread each. OBS calls the create, update and
 * destroy callbacks around a SourceState, which holds the settings, the sink and the thread. The
 * thread runs a FeedReader in a loop, and ObsSink wraps the pictures and sound it receives in OBS
 * structures and outputs them. Settings are copied into the reader's options when it starts, so a
 * change takes effect by stopping the thread, editing the state and starting again, in that order.
 */
#include "plugin/sources/obs_sources.h"

#include <obs-module.h>
#include <util/threading.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "plugin/core/live_state.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/sources/feed_reader.h"
#include "receiver/bridge/rx_feed.h"
#include "receiver/bridge/rx_reader.h"

namespace kvsources {

namespace {

constexpr char kGameInfo[] =
    "Pictures and game sound from your gaming PC, via the Korvanel Receiver on this PC.";
constexpr char kCameraInfo[] = "Camera from the gaming PC. Pick a camera in Korvanel on that PC.";
constexpr char kMicInfo[] = "Microphone from the gaming PC. Pick a mic in Korvanel on that PC.";
constexpr char kAppInfo[] = "One app's sound from your gaming PC (pick the apps in Korvanel on the gaming PC).";
constexpr char kNameCaption[] = "Receiver name (Advanced)";

// OBS's asynchronous video and audio of one source.
class ObsSink final : public MediaSink {
 public:
  explicit ObsSink(obs_source_t* source) : source_(source) {}

  // The three planes lie back to back without padding, so each start follows from the sizes before
  // it. For 640x360 the luma takes 230,400 bytes, U starts there, and V starts 320 * 180 = 57,600
  // bytes later, at 288,000.
  void output_picture(const std::uint8_t* i420, int width, int height, std::int64_t timestamp_ns) override {
    obs_source_frame frame{};
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    frame.data[0] = const_cast<std::uint8_t*>(i420);
    frame.data[1] = frame.data[0] + luma;
    frame.data[2] = frame.data[1] + static_cast<std::size_t>(width / 2) * (height / 2);
    frame.linesize[0] = static_cast<std::uint32_t>(width);
    frame.linesize[1] = frame.linesize[2] = static_cast<std::uint32_t>(width / 2);
    frame.width = static_cast<std::uint32_t>(width);
    frame.height = static_cast<std::uint32_t>(height);
    frame.timestamp = static_cast<std::uint64_t>(timestamp_ns);
    frame.format = VIDEO_FORMAT_I420;
    // This flag and the matrix and limits computed below must agree on limited range; a mismatch
    // would shift the colours.
    frame.full_range = false;
    video_format_get_parameters_for_format(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I420, frame.color_matrix,
                                           frame.color_range_min, frame.color_range_max);
    obs_source_output_video(source_, &frame);
  }
  // A null frame makes OBS drop the current picture, where sending nothing would leave the last
  // one standing.
  void clear_picture() override { obs_source_output_video(source_, nullptr); }
  void output_sound(const float* stereo, std::uint32_t frames, std::uint32_t rate, std::int64_t timestamp_ns) override {
    obs_source_audio audio{};
    audio.data[0] = reinterpret_cast<const std::uint8_t*>(stereo);
    audio.frames = frames;
    audio.speakers = SPEAKERS_STEREO;
    // Packed float, not planar, so both channels travel interleaved in data[0] alone. The frame
    // count is per channel: 480 frames are 960 floats.
    audio.format = AUDIO_FORMAT_FLOAT;
    audio.samples_per_sec = rate;
    audio.timestamp = static_cast<std::uint64_t>(timestamp_ns);
    obs_source_output_audio(source_, &audio);
  }

 private:
  obs_source_t* source_;
};

// One source instance, handed to OBS as an opaque pointer by create_kind and freed in destroy. The
// reader thread uses its sink and stop flag, so it must outlive that thread.
struct SourceState {
  obs_source_t* source = nullptr;
  FeedKind kind = FeedKind::game;
  std::string name;
  std::string app;
  ObsSink sink;
  std::thread thread;
  std::atomic<bool> stop{false};

  SourceState(obs_source_t* s, FeedKind k) : source(s), kind(k), sink(s) {}
};

// Given to the reader as a function rather than a value, so the interval can be asked for again if
// OBS's frame rate changes. At 60 fps it is about 16.7 million ns.
std::int64_t obs_tick() { return static_cast<std::int64_t>(obs_get_frame_interval_ns()); }

void reader_loop(SourceState* st, FeedReader::Options options) {
  os_set_thread_name(st->kind == FeedKind::app ? kAppThreadName : kReaderThreadName);
  FeedReader reader(std::move(options), st->sink, kvos::system_clock(), kvplugin::cue_guard());
  // The flag is looked at only between passes, so stopping waits for the current pass and its
  // sleep to end. A result of zero or less starts the next pass at once.
  while (!st->stop.load()) {
    const int ms = reader.pass();
    if (ms > 0) kvos::sleep_ms(static_cast<std::uint32_t>(ms));
  }
  reader.stop();
}

// Needs the previous thread joined already, since assigning to a joinable std::thread terminates
// the process.
void start_reader(SourceState* st) {
  // stop_reader leaves the flag set; without this reset a restarted loop would end before its
  // first pass.
  st->stop.store(false);
  FeedReader::Options options;
  options.kind = st->kind;
  options.receiver_name = st->name;
  options.app_name = st->app;
  options.tick = obs_tick;
  try {
    st->thread = std::thread(reader_loop, st, std::move(options));
  } catch (const std::system_error&) {
    // Without a reader the source shows nothing.
  }
}

void stop_reader(SourceState* st) {
  // There is nothing to join after an earlier stop or when the thread could not be created.
  if (!st->thread.joinable()) return;
  st->stop.store(true);
  st->thread.join();
}

void read_settings(SourceState* st, obs_data_t* settings) {
  st->name = receiver_name_setting(obs_data_get_string(settings, "name"));
  if (st->kind == FeedKind::app) st->app = app_name_setting(obs_data_get_string(settings, "app"));
}

// Null when the source could not be made: OBS then refuses it and says so.
void* create_kind(obs_data_t* settings, obs_source_t* source, FeedKind kind) {
  return kvplugin::from_obs_or<void*>(nullptr, "creating a Korvanel source", [&]() -> void* {
    auto st = std::make_unique<SourceState>(source, kind);
    read_settings(st.get(), settings);
    if (kind == FeedKind::game) obs_source_set_async_unbuffered(source, true);
    // Comes after read_settings because the options are copied from the state here. The unique_ptr
    // then gives up ownership, and destroy takes it back.
    start_reader(st.get());
    return st.release();
  });
}

void destroy(void* data) {
  kvplugin::from_obs("destroying a Korvanel source", [&] {
    auto* st = static_cast<SourceState*>(data);
    // The join must come first: the thread still uses the state, and destroying a joinable
    // std::thread would terminate OBS.
    stop_reader(st);
    delete st;
  });
}

void update(void* data, obs_data_t* settings) {
  kvplugin::from_obs("updating a Korvanel source's settings", [&] {
    auto* st = static_cast<SourceState*>(data);
    // An app source restarts its reader on every update, even when nothing changed.
    if (st->kind == FeedKind::app) {
      stop_reader(st);
      read_settings(st, settings);
      start_reader(st);
      return;
    }
    const char* name = obs_data_get_string(settings, "name");
    // An empty name keeps the current one, and an unchanged name leaves the reader running without
    // a break. The stored name went through receiver_name_setting, so the new text must too before
    // the two are compared.
    if (!name || !*name || receiver_name_setting(name) == st->name) return;
    stop_reader(st);
    st->name = receiver_name_setting(name);
    start_reader(st);
  });
}

void get_defaults(obs_data_t* settings) {
  kvplugin::from_obs("a Korvanel source's defaults",
                     [&] { obs_data_set_default_string(settings, "name", kvbridge::kDefaultReceiverName); });
}

const char* info_of(const SourceState* st) {
  // OBS can ask for the properties of a source type without an instance, and then the data is
  // null.
  if (!st) return kGameInfo;
  switch (st->kind) {
    case FeedKind::camera:
      return kCameraInfo;
    case FeedKind::mic:
      return kMicInfo;
    case FeedKind::app:
      return kAppInfo;
    default:
      return kGameInfo;
  }
}

obs_properties_t* get_properties(void* data) {
  return kvplugin::from_obs_or<obs_properties_t*>(
      nullptr, "a Korvanel source's properties", [&]() -> obs_properties_t* {
        obs_properties_t* props = obs_properties_create();
        obs_properties_add_text(props, "info", info_of(static_cast<SourceState*>(data)), OBS_TEXT_INFO);
        obs_properties_add_text(props, "name", kNameCaption, OBS_TEXT_DEFAULT);
        return props;
      });
}

obs_properties_t* get_app_properties(void*) {
  return kvplugin::from_obs_or<obs_properties_t*>(
      nullptr, "the app sound source's properties", [&]() -> obs_properties_t* {
        obs_properties_t* props = obs_properties_create();
        obs_properties_add_text(props, "info", kAppInfo, OBS_TEXT_INFO);
        obs_property_t* list =
            obs_properties_add_list(props, "app", "App", OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
        kvbridge::RxMapping block;
        // The header is read only once the mapping is open. If either check fails the list stays
        // empty, but it is editable, so an app name can still be typed in.
        if (kvbridge::open_rx_mapping(block, kvbridge::kDefaultReceiverName, false, false) &&
            kvbridge::rx_load(block.header->magic) == kvbridge::kRxMagic) {
          for (const std::string& track : kvbridge::rx_read_tracks(block.header))
            obs_property_list_add_string(list, track.c_str(), track.c_str());
        }
        obs_properties_add_text(props, "name", kNameCaption, OBS_TEXT_DEFAULT);
        return props;
      });
}

// Fills in what the four types share. The caller must still set get_name and create, and may
// replace a callback, as the app source does with its properties.
obs_source_info base_info(const char* id, std::uint32_t flags, obs_icon_type icon) {
  obs_source_info info{};
  info.id = id;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = flags;
  info.icon_type = icon;
  info.destroy = destroy;
  info.update = update;
  info.get_defaults = get_defaults;
  info.get_properties = get_properties;
  return info;
}

}  // namespace

void register_sources() {
  static std::atomic<bool> done{false};
  // The exchange returns the old value, so even of two simultaneous callers just one sees false
  // and registers.
  if (done.exchange(true)) return;

  obs_source_info game = base_info(kGameSourceId, OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC |
                                                      OBS_SOURCE_DO_NOT_DUPLICATE,
                                   OBS_ICON_TYPE_GAME_CAPTURE);
  game.get_name = [](void*) -> const char* { return "Korvanel Gaming PC"; };
  game.create = [](obs_data_t* s, obs_source_t* src) { return create_kind(s, src, FeedKind::game); };
  obs_register_source(&game);

  obs_source_info camera = base_info(kCameraSourceId, OBS_SOURCE_ASYNC_VIDEO, OBS_ICON_TYPE_CAMERA);
  camera.get_name = [](void*) -> const char* { return "Korvanel: Camera"; };
  camera.create = [](obs_data_t* s, obs_source_t* src) { return create_kind(s, src, FeedKind::camera); };
  obs_register_source(&camera);

  obs_source_info mic = base_info(kMicSourceId, OBS_SOURCE_AUDIO, OBS_ICON_TYPE_AUDIO_INPUT);
  mic.get_name = [](void*) -> const char* { return "Korvanel: Mic"; };
  mic.create = [](obs_data_t* s, obs_source_t* src) { return create_kind(s, src, FeedKind::mic); };
  obs_register_source(&mic);

  obs_source_info app = base_info(kAppSourceId, OBS_SOURCE_AUDIO, OBS_ICON_TYPE_AUDIO_OUTPUT);
  app.get_name = [](void*) -> const char* { return "Korvanel Gaming PC app sound"; };
  app.create = [](obs_data_t* s, obs_source_t* src) { return create_kind(s, src, FeedKind::app); };
  app.get_properties = get_app_properties;
  obs_register_source(&app);
}

}  // namespace kvsources
