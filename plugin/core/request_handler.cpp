/*
 * Carries out requests that reach the plug-in as records: going live, ending the stream, adding or
 * switching sources, swapping scenes and importing setups. rx_request_handler filters a request by
 * age, closing state, busy state and session, then passes it to scene_kinds, the dispatcher or an
 * import function. Answers written here go through one function that fills both the record and the
 * live-state block. request_handler_install builds the shared services object that holds the
 * dispatcher, guard and projector. Uninstall detaches it but keeps it allocated for late UI tasks.
 * Card and projector status is published on OBS's UI thread, and the queue functions here do so
 * only while a watch deadline lies ahead.
 */
#include "plugin/core/request_handler.h"

#include <obs-module.h>
#include <util/bmem.h>

#include <cstdlib>
#include <cstring>

#include "platform/named_objects.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/stream_settings.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_scan.h"
#include "plugin/core/import_apply.h"
#include "plugin/core/my_scenes.h"
#include "plugin/core/setup_apply.h"
#include "plugin/core/setup_inventory.h"
#include "receiver/core/text.h"

namespace kvplugin {
namespace {

// Null until request_handler_install runs, so code that may run earlier tests it first. After
// uninstall it is still non-null, with `installed` false and its blocks closed.
std::unique_ptr<RequestServices> services;

// The time checks here go through this clock, so a clock set in the options governs request age,
// transitions and watch deadlines alike.
const kvos::Clock& clock_of(const Module& m) { return m.options.clock ? *m.options.clock : kvos::system_clock(); }

// Clips the text to leave room for the terminating zero and clears the whole buffer first, so
// nothing of a longer earlier text remains behind a shorter one. Without a live-state block only
// the record carries the answer.
void answer(Module& m, RxRequestRecord& r, std::int32_t code, std::string_view text) {
  const std::string clipped = kvcore::clip_utf8(text, sizeof r.result_text - 1);
  std::memset(r.result_text, 0, sizeof r.result_text);
  std::memcpy(r.result_text, clipped.data(), clipped.size());
  r.ok = code == kvbridge::kResultDone;
  if (m.live) m.live->write_request_result(r.session_id, r.request_id, code, clipped);
}

// Knows only done and refused. A result that asks the user to try again has to call answer with
// kResultRetry itself.
void done(Module& m, RxRequestRecord& r, bool ok, std::string_view text) {
  answer(m, r, ok ? kvbridge::kResultDone : kvbridge::kResultRefused, text);
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Takes exactly eight digits in either case: "0000002A" gives 42. Zero is refused, since a program
// hash or feed id of 0 means there is none. `out` is written only on success.
bool hex8(std::string_view s, std::uint32_t* out) {
  if (s.size() != 8) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  if (v == 0) return false;
  *out = v;
  return true;
}

// What the receiver's feed block says about the feed now; all 0 without a ready block.
struct FeedNow {
  std::uint32_t has_picture = 0, feed_id = 0, state = 0;
};
// Opens the block anew on each call, so a receiver that started or went away since the last one is
// noticed.
FeedNow read_feed(const Module& m) {
  FeedNow f;
  kvos::SharedMapping block = kvos::SharedMapping::open(m.options.rx_block_name, false, false);
  // The size is checked before the header is touched, because a shorter mapping would be read past
  // its end.
  if (!block || block.size() < kvbridge::kRxHeaderSize) return f;
  const auto* h = static_cast<const kvbridge::RxBlock*>(block.data());
  // A feed id of 0 counts as not ready. The fence below keeps the field reads from moving ahead of
  // this check.
  if (kvbridge::rx_load(h->magic) != kvbridge::kRxMagic || kvbridge::rx_load(h->feed_id) == 0) return f;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  f.has_picture = kvbridge::rx_load(h->feed_has_picture);
  f.feed_id = kvbridge::rx_load(h->feed_id);
  f.state = kvbridge::rx_load(h->feed_state);
  return f;
}

// The block holds an end time on the monotonic clock, with 0 for no transition. An end time that
// is never cleared stops blocking once it has passed.
bool stream_in_transition(const Module& m) {
  if (!m.live || !m.live->block()) return false;
  const std::int64_t end = kvbridge::rx_load(m.live->block()->stream_transition_end_ns);
  return end != 0 && end > static_cast<std::int64_t>(clock_of(m).mono_ns());
}

// Refuses with `text` and logs `why`; false so callers can return it.
bool refuse_go_live(Module& m, RxRequestRecord& r, const char* text, const char* why) {
  plugin_log_at(LOG_INFO, "go live refused: %s", why);
  done(m, r, false, text);
  return false;
}

constexpr const char* k_transition_text = "OBS is still starting or stopping the stream, so nothing more was started.";
constexpr const char* k_transition_why = "OBS's stream output is in a transition";

// A held request carries what the user saw when they held: the program scene, the feed and
// where the picture came from. False (refused, the answer written) when any of it changed since.
bool hold_still_holds(Module& m, RxRequestRecord& r, obs_source_t* scene_source, std::string_view argument) {
  Frontend& fe = *m.frontend;
  GoLiveArgs args;
  if (!parse_go_live(argument, &args))
    return refuse_go_live(m, r, "Nothing was started. Hold again.", "malformed request");
  ProgramRecord record;
  // The program scene is composed afresh from what OBS shows now, to be compared with the hash the
  // user's hold carried.
  live_state_compose(scene_source, m.live ? m.live->card : CardSelection{}, &record, nullptr);
  if (args.has_prog) {
    // Tested before the hash, because a hash over only part of the scene could match although the
    // unread part had changed.
    if (record.flags & kvbridge::kProgramIncomplete)
      return refuse_go_live(m, r, "Korvanel can't read all of this OBS scene, so nothing was started.",
                            "the program scene is too deep or too large to check");
    if (record.hash == 0 || record.hash != args.prog)
      return refuse_go_live(m, r, "Your OBS scene changed, so nothing was started. Hold again.",
                            "the program scene changed since the hold");
  }
  if (args.has_feed || args.pic_game) {
    // One reading serves both tests below, so feed id, state and picture flag come from the same
    // call.
    const FeedNow feed = read_feed(m);
    if (args.has_feed && (feed.feed_id != args.feed || feed.state != 1))
      return refuse_go_live(m, r, "Your gaming PC's feed changed, so nothing was started. Hold again.",
                            "the feed changed since the hold");
    if (args.pic_game && feed.has_picture == 0)
      return refuse_go_live(m, r, "Your gaming PC sends only sound now, so nothing was started.",
                            "the game feed has no picture now");
  }
  if (args.pic_card) {
    // Both halves are needed: the card's item must be visible in the program scene and the card
    // must be delivering a picture.
    const bool picture = record.card_visible && m.live && m.live->card.showing_picture;
    if (!picture)
      return refuse_go_live(m, r, "Your capture card isn't showing a picture in OBS, so nothing was started.",
                            "sound-only feed and no visible capture card picture");
  }
  // Asked again although go_live asked first, since a transition may have begun while the scene
  // and feed were checked.
  if (stream_in_transition(m)) return refuse_go_live(m, r, k_transition_text, k_transition_why);
  // A hold that names a program scene was made for an idle OBS, so a running stream refuses it.
  // Without that item go_live reports the running stream as success.
  if (args.has_prog && fe.streaming_active())
    return refuse_go_live(m, r, "OBS went live meanwhile, so nothing more was started.", "OBS was no longer idle");
  return true;
}

// False when OBS's stream service has no server to send to (no platform saved yet).
bool stream_server_set(Frontend& fe) {
  obs_service_t* service = fe.streaming_service();
  bool no_server = !service;
  if (service) {
    const char* id = obs_service_get_id(service);
    // Only these two service kinds are searched for a server. Any other kind counts as set, and no
    // service at all counts as not set.
    if (id && (std::strcmp(id, "rtmp_custom") == 0 || std::strcmp(id, "rtmp_common") == 0)) {
      obs_data_t* settings = obs_service_get_settings(service);
      const char* server = obs_data_get_string(settings, "server");
      no_server = !server || !*server;
      // The settings come with a reference of their own, and the server string points into them,
      // so it is tested before the release.
      obs_data_release(settings);
    }
  }
  return !no_server;
}

// Refusals and the already-live answer return before the guard or the state words are touched, so
// a request that starts nothing leaves no trace of a start.
void go_live(Module& m, RxRequestRecord& r, obs_source_t* scene_source) {
  Frontend& fe = *m.frontend;
  if (stream_in_transition(m)) {
    refuse_go_live(m, r, k_transition_text, k_transition_why);
    return;
  }
  const std::string_view argument = r.argument;
  // An empty argument carries no conditions from a hold, so only the general checks apply.
  if (!argument.empty() && !hold_still_holds(m, r, scene_source, argument)) return;
  if (fe.streaming_active()) {
    done(m, r, true, "OBS is already live");
    plugin_log_at(LOG_INFO, "go live requested from Korvanel (hold + confirm)");
    return;
  }
  if (!stream_server_set(fe)) {
    plugin_log_at(LOG_INFO, "go live refused: OBS has no stream server set (no platform saved yet)");
    done(m, r, false, "Not live: add a platform first");
    return;
  }
  // The guard is told before streaming_start, so its window is already open when OBS begins to
  // report the start.
  if (services && services->guard) {
    services->guard->raise_generation();
    services->guard->open_go_live_window();
  }
  if (m.live) m.live->write_state_words(kvbridge::kObsStateStarting, 0);
  plugin_log_at(LOG_INFO, "go live requested from Korvanel (hold + confirm)");
  // Written before the start call, so it tells the user that the start was requested, not that the
  // stream is up.
  done(m, r, true, "Going live...");
  fe.streaming_start();
}

// Looks at the scene's own items and does not enter groups. The unversioned id makes each version
// of a source kind match.
bool top_level_has_kind(obs_scene_t* scene, const char* id) {
  struct Find {
    const char* id;
    bool found;
  } f{id, false};
  obs_scene_enum_items(
      scene,
      [](obs_scene_t*, obs_sceneitem_t* item, void* p) {
        return kvplugin::from_obs_or<bool>(false, "listing a scene's items", [&]() -> bool {
          auto* f = static_cast<Find*>(p);
          const char* got = obs_source_get_unversioned_id(obs_sceneitem_get_source(item));
          f->found = got && std::strcmp(got, f->id) == 0;
          // Returning false ends the listing. Going on after a hit would let the next item
          // overwrite `found`.
          return !f->found;
        });
      },
      &f);
  return f.found;
}

void add_camera(Module& m, RxRequestRecord& r, obs_scene_t* scene, const std::string& scene_name) {
  if (m.frontend->streaming_active()) return done(m, r, false, "Add it after your stream: viewers would see it appear");
  if (!scene) return done(m, r, false, "OBS has no scene to add to");
  // A repeated request succeeds without adding a second camera.
  if (top_level_has_kind(scene, kGamingPcCameraKind)) return done(m, r, true, "Camera added to " + quoted(scene_name));
  bool created = false;
  obs_source_t* source = named_source_for(kGamingPcCameraKind, kCameraSourceName, &created);
  obs_sceneitem_t* item = source ? obs_scene_add(scene, source) : nullptr;
  // The scene item holds its own reference to the source, so this one is dropped whether or not
  // the add worked.
  obs_source_release(source);
  if (!item) return done(m, r, false, "Couldn't add the camera");
  obs_video_info ovi;
  // Without video info the camera still counts as added and keeps OBS's default place and size.
  if (obs_get_video_info(&ovi)) {
    const float w = static_cast<float>(ovi.base_width), h = static_cast<float>(ovi.base_height);
    // A 16:9 box 30% of the canvas width: on 1920x1080 it is 576x324, placed at about (1305.6,
    // 717.6). The margin is 2% of the width on both axes, so the right and bottom gaps are equal
    // at 38.4 pixels.
    const float bw = 0.3f * w, bh = 0.3f * w * 9.0f / 16.0f;
    // Fits the picture inside the box and keeps its aspect ratio, whatever size the camera sends.
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
    vec2 bounds, pos;
    vec2_set(&bounds, bw, bh);
    vec2_set(&pos, w - bw - 0.02f * w, h - bh - 0.02f * w);
    obs_sceneitem_set_bounds(item, &bounds);
    obs_sceneitem_set_pos(item, &pos);
    obs_sceneitem_set_order(item, OBS_ORDER_MOVE_TOP);
  }
  plugin_log_at(LOG_INFO, "camera added to the current scene (Streaming PC page)");
  done(m, r, true, "Camera added to " + quoted(scene_name));
}

// Both items are looked up before either is changed, so a scene without the wanted source stays as
// it was.
void show_source(Module& m, RxRequestRecord& r, obs_scene_t* scene, bool gaming_pc) {
  if (!scene) return done(m, r, false, "OBS has no scene open");
  obs_sceneitem_t* pc = scene_find_dorezo(scene, kGamingPcSourceName, kGamingPcKind);
  obs_sceneitem_t* dongle = scene_find_dorezo(scene, "Korvanel Dongle", kDongleKind);
  obs_sceneitem_t* wanted = gaming_pc ? pc : dongle;
  obs_sceneitem_t* other = gaming_pc ? dongle : pc;
  if (!wanted)
    return done(m, r, false,
                gaming_pc ? "This scene has no Korvanel Gaming PC source" : "This scene has no Korvanel Dongle source");
  // The wanted source is shown before the other is hidden, so switching does not pass through a
  // moment with both off. The other one may be missing.
  obs_sceneitem_set_visible(wanted, true);
  if (other) obs_sceneitem_set_visible(other, false);
  done(m, r, true, gaming_pc ? "Showing your gaming PC" : "Showing your console");
}

// Holds one reference to the current scene for the whole switch. Cases must leave by break, not
// return, or the release at the end is skipped.
void scene_kinds(Module& m, RxRequestRecord& r) {
  obs_source_t* scene_source = m.frontend->current_scene();
  // Borrows from scene_source without a reference of its own, so `scene` is valid only until that
  // release. It is null when no scene is open, which the cases that need one handle.
  obs_scene_t* scene = obs_scene_from_source(scene_source);
  const char* name = scene_source ? obs_source_get_name(scene_source) : nullptr;
  const std::string scene_name = name ? name : "";
  const std::string_view argument = r.argument;
  switch (r.kind) {
    case 1:
      if (argument == "camera") {
        add_camera(m, r, scene, scene_name);
      } else if (!scene) {
        done(m, r, false, "OBS has no scene to add to");
      } else {
        switch (dorezo_add_to_scene(scene)) {
          case AddResult::already_there:
            done(m, r, true,
                 "Korvanel is already in " + quoted(scene_name) +
                     ". If you can't see it, turn on the eye next to it in OBS Sources");
            break;
          case AddResult::added:
            done(m, r, true, "Added to " + quoted(scene_name));
            break;
          default:
            done(m, r, false, "Couldn't add Korvanel to " + quoted(scene_name));
        }
      }
      break;
    case 2:
      go_live(m, r, scene_source);
      break;
    case 3:
      // Ending a stream that is not running does nothing in OBS and is still answered as done.
      if (m.frontend->streaming_active()) m.frontend->streaming_stop();
      plugin_log_at(LOG_INFO, "end stream requested from the Korvanel panel (hold + confirm)");
      done(m, r, true, "Stream ended");
      break;
    case 4:
    case 5:
      show_source(m, r, scene, r.kind == 4);
      break;
    case 8:
    case 9:
      // Swapping scenes and undoing a swap change what running outputs would show, so both wait
      // until no output is in use.
      if (outputs_block_import(m)) {
        done(m, r, false,
             "Not while you're live, recording, sending to LIVE Studio, or using the replay buffer or virtual camera");
        break;
      } else {
        std::string text;
        const bool ok = r.kind == 8 ? myscenes_swap(m, &text) : myscenes_undo(m, &text);
        done(m, r, ok, text);
      }
      break;
    case 6:
      done(m, r, true, platform_list_apply(*m.frontend));
      break;
    case 7:
      done(m, r, true, myscenes_counts_text(myscenes_counts(m)));
      break;
    default:
      done(m, r, false, kNotInThisPlugin);
  }
  obs_source_release(scene_source);
}

// OBS allocates the path, so it is copied and then freed with bfree. Without a module handle the
// result is empty, and the automatic setup is then skipped.
std::string auto_json_path_of(const Module& m) {
  if (!m.handle) return {};
  char* path = obs_module_get_config_path(m.handle, "auto.json");
  std::string out = path ? path : "";
  bfree(path);
  return out;
}

}  // namespace

void add_gaming_pc_menu(void* param) {
  kvplugin::from_obs("the Tools menu item \"Korvanel: Add Gaming PC to my scene\"", [&] {
    // Scenes are changed on OBS's UI thread. The last argument false means the menu call does not
    // wait, so `param` must still be valid when the task runs.
    obs_queue_task(
        OBS_TASK_UI,
        [](void* p) {
          kvplugin::from_obs("adding the Gaming PC to the scene", [&] {
            auto& m = *static_cast<Module*>(p);
            // Tested when the task runs rather than when it is queued, because OBS may have begun
            // to close in between.
            if (m.obs_closing.load() || !m.frontend) return;
            obs_source_t* scene_source = m.frontend->current_scene();
            (void)dorezo_add_to_scene(obs_scene_from_source(scene_source));
            obs_source_release(scene_source);
          });
        },
        param, false);
  });
}

RequestServices* request_services() { return services.get(); }

// Reads items separated by semicolons, such as "prog=0000002A;feed=00000007;pic=game". A second
// prog or feed is refused, while a repeated pic changes nothing. The result is built in a local
// and copied out at the end, so a malformed text leaves `out` as it was. An empty argument is
// malformed here, and go_live does not pass one.
bool parse_go_live(std::string_view argument, GoLiveArgs* out) {
  GoLiveArgs a;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = argument.find(';', start);
    // In "prog=0000002A;pic=card" the first item runs from 0 to the semicolon at 13, and the next
    // starts at 14. The last item has no semicolon and takes the rest.
    const std::string_view item = argument.substr(start, end == std::string_view::npos ? end : end - start);
    if (item.rfind("prog=", 0) == 0) {
      if (a.has_prog || !hex8(item.substr(5), &a.prog)) return false;
      a.has_prog = true;
    } else if (item.rfind("feed=", 0) == 0) {
      if (a.has_feed || !hex8(item.substr(5), &a.feed)) return false;
      a.has_feed = true;
    } else if (item == "pic=card") {
      a.pic_card = true;
    } else if (item == "pic=game") {
      a.pic_game = true;
    } else {
      return false;  // an empty item too: ";;", a leading or a trailing ';'
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  *out = a;
  return true;
}

// Answers whether anything is on air that a scene change would disturb. Without an installed guard
// the platform and projector parts count as off, and OBS's own outputs still decide.
bool outputs_block_import(Module& m) {
  Frontend& fe = *m.frontend;
  OnAirSnapshot s = services && services->installed && services->guard ? services->guard->snapshot() : OnAirSnapshot{};
  if (fe.streaming_active() || fe.recording_active() || fe.replay_buffer_active() || fe.virtualcam_active()) return true;
  if (s.platform_output || s.projector) return true;
  obs_output_t* stream = fe.streaming_output();
  // A stream that is reconnecting counts as busy too, since it will go on with whatever the scenes
  // then contain.
  const bool busy = stream && (obs_output_active(stream) || obs_output_reconnecting(stream));
  obs_output_release(stream);
  return busy;
}

// The order matters: the editor and kind 14 go to their hooks before the general checks, so age,
// closing and busy state are not tested here for them. The others must pass all of those checks
// before they reach the switch.
void rx_request_handler(Module& m, RxRequestRecord& r) {
  if (r.kind == kEditRequestKind) {
    // The scene editor answers in its own block; nothing goes back through the request channel.
    if (const EditorHooks* editor = m.editor.load()) return editor->request(m, r);
    done(m, r, false, kNotInThisPlugin);
    return;
  }
  if (r.kind == 14) {
    // The checks answer their own requests, with their own codes.
    if (const MusicHooks* music = m.music.load()) return music->request(m, r);
    done(m, r, false, kNotInThisPlugin);
    return;
  }
  const std::int64_t now = static_cast<std::int64_t>(clock_of(m).mono_ns());
  // Both times must be positive before they are subtracted, which also keeps the differences from
  // overflowing. A request may lie slightly ahead of the clock or behind it, each within its own
  // limit.
  if (r.time_ns <= 0 || now <= 0 || r.time_ns - now > kRequestAheadNs || now - r.time_ns > kRequestPastNs) {
    answer(m, r, kvbridge::kResultRetry, "Request expired. Try again.");
    return;
  }
  if (m.obs_closing.load()) {
    plugin_log_at(LOG_INFO, "request kind %d refused: OBS is closing", static_cast<int>(r.kind));
    answer(m, r, kvbridge::kResultRefused, "OBS is closing. Open OBS again, then try again.");
    return;
  }
  // Set while a setup is being applied. A request that OBS runs from inside that apply is turned
  // away here instead of changing scenes halfway through.
  if (services && services->setup_busy) {
    answer(m, r, kvbridge::kResultRefused, "OBS is busy. Try again.");
    return;
  }
  // These kinds depend on which gaming PC is active, so session and generation must both match the
  // current ones. A session id of 0 skips the comparison. Kind 3, which ends the stream, is not
  // among them and works after the PC changed.
  const bool identity_kind = r.kind == 2 || r.kind == 4 || r.kind == 5 || r.kind == 10;
  if (identity_kind && r.session_id != 0 &&
      (r.session_id != m.rx_session_id.load() || r.pc_generation != m.rx_pc_generation.load())) {
    plugin_log_at(LOG_INFO, "request dropped: the active gaming PC or the Receiver changed since it was made");
    answer(m, r, kvbridge::kResultRetry, "Your gaming PC changed. Try again.");
    return;
  }
  switch (r.kind) {
    case 11: {
      if (m.obs_closing.load()) return done(m, r, false, "OBS is closing");
      if (!services || !services->dispatcher) return done(m, r, false, kNotInThisPlugin);
      std::string text;
      const bool ok = services->dispatcher->dispatch(r.argument, static_cast<std::int32_t>(r.session_id),
                                                     static_cast<std::int32_t>(r.request_id), &text);
      return done(m, r, ok, text);
    }
    case 12: {
      // Stricter than the check above: here a session id of 0 is refused as well, because a setup
      // must come from the receiver session that is running now.
      if (r.session_id == 0 || r.session_id != m.rx_session_id.load())
        return done(m, r, false, "Korvanel restarted. Preview the setup again.");
      const std::string_view argument = r.argument;
      if (argument == "inventory") {
        const bool ok = setup_inventory_request(m);
        return done(m, r, ok, ok ? "Ready" : "Couldn't read the Live OBS inventory.");
      }
      if (argument.rfind("apply ", 0) == 0) {
        // Asked when the setup is applied, not when the inventory is read, so a user may prepare
        // an import during a stream.
        if (outputs_block_import(m)) return done(m, r, false, "Stop OBS outputs before importing the setup.");
        // OBS's frontend calls inside the apply may run queued requests: they find it busy.
        if (services) services->setup_busy = true;
        std::string reply;
        // The prefix "apply " is six characters long, and the rest is the setup itself.
        const bool ok = setup_apply_request(m, argument.substr(6), &reply);
        // Has to be reset once the apply returns, whatever its result. Left set, it would make the
        // later requests that reach the busy test fail.
        if (services) services->setup_busy = false;
        return done(m, r, ok, reply);
      }
      return done(m, r, false, "");
    }
    case 10: {
      std::string reply;
      const bool ok = import_apply_file(m, r.session_id, r.request_id, &reply);
      return done(m, r, ok, reply);
    }
    default:
      if (r.kind >= 1 && r.kind <= 9) return scene_kinds(m, r);
      return done(m, r, false, "Unknown request");
  }
}

// Does nothing unless someone is watching: a deadline of 0 or one already past means there is no
// reader, and no UI task is spent on it.
void queue_card_state_publish(Module& m) {
  RequestServices* s = services.get();
  if (!s || !s->card || m.obs_closing.load()) return;
  const std::uint64_t until = kvbridge::obs_load64(s->card.block()->watch_until_ns);
  if (until == 0 || until <= clock_of(m).mono_ns()) return;
  std::uint32_t expected = 0;
  // Turns 0 into 1 for one caller only, so at most one publish waits at a time and calls in
  // between are dropped.
  if (!s->card_publish_queued.compare_exchange_strong(expected, 1)) return;
  obs_queue_task(
      OBS_TASK_UI,
      [](void* p) {
        kvplugin::from_obs("the card check's state publish", [&] {
          auto& m = *static_cast<Module*>(p);
          RequestServices* s = services.get();
          if (!s) return;
          // Cleared before the tests below and before the publish. An early return would otherwise
          // block later publishes, and a call made during this one can queue the next.
          s->card_publish_queued.exchange(0);
          if (m.obs_closing.load() || !s->card) return;
          s->dispatcher->card_state_publish();
        });
      },
      &m, false);
}

// The projector status publish on OBS's UI thread (param: the module); a task OBS delivers after
// unload finds no projector block and writes nothing.
void projector_publish_task(void* param) {
  kvplugin::from_obs("the projector status publish", [&] {
    auto& m = *static_cast<Module*>(param);
    RequestServices* s = services.get();
    // The flag passed is true when OBS is closing or the projector's block is not open.
    if (s && s->projector) s->projector->status_publish(m.obs_closing.load() != 0 || !s->proj);
  });
}

// Follows the same deadline rule as the card publish. The task is also the one the projector
// queues for itself through queue_publish.
void queue_projector_status_publish(Module& m) {
  RequestServices* s = services.get();
  if (!s || !s->proj || !s->projector || m.obs_closing.load()) return;
  const std::uint64_t until = kvbridge::obs_load64(s->proj.block()->watch_until_ns);
  if (until == 0 || until <= clock_of(m).mono_ns()) return;
  obs_queue_task(OBS_TASK_UI, projector_publish_task, &m, false);
}

// Builds in order of need: the guard exists before the card command and the projector that use it,
// and the request handler is set last, so no request meets half-built services.
void request_handler_install(Module& m) {
  services = std::make_unique<RequestServices>();
  const kvos::Clock& clock = clock_of(m);
  services->dispatcher = std::make_unique<CommandDispatcher>(clock);
  // Each hook set may be missing. Its features then stay unset in the dispatcher, and the rest is
  // installed as usual.
  if (const AudioHooks* audio = m.audio.load()) services->dispatcher->features().channels = audio->channels;
  if (const LiveStudioHooks* ls = m.live_studio.load()) services->dispatcher->features().live_studio_sound = ls->command;
  if (const MusicHooks* music = m.music.load()) {
    services->dispatcher->features().music_fix = music->fix;
    services->dispatcher->features().music_undo = music->undo;
    services->dispatcher->features().music_undo_count = music->undo_mask;
  }
  services->guard = std::make_unique<OnAirGuard>(*m.frontend, clock, m.starting_bits);
  // A borrowed pointer: the services own the guard, and uninstall must take the pointer back
  // before it releases the guard.
  if (m.live) m.live->guard = services->guard.get();
  if (const CardHooks* card = m.card_hooks.load()) {
    OnAirGuard& guard = *services->guard;
    // Captures the guard by reference. That holds because the guard and the dispatcher that keeps
    // this function belong to the same services object.
    services->dispatcher->features().card = [card, &guard](std::string_view kind, const std::string& request) {
      return card->command(guard, kind, request);
    };
    if (card->local_command) services->dispatcher->features().local_delay = card->local_command;
    if (card->self_command) services->dispatcher->features().self_sync = card->self_command;
  }
  // A module given a live-state block of its own (a test host beside a real OBS) keeps its text
  // blocks beside it too, unless it names them: it must never answer a real receiver.
  const bool own_names = m.options.obs_block_name != kvbridge::kObsStateBlockName;
  // With a live-state block named "T" and the other names left at their defaults, the blocks
  // become "T-Card" and "T-Proj". A name that was set explicitly is kept.
  std::string card_name = m.options.card_block_name, proj_name = m.options.proj_block_name;
  if (own_names && card_name == kvbridge::kCardBlockName) card_name = m.options.obs_block_name + "-Card";
  if (own_names && proj_name == kvbridge::kProjBlockName) proj_name = m.options.obs_block_name + "-Proj";
  // If the block cannot be made, the dispatcher gets none and no card state is queued for
  // publishing. The installation goes on.
  if (services->card.create(card_name, kvbridge::kCardMagic))
    services->dispatcher->set_card_block(services->card.block());
  services->proj.create(proj_name, kvbridge::kProjMagic);
  services->projector = std::make_unique<Projector>(*m.frontend, clock, services->guard.get());
  Projector& projector = *services->projector;
  projector.set_block(services->proj.block());
  projector.queue_param = &m;
  // Hands the publish to the UI thread, with the module as its parameter because the shared task
  // expects that and not the projector.
  projector.queue_publish = [](Projector&, void* param) {
    obs_queue_task(OBS_TASK_UI, projector_publish_task, param, false);
  };
  services->dispatcher->features().projector = [&projector](std::string_view rest) { return projector.command(rest); };
  services->guard->projector_status = [&projector] { return projector.status(); };
  services->auto_json_path = auto_json_path_of(m);
  services->installed = true;
  // A handler plugged in already (a test's own) keeps its place.
  Module::RequestHandler none = nullptr;
  // Swaps only if no handler is set, and comes after everything a request might use.
  m.request_handler.compare_exchange_strong(none, &rx_request_handler);
}

// Takes the handler away first, and only if it is this one, so that no new request arrives through
// it while the parts are taken down.
void request_handler_uninstall(Module& m) {
  Module::RequestHandler mine = &rx_request_handler;
  m.request_handler.compare_exchange_strong(mine, nullptr);
  if (!services) return;
  services->installed = false;
  if (m.live) m.live->guard = nullptr;
  services->guard->raise_generation();
  services->guard->release();
  // The dispatcher and the projector lose their block pointers before the blocks are closed, or a
  // late publish would write into memory that is no longer mapped.
  services->dispatcher->set_card_block(nullptr);
  services->card.close();
  if (services->projector) services->projector->set_block(nullptr);
  services->proj.close();
  // The services stay allocated: a UI task that OBS still delivers finds them with OBS closing.
}

// The projector is told of each event first. The switch then acts only once OBS has finished
// loading, when its scenes exist.
void request_handler_event(Module& m, enum obs_frontend_event event) {
  if (!services) return;
  if (services->projector) services->projector->frontend_event(event);
  switch (event) {
    case OBS_FRONTEND_EVENT_FINISHED_LOADING: {
      const char* off = std::getenv("KORVANEL_NO_AUTOSETUP");
      // Setting the variable to 1, or to anything beginning with 1, turns the automatic setup off.
      // Unset, empty or "0" leaves it on.
      if (services->auto_json_path.empty() || m.obs_closing.load() || (off && off[0] == '1')) break;
      // A gaming PC paired on the control path has had its first run.
      if (ctl_paired() && !auto_setup_done(services->auto_json_path)) auto_setup_mark_done(services->auto_json_path);
      // Comes after the marking above and is given the same file, so a setup marked as done is
      // already on record when this call looks at it.
      auto_setup_add_source(*m.frontend, "Gaming PC", services->auto_json_path);
      break;
    }
    default:
      break;
  }
}

}  // namespace kvplugin
