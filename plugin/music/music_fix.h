#pragma once
// The one-click fix a music check can offer: take the music source off the tracks that must stay
// free of it, only while OBS is idle and unchanged since the check, and the undo that puts back
// exactly the tracks the fixes took away. The OBS side comes in through `FixHost`.
#include <cstdint>
#include <string>

#include "plugin/core/command_dispatch.h"
#include "plugin/music/music_state.h"

namespace kvmusic {

class FixHost {
 public:
  virtual ~FixHost() = default;
  virtual bool closing() = 0;
  // The request handler is busy, OBS has not finished loading, or a collection or profile change
  // is under way.
  virtual bool obs_busy() = 0;
  virtual bool check_running() = 0;       // a music check runs and has not finished
  virtual bool replay_restarting() = 0;   // the check's replay-buffer mark is set
  // Anything on air (the on-air snapshot refreshed first) and the on-air generation.
  virtual bool outputs_busy(std::int32_t* generation) = 0;
  virtual std::uint32_t change_counter() = 0;  // the live state's binding generation
  virtual void snapshot(OutputSnapshot* out) = 0;
  // The mixers of the source with that UUID; false when it is gone.
  virtual bool mixers(const char* uuid, std::uint32_t* out) = 0;
  virtual void set_mixers(const char* uuid, std::uint32_t mixers) = 0;
};

inline constexpr char kFixStale[] = "That result is out of date. Run the check again on your Gaming PC.";
inline constexpr char kFixOutputs[] = "Stop streaming, recording, replay buffer, virtual camera and projector, then try again.";
inline constexpr char kFixChanged[] = "OBS changed since the check. Run it again on your Gaming PC.";
inline constexpr char kFixGone[] = "That sound is no longer in OBS on this PC.";
inline constexpr char kFixAlreadyOff[] = "Those tracks are already off. Run the check again on your Gaming PC.";
inline constexpr char kFixRace[] = "Something started in OBS while you clicked, so nothing was changed.";
inline constexpr char kFixClosing[] = "OBS is closing.";
inline constexpr char kFixKept[] = "OBS kept the old tracks, so nothing was changed.";
inline constexpr char kFixBusy[] = "OBS is busy. Try again in a moment.";
inline constexpr char kFixCheckRuns[] = "Music check (Preview) is running. Try again when it has finished.";
inline constexpr char kFixReplay[] = "OBS is restarting the replay buffer. Try again in a moment.";
inline constexpr char kFixNothingToUndo[] = "There is nothing to undo.";
inline constexpr char kFixUnknown[] = "Unknown music command.";

class MusicFix {
 public:
  // At phase 4 of a check: the offer (or none) from its findings.
  void offer_make(const MusicCheckState& s, std::uint32_t change_counter);
  void withdraw() { offer_id_ = 0; }
  OfferView offer() const { return {offer_id_, tracks_, other_}; }
  std::uint32_t undo_mask() const { return undo_mask_; }

  // "mc fix <id>" (an id no offer can have is out of date) and "mc undo".
  kvplugin::FeatureAnswer apply(FixHost& host, long long id);
  kvplugin::FeatureAnswer undo(FixHost& host);

 private:
  const char* busy_text(FixHost& host);
  kvplugin::FeatureAnswer error(const char* why) const;
  kvplugin::FeatureAnswer ok(const char* did, std::uint32_t tracks, bool on_air) const;

  std::uint32_t offer_id_ = 0, counter_ = 1, tracks_ = 0;
  bool other_ = false;
  std::uint32_t change_counter_ = 0;
  OutputSnapshot snapshot_{};
  std::string uuid_;
  std::uint32_t undo_mask_ = 0;
  std::string undo_uuid_;
};

}  // namespace kvmusic
