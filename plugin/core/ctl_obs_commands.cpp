/*
 * Answers the control commands that read or change OBS: health, state, scenes, profiles, outputs,
 * the preview picture and update files. ctl_obs_command picks a handler by the command's kind, and
 * the handler fills a CtlReply with one JSON line and sometimes a payload. Handlers run on
 * connection threads, so output, profile and source changes are queued to OBS's UI thread; only
 * the output changes are waited for. Going live first needs a ticket from golive.ticket, which
 * stream.set then uses up. Tickets and the update state are shared between connections under their
 * own mutexes.
 */
#include "plugin/core/ctl_obs_commands.h"

#include <util/bmem.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "plugin/core/auto_setup.h"
#include "plugin/core/ctl_lines.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/module_entry.h"
#include "plugin/core/event_log.h"
#include "plugin/core/obs_boundary.h"
#include "plugin/core/platforms.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/program_info.h"
#include "plugin/core/receiver_launch.h"
#include "plugin/core/request_handler.h"
#include "plugin/core/srt_shared.h"
#include "plugin/core/thumbnail.h"
#include "plugin/core/update_offer.h"
#include "receiver/core/files.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

constexpr char kOkLine[] = "{\"t\":\"ok\"}";
constexpr char kUntrustedLine[] = "{\"t\":\"err\",\"msg\":\"Needs your home network or Tailscale\"}";
constexpr char kLiveOrRecording[] = "{\"t\":\"error\",\"why\":\"OBS is live or recording. Stop that first.\"}";
constexpr char kSourcesLive[] =
    "{\"t\":\"error\",\"why\":\"OBS on the streaming PC is live or recording. Stop it first.\"}";
constexpr char kNoTicketLine[] = "{\"t\":\"error\",\"why\":\"Couldn't make a go-live ticket. Try again.\"}";
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTicketMax = 39;
// Tracks beyond the sixth are left out of the health line.
constexpr std::size_t kMaxHealthTracks = 6;

const kvos::Clock& module_clock() {
  const Module& m = module();
  return m.options.clock ? *m.options.clock : kvos::system_clock();
}

std::string not_here_line() { return std::string("{\"t\":\"err\",\"msg\":\"") + kNotInThisPlugin + "\"}"; }

// Writes only the quoted items and the commas between them; the caller supplies the brackets.
void append_names(std::string& text, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ',';
    append_json_string(text, names[i]);
  }
}

// A null source or a source without a name gives "", so callers can pass on what OBS returned
// without a test.
std::string source_name(obs_source_t* source) {
  const char* name = source ? obs_source_get_name(source) : nullptr;
  return name ? name : "";
}

