#pragma once
// The receiver's edit relay as far as the edit block goes, for tests of the plug-in's editor: each
// access opens the block anew, does one thing and unmaps it. Slot reading and writing are its own
// (the relay's side of the sequence-word protocol), so a fault in the plug-in's code is not
// mirrored here. Posting goes through the receiver's real request channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"

namespace kvtest {

enum class EditOpen { ready, absent, wrong_version };

struct EditSlotText {
  std::string text;
  std::uint32_t ticket_session = 0, ticket_request = 0;
  std::int64_t time_ns = 0;
};

// The relay's writer and reader of one slot (up to 50 tries, 1 ms apart while odd).
void relay_slot_write(kvedit::EditSlot& head, char* text, std::uint32_t ts, std::uint32_t tr, std::int64_t time_ns,
                      std::string_view body);
std::optional<EditSlotText> relay_slot_read(const kvedit::EditSlot& head, const char* text, std::uint32_t room);
// Keeps the slot's sequence word odd (a writer stuck inside), or lets it go.
void relay_slot_hold(kvedit::EditSlot& head, bool odd);

// The request tag: letter + first 8 bytes of SHA-256 of the text, 16 lower-case hex digits.
std::string edit_tag(char letter, std::string_view text);
// An envelope line {"kid":..,"gen":..,"grant":..,"ggen":..,"name":..,"local":..[,"sound_conn":..]}.
std::string edit_envelope(std::string_view kid, std::uint64_t gen, int grant, std::uint64_t ggen,
                          std::string_view name, int local, std::uint64_t sound_conn = 0);

class EditRelaySide {
 public:
  EditOpen open(kvos::SharedMapping& view, bool write) const;

  struct Posted {
    bool ok = false;
    std::string error;  // "old_plugin", "obs_closed", "too_big", "not_active"
    std::uint32_t session = 0, request = 0;
    std::string tag;
  };
  // The whole post: text shorter than 16,384 bytes, the ticket predicted from the request channel,
  // the request slot written, kind 13 posted with the tag, the wake event set. Needs the receiver
  // side's request channel (kvrx) and holds its gate only around the post.
  // `tag` replaces the computed tag (a relay that got it wrong).
  Posted post(char letter, std::string_view text, const std::string* tag = nullptr) const;
  // Keeps the request slot's sequence word odd (a writer stuck inside), or lets it go.
  bool hold_request_slot(bool odd) const;

  // Answer slot: no age limit. Meters: fresh for 0.8 s; sound check: under 0.5 s. State: sets
  // watch_until to now + 5 s first, fresh 3 s, at most 1 s ahead.
  std::optional<EditSlotText> read_answer() const;
  std::optional<EditSlotText> read_meters() const;
  std::optional<EditSlotText> read_soundcheck() const;
  std::optional<EditSlotText> read_state() const;
  // Only sets watch_until (now + 5 s), as a state read does.
  bool watch() const;

  bool set_clip_word(std::uint64_t value) const;
  // The grant rule: to 0, or from one non-zero value to another, also clears the clip word and
  // wakes the plug-in.
  bool set_grant_word(std::uint64_t value) const;
  bool wake() const;

  std::int64_t now_ns() const;
};

}  // namespace kvtest
