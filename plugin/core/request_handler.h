#pragma once
// The receiver's requests, carried out on OBS's UI thread: checked for freshness and for still
// being meant for this receiver run and gaming PC, done with OBS's frontend and scenes or handed to
// the feature that owns them, and answered in the live-state block's result window.
#include <obs-frontend-api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "plugin/core/command_dispatch.h"
#include "plugin/core/on_air_guard.h"
#include "plugin/core/projector.h"
#include "plugin/core/rx_requests.h"
#include "plugin/core/text_slots.h"

namespace kvplugin {

struct Module;

inline constexpr std::int64_t kRequestPastNs = 2'000'000'000ll;
inline constexpr std::int64_t kRequestAheadNs = 1'000'000'000ll;
// What a request whose feature this plug-in does not have is answered.
inline constexpr char kNotInThisPlugin[] = "This OBS plug-in can't do that yet. Update Korvanel on this PC.";

// What the request handler keeps for the module's life.
struct RequestServices {
  TextSlotBlockOwner card;
  TextSlotBlockOwner proj;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::unique_ptr<OnAirGuard> guard;
  std::unique_ptr<Projector> projector;
  bool setup_busy = false;
  // Between install and uninstall: after it the guard's frontend may be gone.
  bool installed = false;
  std::atomic<std::uint32_t> card_publish_queued{0};
  std::string auto_json_path;  // empty: no first-run setup
};
// Null outside the module's load .. unload.
RequestServices* request_services();

// At module load (after the live-state block): the text-slot blocks, the dispatcher, the on-air
// guard and the handler plugged into the supervisor. Undone at unload.
void request_handler_install(Module& m);
void request_handler_uninstall(Module& m);
// The frontend events the handler's parts follow (go-live window, first-run setup).
void request_handler_event(Module& m, enum obs_frontend_event event);

// Queues one refresh of the card state (slot A of the card block) on OBS's UI thread while the
// receiver's watch-until time lies ahead, unless one is pending; the supervisor calls it about
// once a second.
void queue_card_state_publish(Module& m);
// The same for the projector status (slot A of the projector block).
void queue_projector_status_publish(Module& m);

// The Tools item "Korvanel: Add Gaming PC to my scene": queues the add-to-scene step of the auto
// setup on OBS's UI thread (param: the module).
void add_gaming_pc_menu(void* param);

// One request (the supervisor's UI task).
void rx_request_handler(Module& m, RxRequestRecord& request);

// The go-live request's argument: "prog=", "feed=", "pic=card", "pic=game" items joined by ';'.
struct GoLiveArgs {
  bool has_prog = false, has_feed = false, pic_card = false, pic_game = false;
  std::uint32_t prog = 0, feed = 0;
};
bool parse_go_live(std::string_view argument, GoLiveArgs* out);

// True while an output runs that forbids changing OBS's setup under it.
bool outputs_block_import(Module& m);

}  // namespace kvplugin
