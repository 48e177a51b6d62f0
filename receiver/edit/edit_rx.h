#pragma once
// The scene edit relay: the receiver's half of editing this PC's OBS scenes from the gaming PC.
// It takes the gaming PC's edit.* messages from the control link, checks them, carries them one at
// a time to the editor host inside OBS through the edit block, returns the host's answers, and
// keeps its own picture of the editor session (who edits, since when, the checkpoint saved on
// opening) for the panel and for the Go Live checks.
//
// Everything outside the relay is reached through the hooks set at construction, so the whole
// request logic runs against a test's own hooks; `make_edit_rx` sets the receiver's.
//
// Locks: the channel lock (the receiver's one OBS request lock) before `session_mutex`, never the
// other way round; `session_mutex` is never held across a hook that waits.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvedrx {

struct PeerNow {
  bool linked = false;
  bool active = false;
  std::uint64_t generation = 0;
  std::string name;
};

struct GrantNow {
  bool on = false;
  std::uint32_t generation = 0;
  std::int64_t since = 0;
};

struct Ticket {
  std::uint32_t block_session = 0;
  std::uint32_t request_id = 0;
};

enum PostRc : int { post_ok = 0, post_obs_closed = 1, post_old_plugin = 2, post_not_active = 3, post_not_posted = 4 };

// One picture copied out of the edit frame block.
struct FramePix {
  std::string key, label;
  std::uint32_t frame_number = 0;
  std::int64_t age_ms = 0;
  std::int32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA rows of width x 4 bytes (640 x 360 x 4 bytes room)
};

// Packed RGB to JPEG at a quality; false on failure.
using JpegEncode = std::function<bool(const std::uint8_t* rgb, int width, int height, int quality,
                                      std::vector<std::uint8_t>& out)>;

struct EditRequest {
  std::string kind;
  char letter = 0;
  std::int64_t seq = -1;
  bool has_seq = false;
  bool newer_version = false;
  std::string sid;
  std::string op_name;
};

struct SoundcheckRequest {
  int action = 0;  // 0 start, 1 poll, 2 get, 3 cancel
  std::string clip;
  std::uint32_t part = 0;
};

struct EditState {
  std::string state;
  std::string by;
  bool editing = false;
  std::int64_t since = 0;
  std::int64_t nolink = 0;
};

// The request channel's lock: one relayed request at a time uses the channel and the edit block.
class ChannelLock {
 public:
  virtual ~ChannelLock() = default;
  virtual bool take_for(std::int64_t wait_ms) = 0;
  virtual void release() = 0;
};

using ReadSlot = std::function<bool(std::uint32_t& id_a, std::uint32_t& id_b, std::string& text)>;

class Rx {
 public:
  ChannelLock* channel_lock = nullptr;
  std::int32_t request_timeout_ms = 5000;
  std::int32_t reply_timeout_ms = 5000;
  std::uint32_t poll_ms = 10;

  // The 19 hooks.
  std::function<PeerNow(const std::string& kid)> peer_now;
  std::function<bool(std::string& kid, std::string& name, std::uint64_t& generation)> current_peer;
  std::function<GrantNow(const std::string& kid)> grant_now;
  std::function<bool(const std::string& kid, bool on)> set_grant;
  std::function<std::string(const std::string& text)> digest_tag;
  std::function<PostRc(char letter, const std::string& text, const std::string& tag, const std::string& kid,
                       std::uint64_t generation, Ticket& ticket)>
      post;
  // Once a posted request is answered or given up: its bytes leave the block the host reads, which
  // every program of the user can map (a pasted link is private).
  std::function<void(const Ticket& ticket)> forget_request;
  ReadSlot read_answer;
  ReadSlot read_meters;
  ReadSlot read_soundcheck;
  std::function<bool(std::int64_t value)> set_clip;
  std::function<std::uint64_t()> feed_generation;
  std::function<std::string()> read_state;
  std::function<int()> projector_state;
  std::function<std::int64_t()> tick_ms;
  std::function<std::int64_t()> unix_time;
  std::function<void(std::uint32_t ms)> sleep_ms;
  std::function<void(const std::string& text)> log_line;
  std::function<bool(FramePix& out)> read_frame_pix;
  // The picture encoder of edit frame replies.
  JpegEncode jpeg_encode;

  // The sound check's own entries, filled by the sound check; until then they refuse bad_field.
  std::function<std::string(const std::string& kid, std::uint64_t generation)> soundcheck_health;
  std::function<std::string(const SoundcheckRequest& request, const std::string& kid, std::uint64_t generation,
                            std::int32_t conn)>
      soundcheck;

  // The receiver's one sound check, run by these two against the hooks above: the replies for the
  // gaming PC. `soundcheck_exchange` leaves the host's answer in `answer`, overwritten with zeros
  // whenever it is not passed on.
  std::string soundcheck_reply(const SoundcheckRequest& request, const std::string& message, const std::string& kid,
                               std::uint64_t generation, std::int32_t conn);
  std::string soundcheck_exchange(const SoundcheckRequest& request, const std::string& message,
                                  const std::string& kid, std::uint64_t generation, std::int32_t conn,
                                  std::string& answer);
  std::string soundcheck_health_reply(const std::string& message, const std::string& kid, std::uint64_t generation);
  // Ends the running sound check (tells the host none runs); the caller holds `sound_mutex`.
  void end_soundcheck_locked();