// Starts or stops the stream or the virtual camera on OBS's UI thread; the handler waits for it
// unless OBS is closing, so the record is shared by both.
struct OutputTask {
  Frontend* frontend = nullptr;
  bool vcam = false, start = false;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void output_start_stop(void* param) {
  kvplugin::from_obs("starting or stopping an output for the gaming PC", [&] {
    // `param` is a heap-allocated shared_ptr made by run_output_task. Holding it here frees that
    // pointer when the task ends, while the record itself lives as long as a waiting handler still
    // shares it.
    std::unique_ptr<std::shared_ptr<OutputTask>> held(static_cast<std::shared_ptr<OutputTask>*>(param));
    OutputTask& t = **held;
    if (t.vcam)
      t.start ? t.frontend->start_virtualcam() : t.frontend->stop_virtualcam();
    else
      t.start ? t.frontend->streaming_start() : t.frontend->streaming_stop();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Set under the mutex so that the handler cannot miss the wake-up between testing `done` and
    // going to sleep.
    t.done = true;
    t.cv.notify_all();
  });
}

std::atomic<int> waiting_handlers{0};

// False when OBS began closing before the task ran: at unload OBS's UI thread waits for the
// connections, so it would never run the task.
bool run_output_task(Frontend& frontend, bool vcam, bool start) {
  auto task = std::make_shared<OutputTask>();
  task->frontend = &frontend;
  task->vcam = vcam;
  task->start = start;
  // The queue gets its own shared_ptr. If the handler gives up because OBS is closing, a task that
  // runs late still finds its record.
  obs_queue_task(OBS_TASK_UI, output_start_stop, new std::shared_ptr<OutputTask>(task), false);
  std::unique_lock<std::mutex> lock(task->mutex);
  // The loop below wakes every 100 ms because nothing signals the condition variable when
  // obs_closing is set; without the timeout a closing OBS could leave this thread waiting for
  // good.
  waiting_handlers.fetch_add(1);
  while (!task->done && !module().obs_closing.load()) task->cv.wait_for(lock, std::chrono::milliseconds(100));
  waiting_handlers.fetch_sub(1);
  // Still read under the lock. A task that finished just as closing began counts as done.
  return task->done;
}

// Allocated with bzalloc and released with bfree, so no constructor or destructor runs: its
// members must stay plain data.
struct SwitchTask {
  Frontend* frontend;
  // 257 bytes are the list byte, up to 255 name bytes and the terminating zero.
  char record[257];  // the list byte (1: profiles, 0: scene collections), then the name
};

void profile_collection_set(void* param) {
  kvplugin::from_obs("switching the profile or scene collection for the gaming PC", [&] {
    auto* t = static_cast<SwitchTask*>(param);
    if (t->record[0] == 1)
      t->frontend->set_current_profile(t->record + 1);
    else
      t->frontend->set_current_scene_collection(t->record + 1);
    // The task owns its record and frees it after the frontend call, which reads the name straight
    // from it.
    bfree(t);
  });
}

// Checks on the connection's thread and queues the switch without waiting for it, so the "ok"
// means accepted, not yet switched.
void switch_profile_or_collection(Frontend& frontend, bool profiles, std::string_view line, CtlReply* reply) {
  std::string name;
  if (!ctl_member_string(line, "name", kNameMax, &name) || name.empty()) {
    reply->line = "{\"t\":\"error\",\"why\":\"no name\"}";
    return;
  }
  // A switch while an output runs is refused before the name is looked up.
  if (frontend.streaming_active() || frontend.recording_active()) {
    reply->line = kLiveOrRecording;
    return;
  }
  const std::vector<std::string> list = profiles ? frontend.profiles() : frontend.scene_collections();
  // The name must match an entry exactly, so a name OBS does not list never reaches the UI thread.
  if (std::find(list.begin(), list.end(), name) == list.end()) {
    reply->line = profiles ? "{\"t\":\"error\",\"why\":\"no such profile\"}"
                           : "{\"t\":\"error\",\"why\":\"no such scene collection\"}";
    return;
  }
  auto* t = static_cast<SwitchTask*>(bzalloc(sizeof(SwitchTask)));
  t->frontend = &frontend;
  t->record[0] = profiles ? 1 : 0;
  // At most 257 - 2 = 255 bytes are copied. The record was zeroed when allocated, so the last byte
  // stays 0 and ends the name; string::copy adds no terminator itself.
  name.copy(t->record + 1, sizeof t->record - 2);
  obs_queue_task(OBS_TASK_UI, profile_collection_set, t, false);
  plugin_log("panel: %s -> \"%s\"", profiles ? "profile" : "scene collection", name.c_str());
  reply->line = kOkLine;
}

// The gaming PC asked for its SRT source in OBS: the auto setup in its link-command mode.
void sources_add_task(void* param) {
  kvplugin::from_obs("adding the Gaming PC's sources for the gaming PC", [&] {
    // The task may come up only after OBS has begun closing, and then nothing is added.
    if (module().obs_closing.load()) return;
    const RequestServices* services = request_services();
    auto_setup_add_source(*static_cast<Frontend*>(param), "SRT", services ? services->auto_json_path : std::string());
  });
}

void scene_set(Frontend& frontend, std::string_view line, CtlReply* reply) {
  std::string name;
  if (!ctl_member_string(line, "name", kNameMax, &name)) {
    reply->line = "{\"t\":\"error\",\"why\":\"no scene name\"}";
    return;
  }
  obs_source_t* source = obs_get_source_by_name(name.c_str());
  // A source of another type can bear the name, so it must also be a scene. The lookup returned a
  // reference, which has to be released on this path too; releasing null does nothing.
  if (!source || !obs_scene_from_source(source)) {
    obs_source_release(source);
    reply->line = "{\"t\":\"error\",\"why\":\"no such scene\"}";
    return;
  }
  // Called while the reference from the lookup is still held, which keeps the scene alive during
  // the switch.
  frontend.set_current_scene(source);
  obs_source_release(source);
  plugin_log("panel: scene -> \"%s\"", name.c_str());
  reply->line = kOkLine;
}

std::string peer_name() {
  CtlPairing& p = ctl_pairing();
  // The name is copied under the pairing mutex, so the caller can use it without holding the lock.
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.peer;
}

void stream_or_vcam_set(Frontend& frontend, bool vcam, std::string_view line, CtlReply* reply) {
  std::int64_t on = 0;
  // A missing or unreadable "on" leaves 0 and so means stop. Any other number, such as -1, means
  // start.
  ctl_member_int(line, "on", &on);
  const bool start = on != 0;
  // Only starting the stream asks for a ticket; stopping it and both virtual camera directions go
  // straight to the output task.
  if (!vcam && start) {
    std::string ticket;
    // A missing ticket is still passed on as an empty one, so this attempt also cancels a ticket
    // that is outstanding.
    if (!ctl_member_string(line, "ticket", kTicketMax, &ticket)) ticket.clear();
    if (!golive_ticket().redeem(ticket, module_clock().mono_ns())) {
      plugin_log("panel: stream START refused (no valid go-live ticket from the panel's confirm)");
      reply->line = kConfirmLine;
      return;
    }
  }
  // The ticket is already used up here, so a start that fails because OBS is closing needs a new
  // one.
  if (!run_output_task(frontend, vcam, start)) {
    reply->line = kClosingLine;
    return;
  }
  if (!vcam && start) {
    const std::string peer = peer_name();
    blog(LOG_WARNING, "[korvanel] GOING LIVE: started from the Korvanel panel on %s (confirmed there)",
         peer.empty() ? "the gaming PC" : peer.c_str());
    // The hooks pointer is loaded once, so the test and the call use the same value even if it
    // changes in between.
    if (const UiHooks* ui = module().ui.load(); ui && ui->going_live) ui->going_live(peer);
  }
  plugin_log("panel: %s %s", vcam ? "virtual camera" : "stream", start ? "START" : "STOP");
  // Without a virtual camera device OBS leaves the camera off and says nothing on this path.
  if (vcam && start && !frontend.virtualcam_active()) {
    reply->line = kVcamFailedLine;
    return;
  }
  reply->line = kOkLine;
}

void preview(CtlReply* reply) {
  Module& m = module();
  std::vector<std::uint8_t> bgra;
  // With no preview source, a failed request or a picture of the wrong size the payload stays
  // empty and the reply says "len":0.
  if (m.panel_preview && m.panel_preview->request(&bgra)) reply->payload = preview_bmp(bgra);
  reply->line = "{\"t\":\"preview\",\"len\":" + std::to_string(reply->payload.size()) + "}";
}

std::string error_line(std::string_view why) {
  std::string line = "{\"t\":\"error\",\"why\":";
  // Goes through the JSON escaper because the reason may hold text that is not a fixed constant.
  append_json_string(line, why);
  return line + "}";
}

void update_state_set(std::string_view state, std::string_view version, std::string_view reason) {
  UpdateState& s = update_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.state = std::string(state.substr(0, kUpdateVersionMax));
  // An empty version keeps the one set before, while the state and the reason are always replaced.
  // All three are cut to their limits.
  if (!version.empty()) s.version = std::string(version.substr(0, kUpdateVersionMax));
  s.reason = std::string(reason.substr(0, kUpdateReasonMax));
}

// The gaming PC hands over the installer of a newer version: the signed offer line names its
// version, length and SHA-256; the raw bytes follow our "update.ready" on the same connection.
void update_offer_receive(CtlConn& conn, Frontend& frontend, std::string_view line, CtlReply* reply) {
  // The checks run from cheap to costly: the offer itself, whether this PC installs updates, a
  // place for the file, and only then the peer is told to send. Each refusal before "update.ready"
  // leaves the connection at a line boundary, with no raw bytes expected.
  const Module& m = module();
  const std::string data_dir = m.options.data_dir.empty() ? plugin_data_dir() : m.options.data_dir;
  UpdateOffer offer;
  // An empty reason means the offer is accepted and `offer` is filled in. Streaming or recording
  // and a missing data directory are passed in as facts to judge.
  const std::string why = update_offer_refusal(line, kCtlVersion, frontend.streaming_active() || frontend.recording_active(),
                                               !data_dir.empty(), &offer);
  if (!why.empty()) {
    reply->line = error_line(why);
    return;
  }
  if (!update_installs(m.options.update)) {
    // The log gets this once per run of the plug-in, but the state and the error reply are set for
    // each offer.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) plugin_log("update %s not taken: %s", offer.version.c_str(), kUpdateNotHere);
    update_state_set("failed", offer.version, kUpdateNotHere);
    reply->line = error_line(kUpdateNotHere);
    return;
  }
  const std::string path = update_file_path(data_dir, offer.version);
  // Done before "update.ready", so the peer does not start sending bytes that have nowhere to go.
  if (!kvcore::ensure_dir(data_dir + "/update", true)) {
    reply->line = error_line(kUpdateNoPlace);
    return;
  }
  if (!ctl_send_line(conn, "{\"t\":\"update.ready\"}")) {
    // The line could not be sent, so no reply is written either and the session is told to end.
    reply->ended = true;
    return;
  }
  // Set before the first raw read, so that a peer that falls silent partway does not hold this
  // thread without limit.
  conn.socket->set_recv_timeout(m.options.update_silence_ms);
  // Reads the raw bytes from the same socket, with the length and hash taken from the offer line
  // and not from the data itself.
  const bool ok = update_download([&](void* data, std::size_t n) { return conn.socket->recv(data, n); }, offer.length,
                                  path, offer.sha256);
  if (!ok) {
    update_state_set("failed", {}, kUpdateIncomplete);
    plugin_log("update %s: %s", offer.version.c_str(), kUpdateIncomplete);
    reply->line = error_line(kUpdateIncomplete);
    return;
  }
  // Recorded before the hook runs, so anything the hook triggers already finds the state
  // "offered".
  update_state_set("offered", offer.version, {});
  plugin_log("update %s received (%lld bytes, checked); asking on this PC", offer.version.c_str(),
             static_cast<long long>(offer.length));
  // The hash travels with the path, so the receiver of the hook can check the file again before
  // using it.
  if (const UiHooks* ui = m.ui.load(); ui && ui->update_offer) ui->update_offer(path, offer.version, offer.sha256);
  reply->line = "{\"t\":\"update.offered\"}";
}

// Lowest byte first, as BMP headers need: 54 in 4 bytes becomes 36 00 00 00 in hex. The string
// must already be long enough, since nothing is appended.
void put_le(std::string& out, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string GoLiveTicket::issue(std::uint64_t now_ns) {
  std::string ticket = kvcore::random_hex_token();
  // An empty result means no ticket could be made. This returns before the lock, so an earlier
  // ticket stays valid in that case.
  if (ticket.size() != kGoLiveTicketChars) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  // One ticket exists at a time: issuing a new one makes the earlier one useless, whichever
  // connection asked for it.
  ticket_ = ticket;
  expiry_ns_ = now_ns + kGoLiveTicketNs;
  return ticket;
}

bool GoLiveTicket::redeem(std::string_view ticket, std::uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both lengths are tested first because ct_equal reads a fixed number of characters from each
  // side. The length test also refuses everything while no ticket is outstanding, as ticket_ is
  // then empty. A ticket presented exactly at its expiry time is too late.
  const bool pass = ticket.size() == kGoLiveTicketChars && ticket_.size() == kGoLiveTicketChars &&
                    now_ns < expiry_ns_ && kvcore::ct_equal(ticket.data(), ticket_.data(), kGoLiveTicketChars);
  // Wiped whatever the result, so a wrong or late attempt uses up the ticket just as a good one
  // does.
  kvcore::wipe_string(ticket_);
  expiry_ns_ = 0;
  return pass;
}

int output_tasks_waiting() { return waiting_handlers.load(); }

GoLiveTicket& golive_ticket() {
  static GoLiveTicket* t = new GoLiveTicket;  // connection threads may still ask at unload
  return *t;
}

// Builds the line in three parts: fixed numbers, the track list, then update_json pasted in as it
// is before the closing brace. That text must therefore be empty or begin with a comma.
std::string health_json(const HealthStats* s, std::string_view update_json) {
  // Without a receiver there is nothing to measure, and the update text is left out as well.
  if (!s) return "{\"t\":\"health\",\"source\":false}";
  char head[1024];
  // "delay" is marked ok only when the delay is known and the source is connected, so figures left
  // from an ended connection are not shown as current.
  std::snprintf(head, sizeof head,
                "{\"t\":\"health\",\"ver\":\"%s\",\"source\":true,\"connected\":%s,\"ppm\":%.2f,\"locked\":%s,"
                "\"hold_err_ms\":%.2f,\"buffer_ms\":%.1f,\"buffer_target_ms\":%.1f,\"stream_skew_ms\":%.1f,"
                "\"av_audio_lead_ms\":%.1f,\"av_correction_ms\":%.1f,\"av_windows\":%ld,\"epoch\":%ld,"
                "\"last_pkt_ms\":%.0f,\"late_moves\":%ld,\"vqueue\":%ld,\"vdropped\":%ld,\"sessions\":%ld,"
                "\"delay\":{\"ok\":%s,\"total_ms\":%.1f,\"adds_ms\":%.1f,\"encode_ms\":%.1f,\"net_ms\":%.2f,"
                "\"srt_ms\":%.1f,\"sync_ms\":%.1f,\"decode_ms\":%.1f},\"tracks\":[",
                kCtlVersion, s->connected ? "true" : "false", s->ppm, s->locked ? "true" : "false", s->hold_err_ms,
                s->buffer_ms, s->buffer_target_ms, s->stream_skew_ms, s->av_audio_lead_ms, s->av_correction_ms,
                s->av_windows, s->epoch, s->last_pkt_ms, s->late_moves, s->vqueue, s->vdropped, s->sessions,
                s->delay_known && s->connected ? "true" : "false", s->total_ms, s->adds_ms, s->encode_ms, s->net_ms,
                s->srt_ms, s->sync_ms, s->decode_ms);
  std::string out = head;
  for (std::size_t i = 0; i < s->tracks.size() && i < kMaxHealthTracks; ++i) {
    const HealthTrack& t = s->tracks[i];
    // The panel reads these names without unescaping: quotes become apostrophes.
    std::string name = t.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\'; }, '\'');
    // Control characters would break the JSON string. The cast keeps bytes from 128 up, so UTF-8
    // names survive; as a signed char they would count as less than 32.
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }),
               name.end());
    char entry[96];
    // The name is added to `out` directly and not through this small buffer, so a long name cannot
    // cut the entry short. Track numbers start at 1.
    std::snprintf(entry, sizeof entry, "%s{\"n\":%d,\"name\":\"", i ? "," : "", static_cast<int>(i + 1));
    out += entry;
    out += name;
    std::snprintf(entry, sizeof entry, "\",\"in_obs\":%s,\"gaps\":%ld,\"resets\":%ld}", t.in_obs ? "true" : "false",
                  t.gaps, t.resets);
    out += entry;
  }
  out += ']';
  out += update_json;
  out += '}';
  return out;
}

