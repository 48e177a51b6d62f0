#pragma once
// One edit session at a time: the gaming PC that opened it, its credentials, its step log, and
// the memory of the last session closed for a reason the gaming PC must be told.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <queue>
#include <string>

#include "plugin/editor/change.h"
#include "plugin/editor/refusal.h"

namespace kvedit {

// The inverse record of one applied operation: what undo needs to put it back.
struct OpRecord {
  OpKind kind = OpKind::item_transform;
  std::string scene;  // empty: a change to sources only
  std::int64_t item = 0;
  Transform before, after;  // item.transform
  bool was = false, now = false;  // item.visible
  std::int64_t from = 0, to = 0;  // item.reorder
  bool blocked = false;  // can no longer be applied again
};

struct EditSession {
  bool open = false;
  std::string sid, key, kid, by;
  std::uint32_t gen = 0, ggen = 0;
  std::uint64_t opened_ms = 0;
  std::int64_t since = 0;
  std::int64_t active_ms = 0;
  std::int64_t detach_deadline_ms = 0;
  std::uint64_t last_seq = 0;
  std::string last_answer;
  std::string ck;
  std::string open_host_id, open_program_scene;
  std::uint64_t open_change_count = 0;
  std::map<std::string, std::string> fp_map;
  std::deque<OpRecord> op_log;
  std::list<OpRecord> redo;
  std::queue<std::int64_t> op_stamps;
};

// Why the last session ended, for the requests that still name it.
struct ClosedSession {
  std::string sid, key;
  RefusalCode code = RefusalCode::ok;
  OnAirState which = OnAirState::idle;
};

inline constexpr std::int64_t kSessionIdleMs = 600'000;
inline constexpr std::int64_t kDetachGraceMs = 60'000;
inline constexpr std::size_t kSessionByMax = 64;

// Byte-wise equality whose time does not depend on where the texts differ.
bool text_equal_ct(std::string_view a, std::string_view b);
bool lower_hex_text(std::string_view text, std::size_t length);

}  // namespace kvedit