  std::int64_t meters_next_ms = 0;

  std::mutex sound_mutex;
  std::int32_t sound_conn = 0;
  std::string sound_clip;
  std::int64_t sound_clip_at = 0;
  std::uint64_t sound_epoch = 0;

  std::mutex session_mutex;
  bool editor_attached = false;
  std::string session_id;
  std::string editor_name;
  std::int64_t opened_at = 0;
  std::int64_t last_activity_ms = 0;
  std::int32_t editor_conn = 0;
  std::string last_ck;
  std::int64_t last_ck_at = 0;
  std::int64_t asked_at_ms = 0;
  std::map<std::string, std::deque<std::int64_t>> request_times;
  std::map<std::string, std::deque<std::int64_t>> frame_times;

  Rx() = default;
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;
  // Moves the head values and hooks of a built relay; the state fields start empty.
  void adopt(Rx&& built);

  std::string handle_request(const std::string& message, const std::string& kid, bool link_v4, bool active_peer,
                             std::uint64_t generation, std::int32_t conn, bool direct);
  std::string relay(const EditRequest& request, const std::string& message, const std::string& kid,
                    std::uint64_t generation, bool internal, std::int32_t conn);
  std::string refuse(std::string_view code, std::int64_t seq, std::string_view which = {});
  bool admit_request(const std::string& kid);
  // At most 2 edit.frame requests of one gaming PC in any 1000 ms.
  bool admit_frame(const std::string& kid);
  // The host's edit.frame answer turned into the picture reply (or its "none" form).
  std::string frame_reply(const std::string& answer);
  // Empty, "not_allowed" or "not_active".
  std::string recheck_grant(const std::string& kid, std::uint64_t generation, const GrantNow& before);
  void detach(std::int32_t conn);

  void track_answer(const EditRequest& request, const std::string& answer, const std::string& peer_name,
                    std::int32_t conn);
  bool state(EditState& out);
  bool busy();
  std::string status_json();
  // The refusal code for edit.open while OBS is on air or runs an output; empty for none.
  std::string output_refusal(std::string& which);
  void note_asked();
  std::string stop();

  // The panel's edit routes: (method, body, status out) give the reply body.
  std::string api_edit_grant(std::string_view method, std::string_view body, int& status);
  std::string api_edit_stop(std::string_view method, std::string_view body, int& status);
  std::string api_edit_restore(std::string_view method, std::string_view body, int& status);
  std::string api_edit_links(std::string_view method, std::string_view body, int& status);
  std::string api_edit_paste(std::string_view method, std::string_view body, int& status);
};

// The one relay of the process, built on first use by `make_edit_rx`.
Rx& edit_rx();
// Set once by the receiver's start-up before the first `edit_rx`: builds the relay with the
// receiver's hooks.
extern std::function<void(Rx&)> make_edit_rx;

std::string edit_rx_request(const std::string& message, const std::string& kid, bool link_v4, bool active_peer,
                            std::uint64_t generation, std::int32_t conn, bool direct);
void edit_detach(std::int32_t conn);

bool parse_edit_request(std::string_view message, EditRequest& out);
bool edit_kind_allowed(const EditRequest& request);
bool parse_soundcheck_request(std::string_view message, SoundcheckRequest& out);
// The one canonical text of a sound check request.
std::string soundcheck_request_json(const SoundcheckRequest& request);
// True when the host's answer is a valid answer to that request (checked in place).
bool soundcheck_parts_json(std::string_view answer, const SoundcheckRequest& request);
bool is_checkpoint_id(std::string_view text);
std::string edit_refused_json(std::string_view code, std::int64_t seq, std::string_view which = {});
std::string edit_frame_none_json(std::string_view why);

// The panel's bodies; false for a wrong body.
bool parse_edit_grant_body(std::string_view body, bool& on);
bool parse_edit_restore_body(std::string_view body, std::string& ck);
bool parse_edit_paste_body(std::string_view body, std::string& source, std::string& link);
// The panel reply (and status) for a host answer that is not the one the route expected.
std::string edit_output_error_json(std::string_view answer, int& status);
// The answer's string "code"; empty when it is not JSON or has none.
std::string answer_code(std::string_view answer);
// Serves the five edit routes of the panel with the process's relay.
std::string edit_panel_route(std::string_view path, std::string_view method, std::string_view body, int& status);

// Copies the picture out of an edit frame block of `size` bytes at `base`, retrying up to 20 times
// (1 ms apart through `sleep_ms`) while the host is writing; `now_ns` is the monotonic clock.
bool read_frame_pix_from(const std::uint8_t* base, std::size_t size, std::uint64_t now_ns,
                         const std::function<void(std::uint32_t)>& sleep_ms, FramePix& out);
// Opens this user's edit frame block, copies its picture and closes it again.
bool read_edit_frame_pix(FramePix& out);

}  // namespace kvedrx
