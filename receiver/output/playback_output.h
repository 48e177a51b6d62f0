#pragma once
// Sound playback of the streaming PC without OBS for one run: the engine on the feed blocks' rings
// (slots 0-6 the main block's game and app rings, 7 the camera and mic block's microphone), its
// start and stop with the report line, and the role texts the panel shows (GET /api/role and GET
// /api/role/endpoints).
#include <array>
#include <memory>
#include <string>

#include "receiver/bridge/rx_block.h"
#include "receiver/output/playback_engine.h"

namespace kvoutput {

class PlaybackOutput {
 public:
  ~PlaybackOutput() { stop(); }
  // Builds and starts the engine with the sound server's outputs; false (and a line) when its
  // thread cannot start. `aux` may be null.
  bool start(const kvbridge::RxBlock* main, const kvbridge::RxBlock* aux, const std::array<PlaybackLane, kPlaybackSlots>& lanes,
             const std::u16string& endpoint, double offset_ms, kvvc::playback::DeviceFactory factory);
  // A new timeline of the feed: every ring anchors afresh.
  void reset();
  // Stops the engine and prints "Playback: ...".
  void stop();
  PlaybackEngine* engine() const { return engine_.get(); }

 private:
  std::unique_ptr<PlaybackEngine> engine_;
};

// The slots of the feed blocks' rings.
PlaybackSource game_ring_source(const kvbridge::RxBlock* main);
PlaybackSource app_ring_source(const kvbridge::RxBlock* main, int track);  // track 0..5
PlaybackSource mic_ring_source(const kvbridge::RxBlock* aux);

// GET /api/role: the saved role (from `data_folder`'s role file) and what runs now.
std::string role_status_json(const std::string& data_folder);
// POST /api/role/tone: 2 s of the test tone when the sound playback runs; false when it does not.
bool playback_tone();
// GET /api/role/endpoints.
std::string audio_endpoints_json();
// The "playback" object of the role text for a status (or without an engine).
std::string playback_status_json(const PlaybackStatus* status);

}  // namespace kvoutput