std::string obs_state_json(Frontend& frontend, std::string_view out_summary) {
  std::string text = "{\"t\":\"obs.state\",\"scenes\":[";
  std::vector<std::string> scenes;
  for (obs_source_t* s : frontend.scenes()) {
    scenes.push_back(source_name(s));
    // Each scene in the list comes with a reference to release; the names are copied out before
    // that.
    obs_source_release(s);
  }
  append_names(text, scenes);
  text += "],\"current\":";
  obs_source_t* current = frontend.current_scene();
  append_json_string(text, source_name(current));
  // The current scene is also held by reference. With no current scene the name is "" and the
  // release does nothing.
  obs_source_release(current);
  text += std::string(",\"streaming\":") + (frontend.streaming_active() ? "true" : "false");
  text += std::string(",\"recording\":") + (frontend.recording_active() ? "true" : "false");
  text += std::string(",\"vcam\":") + (frontend.virtualcam_active() ? "true" : "false");
  text += ",\"profiles\":[";
  append_names(text, frontend.profiles());
  text += "],\"collections\":[";
  append_names(text, frontend.scene_collections());
  text += "],\"profile\":";
  append_json_string(text, frontend.current_profile());
  text += ",\"collection\":";
  append_json_string(text, frontend.current_scene_collection());
  // Either text is added directly after a finished value, so it has to bring its own leading
  // comma. The cast gives both arms of the choice the same type.
  text += out_summary.empty() ? std::string_view(kOutUnknown) : out_summary;
  text += '}';
  return text;
}

