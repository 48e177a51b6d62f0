#pragma once
// The editor's own state above the host interface: its view of the collection and the revision
// counter, the router that turns one request body into one answer, foreign-change detection and
// the state text the relay reads. UI thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/editor/collection_view.h"
#include "plugin/editor/edit_host.h"
#include "plugin/editor/envelope.h"
#include "plugin/editor/refusal.h"
#include "plugin/editor/session.h"

namespace kvedit {

// What the state text tells of an open edit session.
struct SessionInfo {
  bool open = false;
  std::string by;
  std::int64_t since = 0;
  std::size_t steps = 0;
};

// One answer of a live control, kept so that a re-sent request gets it again.
struct ControlRecord {
  std::string key;      // kid "." ggen "." req
  std::string request;  // the request text as sent
  std::string answer;
};

// The live controls, by their rate window.
enum class Control : std::uint8_t { eye, mute, volume, vcam, switch_scene };
inline constexpr std::size_t kControlCount = 5;
inline constexpr std::size_t kControlCacheMax = 64;

struct ControlCache {
  std::string token;  // the context token the records belong to
  std::deque<ControlRecord> records;  // oldest first
};

struct Editor {
  explicit Editor(EditHost& h) : host(h) {}
  EditHost& host;
  CollectionView view;
  bool view_valid = false;
  std::uint64_t view_generation = 0;
  EditSession session;
  ClosedSession closed;
  RefusalCode shown_close_code = RefusalCode::ok;
  // A session has been seen open since its change count was last written into its checkpoint.
  bool changes_pending = false;
  std::uint64_t pending_changes = 0;
  std::string last_checkpoint;
  bool frame_wanted = false;
  bool frame_not_program = false;
  std::uint32_t request_ggen = 0;
  int on_air_session = 0;  // the host's output counter when the request began
  // The request in progress found OBS on air before one of its changes: nothing more is changed
  // and the request ends by closing the session with what is on air.
  bool output_refused = false;
  OnAirState output_state = OnAirState::idle;
  ControlCache controls;
  std::deque<std::uint64_t> control_rate[kControlCount];  // accepted requests' times, oldest first
  // Runs once a finished session's bookkeeping is done (the edit media tidy's timer).
  std::function<void()> after_session;
};

inline constexpr std::size_t kBodyMax = 16384;
inline constexpr std::size_t kListScenesMax = 64;
inline constexpr std::size_t kListItemsMax = 200;
inline constexpr std::size_t kStateTextMax = 1023;

// One request body (the envelope checked already) to its answer.
std::string edit_dispatch(Editor& editor, const RequestEnvelope& envelope, std::string_view body);

void edit_log(Editor& editor, std::string_view text);
std::string edit_rev(const Editor& editor);
// A fresh snapshot compared with the view; false (the view untouched) when OBS cannot give one.
bool edit_snapshot_refresh(Editor& editor, CollectionView& out);
// The same without a copy of the snapshot for the caller (`out` null): the editor's view is current.
bool edit_view_refresh(Editor& editor, CollectionView* out = nullptr);
void edit_foreign_changes(Editor& editor, CollectionView fresh);
// Object keys of what differs ("s|uuid", "n|uuid", "o|uuid", "e|uuid", "i|uuid|id"); true when
// anything that raises the revision differs.
bool view_diff(const CollectionView& old_view, const CollectionView& new_view, std::vector<std::string>& keys);
struct EditJson;

// --- the session ---
// Closes the open session (nothing when none is) and remembers why.
void edit_session_close_log(Editor& editor, RefusalCode code, OnAirState which);
// The close that goes with an on-air state: live, starting and obs_closed as themselves, any other
// output as output.
void edit_session_close_on_air(Editor& editor, OnAirState state);
// Checks a request naming a session; `extra` gets what the refusal adds for a closed session.
RefusalCode edit_session_gate(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields, bool need_key,
                              std::string& extra);
bool edit_session_grant_ok(Editor& editor, const RequestEnvelope& envelope);
bool edit_can_undo(const Editor& editor);
bool edit_can_redo(const Editor& editor);
std::string edit_attach(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields);
std::string edit_close(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields);
std::string edit_open(Editor& editor, const RequestEnvelope& envelope);
// The receiver's own detach of a gaming PC's link: arms the grace of the session it names only.
std::string edit_local_detach(Editor& editor, std::string_view body);
// The periodic check: inactivity, the detach grace, what is on air, OBS gone.
void edit_session_check(Editor& editor);
// After a check or a request: the session's signals, its change count; returns whether a session
// is open (the attached mirror).
bool edit_sync_attach_state(Editor& editor);
// The bookkeeping after a session: its signals unhooked, its change count written.
void edit_after_session(Editor& editor);

// --- the collection answers ---
std::string edit_index(Editor& editor, const RequestEnvelope& envelope);
std::string edit_items(Editor& editor, const RequestEnvelope& envelope);
std::string edit_scene(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields);

// --- the edit operations and undo ---
inline constexpr std::size_t kOpLogMax = 200;
inline constexpr std::size_t kOpsPerSecond = 20;
// edit.op (letter 'o') and edit.undo ('u'), their shared checks first.
std::string edit_change_request(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields, char letter);
std::string apply_edit_op(Editor& editor, std::int64_t seq, const EditJson& op, const std::string& base_rev);
std::string edit_undo(Editor& editor, std::int64_t seq);
// Every change to OBS passes here: nothing is changed once OBS is on air or the request's grant
// is gone (host code 4).
int apply_guarded(Editor& editor, const Change& change);
RefusalCode change_code(int host_code);
// A new snapshot becomes the view. Whatever differs from the old view beyond `own` (the objects
// the editor's own change touched) was changed by someone else meanwhile: it blocks the entries
// that name it, as any foreign change does.
bool refresh_view(Editor& editor, const std::vector<std::string>& own = {});
// The object keys an entry depends on.
std::vector<std::string> touched_objects(const OpRecord& entry);
// Blocks every entry of the op log and the redo list that names one of the keys; how many.
std::size_t block_touched(Editor& editor, const std::vector<std::string>& keys);
std::string edit_applied_answer(Editor& editor, std::int64_t seq, const std::string& scene, const std::string& changed);
std::string edit_stale_answer(Editor& editor, std::int64_t seq, const std::string& scene);
std::string changed_ref(std::string_view scene, std::string_view source, std::int64_t item);
// 0 a number, 1 not a number, 2 out of range.
int parse_real(const EditJson& value, double& out);

// --- the live controls (edit.eye, edit.mute, edit.volume, edit.vcam, edit.switch) ---
// The answer to one control request; `request` is the body as sent (for the replay check).
std::string edit_control(Editor& editor, const RequestEnvelope& envelope, const EditJson& fields,
                         std::string_view request);
// The requests each control accepts in any 1,000 ms.
std::size_t control_limit(Control control);

// The state text (at most 1,023 bytes).
std::string edit_state_json(Editor& editor);
// Its writer: when the full text is longer than 1,023 bytes, only "v", "state" and "editing".
std::string edit_state_text(OnAirState state, bool snapshot_ok, std::string_view rev, const SessionInfo& session,
                            RefusalCode closed, std::size_t nolink);

}  // namespace kvedit
