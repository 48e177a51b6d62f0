#pragma once
// The receiver's text commands (request kind 11): routed by their prefix to the feature that
// understands them, each feature's JSON answer written into slot B of the card block with the
// request's ids. A feature that this plug-in does not have answers with a refusal of its own.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "receiver/bridge/text_slot_blocks.h"

namespace kvplugin {

inline constexpr std::size_t kCardCacheSize = 16;
inline constexpr std::size_t kCardNameMax = 127;

// A feature's answer to one command.
struct FeatureAnswer {
  bool ok = false;
  std::string json;  // empty when the feature gave none
};

// The features behind the prefixes. An empty function means the feature is not in this plug-in.
struct CommandFeatures {
  using Text = std::function<FeatureAnswer(std::string_view rest)>;
  Text live_studio_sound;  // "ls "
  Text local_delay;        // "local "
  Text projector;          // "proj "
  Text self_sync;          // "self "
  Text channels;           // "chan "
  std::function<FeatureAnswer(long fix)> music_fix;
  std::function<FeatureAnswer()> music_undo;
  std::function<std::uint32_t()> music_undo_count;
  // The capture card handler: (kind name, JSON request) -> JSON answer (empty when none).
  std::function<std::string(std::string_view kind, const std::string& request)> card;
};

// The value of the first "why" member of a JSON answer, or "Couldn't do that".
std::string answer_why(std::string_view json);

// Escapes a text for a JSON string: bytes 0..31 as \u00XX, '"' and '\' with a backslash.
std::string json_escape(std::string_view text);

class CommandDispatcher {
 public:
  explicit CommandDispatcher(const kvos::Clock& clock, CommandFeatures features = {})
      : clock_(clock), features_(std::move(features)) {}

  // The card block's slots are written only while it is set (null: no card block).
  void set_card_block(kvbridge::TextSlotBlock* block) { card_block_ = block; }
  CommandFeatures& features() { return features_; }

  // Runs one command; `result` gets "ok" or the reason it failed. On OBS's UI thread.
  bool dispatch(std::string_view command, std::int32_t session_id, std::int32_t request_id, std::string* result);

  // Refreshes slot A with the capture card state.
  void card_state_publish();

  const std::vector<std::string>& card_cache() const { return card_cache_; }
  // Rebuilds the cache from a "card.list" answer.
  void rebuild_card_cache(std::string_view answer);

 private:
  bool prefixed(const FeatureAnswer& answer, std::int32_t session_id, std::int32_t request_id, std::string* result);
  bool card_command(std::string_view command, std::int32_t session_id, std::int32_t request_id, std::string* result);
  void write_b(std::int32_t session_id, std::int32_t request_id, std::string_view text);

  const kvos::Clock& clock_;
  CommandFeatures features_;
  kvbridge::TextSlotBlock* card_block_ = nullptr;
  std::vector<std::string> card_cache_;
};

}  // namespace kvplugin
