#pragma once
// Going live and ending the stream in OBS, asked by the web panel (POST /api/req, with the other
// one-shot requests: add the sources, show one of them) and by the gaming PC ("golive", "endlive").
//
// Going live is guarded twice: the receiver checks that OBS is idle and that the program scene
// and the feed are still what the user looked at, then hands the plug-in an argument that lets it
// check the same again on OBS's own thread. Both askers build that argument with one function.
//
// Lock order: the request gate is taken before the receiver state lock, never inside it.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/control_session.h"
#include "receiver/link/rx_state.h"

namespace kvrx {

// What the go-live argument carries; the items are joined with ';' in this order, at most 36 bytes.
struct GoLiveParts {
  bool has_prog = false;
  std::uint32_t prog = 0;  // "prog=%08x"
  bool pic_card = false;   // "pic=card"
  std::uint32_t feed = 0;  // "feed=%08x" when not 0
  bool pic_game = false;   // "pic=game"
};
std::string go_live_argument(const GoLiveParts& parts);

// The feed as the receiver state shows it, copied under the state lock.
struct FeedSnapshot {
  bool receiving = false;
  bool sound_only = false;
  std::uint32_t generation = 0;
  bool operator==(const FeedSnapshot&) const = default;
};
FeedSnapshot feed_snapshot(State& st);

// POST /api/req: the reply body; `status` is set on every refusal.
std::string api_req(std::string_view body, int& status);

// /api/myscenes: GET counts what swapping the game captures for the Gaming PC sources would change
// (request kind 7); POST {"do":"apply"} swaps (8), {"do":"undo"} undoes it (9).
std::string api_apply_offer(std::string_view method, std::string_view body, int& status);

// {"t":"req.fail","why":"..."}
std::string req_fail_message(std::string_view text);

// The gaming PC's "golive" or "endlive": the "req.ok" or "req.fail" reply. `guard` is the
// session's gaming PC.
std::string golive_request(std::string_view kind, const std::string& message, const SenderRef& guard);

// Hands "golive" and "endlive" of the active gaming PC to `golive_request`.
void obs_requests_attach(kvlink::SessionServices& services);

}  // namespace kvrx