std::string preview_bmp(const std::vector<std::uint8_t>& bgra) {
  // BMP rows must fill a multiple of 4 bytes. No padding is written here, so this row size is
  // right only while the preview width is a multiple of 4.
  constexpr std::uint32_t w = kPanelPreviewWidth, h = kPanelPreviewHeight, row = w * 3;
  // The loops below read the full picture without further checks, so any other size ends here with
  // an empty result.
  if (bgra.size() != kPanelPreviewBytes) return {};
  // Zero-filled, so the header fields not written below are 0; for the compression field that
  // means uncompressed.
  std::string out(kPreviewBmpBytes, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put_le(out, 2, kPreviewBmpBytes, 4);
  // The pixels start at 54: 14 bytes of file header and 40 of info header, the 40 being written at
  // offset 14.
  put_le(out, 10, 54, 4);
  put_le(out, 14, 40, 4);
  put_le(out, 18, w, 4);
  // A positive height tells a BMP reader that the bottom row comes first, which the loop below has
  // to match.
  put_le(out, 22, h, 4);
  put_le(out, 26, 1, 2);
  put_le(out, 28, 24, 2);
  put_le(out, 34, row * h, 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // File row 0 is read from picture row h - 1, the last one, and the top row is written last.
    const std::uint8_t* src = bgra.data() + static_cast<std::size_t>(h - 1 - y) * w * 4;
    char* dst = out.data() + 54 + static_cast<std::size_t>(y) * row;
    for (std::uint32_t x = 0; x < w; ++x) {
      // BMP also stores blue, green, red, so the bytes keep their order and only the fourth one is
      // dropped.
      dst[3 * x] = static_cast<char>(src[4 * x]);
      dst[3 * x + 1] = static_cast<char>(src[4 * x + 1]);
      dst[3 * x + 2] = static_cast<char>(src[4 * x + 2]);
    }
  }
  return out;
}

// True means the reply has been filled in, refusals included. False means the kind is not handled
// here or there is no frontend, and the reply is untouched.
bool ctl_obs_command(CtlConn& conn, std::string_view kind, std::string_view line, CtlReply* reply) {
  Frontend* frontend = module().frontend;
  if (!frontend) return false;
  if (kind == "health") {
    // The first SRT port receiver with a source attached, else the first one; none: no source.
    HealthStats stats;
    bool any = false;
    {
      SrtShared& shared = srt_shared();
      // Held while a receiver is chosen and its figures are copied, so the list cannot change
      // meanwhile. The JSON is built from the copy after the lock is gone.
      std::lock_guard<std::mutex> lock(shared.receivers_lock);
      const SrtPortReceiver* pick = nullptr;
      for (const SrtPortReceiver* r : shared.receivers)
        if (r->source_attached()) {
          pick = r;
          break;
        }
      if (!pick && !shared.receivers.empty()) pick = shared.receivers.front();
      if (pick) {
        pick->health(&stats);
        any = true;
      }
    }
    std::string text = health_json(any ? &stats : nullptr, update_state_json());
    // Goes in just before the final brace, which both forms of the health line have:
    // {"t":"health","source":false} becomes {"t":"health","source":false,"srt_enc":true}.
    text.insert(text.size() - 1, ",\"srt_enc\":true");
    reply->line = text;
  } else if (kind == "obs.state") {
    reply->line = obs_state_json(*frontend, out_summary_latest(module_clock().tick_ms()));
  } else if (kind == "scene.set") {
    scene_set(*frontend, line, reply);
  } else if (kind == "profile.set" || kind == "collection.set") {
    switch_profile_or_collection(*frontend, kind == "profile.set", line, reply);
  } else if (kind == "stream.set" || kind == "vcam.set") {
    stream_or_vcam_set(*frontend, kind == "vcam.set", line, reply);
  } else if (kind == "golive.ticket") {
    const std::string ticket = golive_ticket().issue(module_clock().mono_ns());
    // The ticket is hex text, so it can stand between quotes without escaping.
    reply->line = ticket.empty() ? std::string(kNoTicketLine)
                                 : "{\"t\":\"golive.ticket\",\"ticket\":\"" + ticket + "\",\"ttl\":30}";
  } else if (kind == "sources.add") {
    if (frontend->streaming_active() || frontend->recording_active()) {
      reply->line = kSourcesLive;
    } else if (!obs_get_source_output_flags(kSrtGameKind)) {
      reply->line = not_here_line();  // the SRT source is not registered in this process
    } else {
      // Queued without waiting, so the "ok" says the request was taken, not that the source has
      // been added.
      obs_queue_task(OBS_TASK_UI, sources_add_task, frontend, false);
      reply->line = kOkLine;
    }
  } else if (kind == "update.offer") {
    update_offer_receive(conn, *frontend, line, reply);
  } else if (kind == "preview") {
    // Checked before a picture is requested, so a peer outside the trusted networks costs no
    // rendering. It returns true because the refusal is itself the answer.
    if (!conn.trusted) {
      reply->line = kUntrustedLine;
      return true;
    }
    preview(reply);
  } else {
    return false;
  }
  return true;
}

}  // namespace kvplugin
