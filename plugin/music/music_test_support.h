#pragma once
// The music check's tests: a finished check to vary.
#include <cstring>

#include "plugin/music/music_state.h"

namespace kvmusic {

inline constexpr char kMusicUuid[] = "11111111-0000-4000-8000-000000000001";
inline constexpr char kDesktopUuid[] = "22222222-0000-4000-8000-000000000002";

inline Measure heard(double gain, double lag = 20) { return Measure{true, true, lag, gain, -20}; }
inline Measure silent() { return Measure{true, false, 0, 0.001, -90}; }

// A finished check: live track 1, VOD track 2 (Twitch, advanced), the music source on the gaming
// PC feeding tracks 1 and 2, a desktop capture in slot 1 on tracks 1 and 2, quiet phases quiet.
inline MusicCheckState finished_check(const char* music_uuid = kMusicUuid) {
  MusicCheckState s;
  s.cls.mode = OutMode::advanced;
  s.cls.service = Service::twitch;
  s.cls.live_track = 1;
  s.cls.vod = Vod::on;
  s.cls.vod_track = 2;
  s.cls.rec = Rec::tracks;
  s.cls.rec_tracks = 1;
  s.live_track = 1;
  s.capture_state = 1;
  s.capture_active = true;
  s.phase2_quiet = s.phase4_quiet = true;
  s.has_source = true;
  s.phase = 4;
  s.protected_mask = 2;
  s.effective_mixers = 3;
  std::strcpy(s.slot_uuid[0], music_uuid);
  std::strcpy(s.slot_uuid[1], kDesktopUuid);
  s.slot_mixers[0] = 3;
  s.slot_mixers[1] = 3;
  s.slot_count = 2;
  s.desktop_slots = 2;
  s.reference_slots = 2;
  for (int phase : {1, 3}) {
    s.records[track_record(phase, 1)] = heard(1.0);
    s.records[track_record(phase, 2)] = heard(0.9);
    s.records[slot_record(phase, 1)] = silent();
  }
  return s;
}

}  // namespace kvmusic
