/*
 * Connects the playback engine to the shared sound rings and reports its state as JSON. Starting
 * fills the mixer's slots from the blocks, runs the engine and then enters it in the shared output
 * role, where the tone request and the status report find it. The role holds a plain pointer, so
 * its mutex guards each use, and stopping clears the pointer before the engine is destroyed.
 */
#include "receiver/output/playback_output.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "receiver/bridge/camera_ring.h"
#include "receiver/core/json.h"
#include "receiver/core/live_role.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/output/camera_output.h"

namespace kvoutput {

namespace pb = kvvc::playback;

// The source holds pointers into the block and copies no sound, so the block must stay mapped
// while an engine uses it. The same goes for the two functions below.
PlaybackSource game_ring_source(const kvbridge::RxBlock* main) {
  return {kvbridge::rx_main_ring(main, false), kvbridge::kRxRingFrames, &main->ring_written, &main->ring_anchor_ns,
          &main->ring_anchor_frame};
}

PlaybackSource app_ring_source(const kvbridge::RxBlock* main, int t) {
  return {kvbridge::rx_audio_ring(main, t), kvbridge::kRxRingFrames, &main->track_written[t], &main->track_anchor_ns[t],
          &main->track_anchor_frame[t]};
}

PlaybackSource mic_ring_source(const kvbridge::RxBlock* aux) {
  return {kvbridge::rx_main_ring(aux, true), kvbridge::kRxRingFrames, &aux->ring_written, &aux->ring_anchor_ns,
          &aux->ring_anchor_frame};
}

// `main` must not be null; without `aux` slot 7 stays empty and silent. Slots, lanes, endpoint and
// offset are set before the engine thread starts, because the mixer has no lock of its own. The
// role is touched only after a successful start, so a failure leaves it as it was.
bool PlaybackOutput::start(const kvbridge::RxBlock* main, const kvbridge::RxBlock* aux,
                           const std::array<PlaybackLane, kPlaybackSlots>& lanes, const std::u16string& endpoint,
                           double offset_ms, pb::DeviceFactory factory) {
  engine_ = std::make_unique<PlaybackEngine>(std::move(factory), [] { return kvvc::qpc_now_ns(); });
  PlaybackMixer& m = engine_->mixer();
  m.set_slot(0, game_ring_source(main));
  // Track 0 goes to slot 1 and track 5 to slot 6; `lanes` follows the same numbering.
  for (int t = 0; t < 6; ++t) m.set_slot(t + 1, app_ring_source(main, t));
  if (aux) m.set_slot(7, mic_ring_source(aux));
  m.lanes = lanes;
  engine_->set_endpoint(endpoint);
  engine_->set_offset(offset_ms);
  if (!engine_->start()) {
    kvlog::out("Could not start the standalone playback worker.\n");
    engine_.reset();
    return false;
  }
  std::lock_guard<std::mutex> lock(output_role().role_mutex);
  output_role().engine = engine_.get();
  output_role().without_obs = true;
  return true;
}

void PlaybackOutput::reset() {
  if (engine_) engine_->request_reset();
}

void PlaybackOutput::stop() {
  if (!engine_) return;
  {
    // Once this lock is released, no status or tone call can still hold the engine pointer. The
    // block ends before the engine stops, so those callers do not wait for its thread.
    std::lock_guard<std::mutex> lock(output_role().role_mutex);
    output_role().engine = nullptr;
    // The role stays standalone as long as the camera is still publishing.
    output_role().without_obs = output_role().publishing;
  }
  engine_->stop();
  // Read after the stop, so the logged counters are final.
  const PlaybackStatus s = engine_->snapshot();
  kvlog::out("Playback: underruns %lld, reconnects %lld, resyncs %lld, limited %lld, last skew %.1f ms\n",
             static_cast<long long>(s.underruns), static_cast<long long>(s.reconnects),
             static_cast<long long>(s.resyncs), static_cast<long long>(s.limited), s.skew_ms);
  engine_.reset();
}

bool playback_tone() {
  // Held across the request so that stop cannot destroy the engine in between.
  std::lock_guard<std::mutex> lock(output_role().role_mutex);
  if (!output_role().engine) return false;
  output_role().engine->request_tone();
  return true;
}

namespace {

std::string hex_hr(std::int32_t hr) {
  char b[16];
  // Going through 32 unsigned bits first avoids sign extension where long has 64 bits: -1 prints
  // as 0xFFFFFFFF, not sixteen digits.
  std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  return b;
}

// Returns the value with its quotes, so callers add none.
std::string text(std::u16string_view wide) {
  return "\"" + kvobsimport::json_escape_u4(kvcore::utf8_from_wide_b(wide)) + "\"";
}

}  // namespace

// Null stands for no engine. The `limited` count and the speed correction are left out of the
// JSON.
std::string playback_status_json(const PlaybackStatus* s) {
  if (!s) return "{\"on\":false}";
  char b[400];
  std::snprintf(b, sizeof b,
                "{\"on\":true,\"state\":\"%s\",\"rate\":%u,\"channels\":%u,\"underruns\":%" PRIu64 ",\"reconnects\":%" PRIu64
                ",\"resyncs\":%" PRIu64 ",\"skew_ms\":%.1f,\"locked\":%s,\"hr\":\"%s\"}",
                playback_state_name(s->state), s->rate, s->channels, s->underruns, s->reconnects, s->resyncs, s->skew_ms,
                s->locked ? "true" : "false", hex_hr(s->hr).c_str());
  return b;
}

// Reports the saved role next to the one in effect, which can differ: `role` comes from the file,
// `active` from the running outputs. The file is read before the lock is taken, so disk access
// does not hold up others.
std::string role_status_json(const std::string& data_folder) {
  bool ok = true;
  const kvcore::LiveRole saved = kvcore::live_role_load(data_folder, &ok);
  std::string out = "{\"role\":\"";
  out += saved.standalone ? "standalone" : "obs";
  out += "\",\"file_ok\":";
  out += ok ? "true" : "false";
  out += ",\"endpoint\":" + text(saved.endpoint);
  out += ",\"offset_ms\":" + std::to_string(static_cast<long long>(std::llround(saved.offset_ms)));
  OutputRole& role = output_role();
  // Held to the end, because the publisher, camera and engine are used through the role's
  // pointers. The engine's snapshot takes its own mutex inside this one.
  std::lock_guard<std::mutex> lock(role.role_mutex);
  out += ",\"active\":\"";
  out += role.without_obs ? "standalone" : "obs";
  out += "\",\"camera\":{\"on\":";
  const CameraPublisher* publisher = role.publishing ? role.publisher : nullptr;
  out += publisher ? "true" : "false";
  out += ",\"published\":" + std::to_string(publisher ? publisher->published.load() : 0);
  if (publisher) {
    out += ",\"rejects\":" + publisher->camera_status_json();
    out += ",\"last_reject\":\"" + std::string(publish_failure_name(publisher->last_reason.load())) + "\"";
    out += ",\"last_error\":" + std::to_string(publisher->last_error.load());
  }
  // Without a camera these keys are absent, not empty, so a reader must allow for that.
  if (role.camera) {
    const kvvc::session::Snapshot c = role.camera->snapshot();
    char b[200];
    std::snprintf(b, sizeof b, ",\"device\":\"%s\",\"broker\":\"%s\",\"device_hr\":\"%s\",\"attempts\":%u",
                  kvvc::session::session_state_name(c.state), kvvc::session::broker_state_name(c.broker),
                  hex_hr(c.hr).c_str(), c.attempts);
    out += b;
    out += ",\"blocked\":\"" + kvobsimport::json_escape_u4(kvvc::session::camera_blocked_reason()) + "\"";
  }
  out += "},\"playback\":";
  if (role.engine) {
    const PlaybackStatus s = role.engine->snapshot();
    out += playback_status_json(&s);
  } else {
    out += playback_status_json(nullptr);
  }
  out += "}";
  return out;
}

// A failed listing shows as `ok` false, with `endpoints` still an array, so the JSON keeps its
// shape.
std::string audio_endpoints_json() {
  std::vector<pb::AudioEndpoint> list;
  const pb::HResult hr = pb::list_audio_endpoints(list);
  std::string out = "{\"ok\":";
  out += pb::failed(hr) ? "false" : "true";
  out += ",\"endpoints\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += "{\"id\":" + text(list[i].id) + ",\"name\":" + text(list[i].name) + ",\"default\":" +
           (list[i].is_default ? "true" : "false") + "}";
  }
  out += "]}";
  return out;
}

}  // namespace kvoutput
