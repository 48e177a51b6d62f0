#pragma once
// The editor's own state above the host interface: its view of the collection and the revision
// counter, the router that turns one request body into one answer, foreign-change detection and
// the state text the relay reads. UI thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/editor/collection_view.h"
#include "plugin/editor/edit_host.h"
#include "plugin/editor/envelope.h"
#include "plugin/editor/refusal.h"

namespace kvedit {

// What the state text tells of an open edit session.
struct SessionInfo {
  bool open = false;
  std::string by;
  std::int64_t since = 0;
  std::size_t steps = 0;
};

struct Editor {
  explicit Editor(EditHost& h) : host(h) {}
  EditHost& host;
  CollectionView view;
  bool view_valid = false;
  std::uint64_t view_generation = 0;
  SessionInfo session;
  RefusalCode shown_close_code = RefusalCode::ok;
  bool frame_wanted = false;
  bool frame_not_program = false;
  std::uint32_t request_ggen = 0;
};

inline constexpr std::size_t kBodyMax = 16384;
inline constexpr std::size_t kStateTextMax = 1023;

// One request body (the envelope checked already) to its answer.
std::string edit_dispatch(Editor& editor, const RequestEnvelope& envelope, std::string_view body);

void edit_log(Editor& editor, std::string_view text);
std::string edit_rev(const Editor& editor);
// A fresh snapshot compared with the view; false (the view untouched) when OBS cannot give one.
bool edit_snapshot_refresh(Editor& editor, CollectionView& out);
void edit_foreign_changes(Editor& editor, CollectionView fresh);
// Object keys of what differs ("s|uuid", "n|uuid", "o|uuid", "e|uuid", "i|uuid|id"); true when
// anything that raises the revision differs.
bool view_diff(const CollectionView& old_view, const CollectionView& new_view, std::vector<std::string>& keys);
// The state text (at most 1,023 bytes).
std::string edit_state_json(Editor& editor);
// Its writer: when the full text is longer than 1,023 bytes, only "v", "state" and "editing".
std::string edit_state_text(OnAirState state, bool snapshot_ok, std::string_view rev, const SessionInfo& session,
                            RefusalCode closed, std::size_t nolink);

}  // namespace kvedit
