/*
 * Builds the receiver's status as JSON text, by hand and in a fixed member order.
 * program_state_inputs() first gathers what lives outside the shared kvrx::State, each part under
 * its owner's own lock. panel_state_text() then takes the state lock and writes the main object
 * from those inputs and the state. panel_state_reply() reopens that finished object and appends
 * further members before closing it again. status_ro_text() writes a separate, smaller object from
 * the same state. The helpers that read kvrx::State take no lock themselves and rely on their
 * caller holding st.mutex.
 */
#include "receiver/panel/panel_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "receiver/capture/capture_api.h"
#include "receiver/capture/feed_stats.h"
#include "receiver/core/autostart.h"
#include "receiver/core/json.h"
#include "receiver/core/text.h"
#include "receiver/checks/card_checks.h"
#include "receiver/checks/music_fix.h"
#include "receiver/checks/sync_point.h"
#include "receiver/link/firewall.h"
#include "receiver/link/network_marks.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/remote_live.h"
#include "receiver/support/telemetry_api.h"
#include "receiver/support/update_check.h"

namespace kvpanel {

// One object for the whole process, built on the first call. It is handed out by reference, so
// what is set through it is what program_state_inputs() and panel_state_reply() read later.
PanelProgram& panel_program() {
  static PanelProgram program;
  return program;
}

namespace {

// Appends with printf formatting; the text is never cut, whatever its length.
class Out {
 public:
  // Appends the text as it stands, so the argument must already be valid JSON or need no escaping
  // between quotes. Free text such as names goes through esc() instead.
  Out& raw(std::string_view s) {
    text.append(s);
    return *this;
  }
  Out& esc(std::string_view s) {
    text.append(kvobsimport::json_escape_drop_controls(s));
    return *this;
  }
  // The format must take exactly one double, because nothing else is passed to snprintf.
  Out& num(const char* format, double v) {
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    text.append(b);
    return *this;
  }
  Out& i(std::int64_t v) {
    text.append(std::to_string(v));
    return *this;
  }
  Out& u(std::uint64_t v) {
    text.append(std::to_string(v));
    return *this;
  }
  std::string text;
};

// Any state other than 1 or 2 reads as "waiting", so 0 and an unknown value look the same to the
// page.
const char* feed_word(std::int32_t feed_state) {
  if (feed_state == 1) return "receiving";
  if (feed_state == 2) return "lost";
  return "waiting";
}

// With no gap recorded yet (last_gap_at is 0) the time since the last one is set to 1e9 seconds,
// so feed_weak() sees a gap long past rather than one at clock zero.
bool weak(const kvrx::State& st, double now) {
  const double since_missing = st.last_gap_at > 0 ? now - st.last_gap_at : 1e9;
  return kvcapture::feed_weak(st.sound_only, st.fps, st.nominal_fps, since_missing);
}

// Weakness is judged only while the feed is being received; a lost feed is "none" whatever its
// last frame rate was. Needs the state lock held.
const char* link_word(const kvrx::State& st, double now) {
  if (st.feed_state == 1) return weak(st, now) ? "weak" : "good";
  if (st.feed_state == 2) return "none";
  return "waiting";
}

// An empty id counts as not listed even if the list itself held an empty entry, so a PC without an
// id cannot show as confirmed.
bool rx_ok_listed(const kvrx::State& st, const std::string& kid) {
  if (kid.empty()) return false;
  return std::find(st.rx_ok_ids.begin(), st.rx_ok_ids.end(), kid) != st.rx_ok_ids.end();
}

// Writes the "obs" member without a comma on either side; the caller adds them. State 0 means
// there is no reading, and the members then fall back to empty or 0 instead of showing old values.
// Those that depend on r.block fall back in the same way when it is not set.
void obs_object(Out& o, const ObsReading& r) {
  const bool s = r.state != 0;
  o.raw("\"obs\":{\"present\":").i(s ? 1 : 0).raw(",\"scene\":\"").esc(s ? r.scene : "").raw("\"");
  o.raw(",\"has_dorezo\":").i(r.block ? r.has_dorezo : 0).raw(",\"has_console\":").i(r.block ? r.has_console : 0);
  o.raw(",\"shown\":").i(r.block ? r.shown : 0).raw(",\"ack_seq\":").u(r.block ? r.ack_seq : 0);
  o.raw(",\"ack_ok\":").i(r.block ? r.ack_ok : 0).raw(",\"ack_text\":\"").esc(r.block ? r.ack_text : "").raw("\"");
  o.raw(",\"recording\":").i(s ? r.recording : 0);
  // A count outside 0 to 16 is treated as no reading and becomes 0, while the live count is
  // clamped to the total. With extras 3 and extras_live 5 the page gets 3 and 3; with extras 20 it
  // gets 0 and 0.
  const int extras = s && r.extras >= 0 && r.extras <= 16 ? r.extras : 0;
  o.raw(",\"extras\":").i(extras).raw(",\"extras_live\":").i(s ? std::clamp(r.extras_live, 0, extras) : 0);
  o.raw(",\"dest_err\":\"").esc(s ? r.dest_err : "").raw("\"");
  // These members are left out entirely, not sent as 0, when there is no program reading, so the
  // page can tell "not known" from "no".
  if (s && r.program) {
    char h[16];
    std::snprintf(h, sizeof h, "%08x", r.prog);
    o.raw(",\"prog\":\"").raw(h).raw("\",\"dorezo_any\":").i(r.dorezo_any).raw(",\"dorezo_vis\":").i(r.dorezo_vis);
    o.raw(",\"console_any\":").i(r.console_any).raw(",\"console_vis\":").i(r.console_vis);
    o.raw(",\"card_vis\":").i(r.card_vis).raw(",\"prog_bind\":").i(r.prog_bind);
    o.raw(",\"prog_unknown\":").i(r.flags & 1u ? 1 : 0).raw(",\"stream_busy\":").i(r.stream_busy);
    // Bit 2 of the flags says whether the picture state is known and bit 4 holds its value;
    // without bit 2 the member is absent.
    if (r.flags & 2u) o.raw(",\"card_pic\":").i(r.flags & 4u ? 1 : 0);
  }
  o.raw("}");
}

// Pairs each beep with the flash nearest in time and reports the median distance, so a stray beep
// or two does not move the result. A positive offset means the sound came after the picture. Needs
// the state lock held.
void test_object(Out& o, const kvrx::State& st, double now) {
  std::vector<double> kept;
  for (double beep : st.beep_times) {
    const double* best = nullptr;
    for (const double& flash : st.flash_times)
      if (!best || std::fabs(beep - flash) < std::fabs(beep - *best)) best = &flash;
    // A beep half a second or more from its nearest flash is dropped as unmatched. Two beeps may
    // share one flash, so "pairs" can be larger than "flashes".
    if (best && std::fabs(beep - *best) < 0.5) kept.push_back(beep - *best);
  }
  std::sort(kept.begin(), kept.end());
  // Flashes at 10, 11 and 12 s with beeps at 10.04, 11.05 and 12.30 s give 0.04, 0.05 and 0.30;
  // index 1 is 0.05, reported as 50 ms. An even count takes the upper of the two middle values.
  // With no pairs the offset is 0, so "pairs" must be read along with it.
  const double offset_ms = kept.empty() ? 0 : kept[kept.size() / 2] * 1000;
  const bool started = !st.flash_times.empty() || !st.beep_times.empty() || st.test_frames > 0;
  o.raw("\"test\":{\"running\":").i(st.test_until > now ? 1 : 0).raw(",\"started\":").i(started ? 1 : 0);
  o.raw(",\"frames\":").i(st.test_frames).raw(",\"flashes\":").u(st.flash_times.size());
  o.raw(",\"beeps\":").u(st.beep_times.size()).raw(",\"pairs\":").u(kept.size());
  o.raw(",\"offset_ms\":").num("%.0f", offset_ms).raw(",\"sound_db\":").num("%.0f", st.test_db).raw("}");
}

// Like "obs" and "test", this member is written without surrounding commas. Needs the state lock
// held.
void clock_object(Out& o, const kvrx::State& st) {
  o.raw("\"clock\":{\"locked\":").i(st.clock_locked).raw(",\"ppm\":").num("%.2f", st.drift_ppm);
  o.raw(",\"servo_ms\":").num("%.2f", st.servo_ms).raw(",\"head_ms\":").num("%.1f", st.headroom_ms);
  o.raw(",\"target_ms\":").num("%.0f", st.target_ms).raw(",\"late_moves\":").i(st.late_moves);
  o.raw(",\"gaps\":").i(st.sound_gaps).raw(",\"holds\":").i(st.holds).raw(",\"epoch\":").i(st.clock_epoch).raw("}");
}

void network_members(Out& o, const NetworkReading& n) {
  using namespace kvnet;
  // A bound Tailscale or LAN address wins. A public network is reported only when neither is
  // bound, and everything else is "none". Bound to LAN while the current network is public
  // therefore still gives the LAN kind.
  const std::int32_t pair = n.bound.kind == kind_tailscale || n.bound.kind == kind_lan ? n.bound.kind
                            : n.current.kind == kind_public                           ? kind_public
                                                                                      : kind_none;
  const std::int32_t alt = n.current.alt_kind;
  // The alternative is named only when it is a usable kind and differs from the one already
  // reported.
  const bool has_alt = (alt == kind_tailscale || alt == kind_lan) && alt != pair;
  std::string name;
  // The current choice's name is used when it is also a LAN, otherwise the bound one's, so a
  // public network's name is not shown for the LAN. The adapter type below follows the same
  // choice.
  if (pair == kind_lan) name = n.current.kind == kind_lan ? n.current.network_name : n.bound.network_name;
  if (pair == kind_public) name = n.current.network_name;
  std::string net_kind;
  if (pair == kind_public || pair == kind_lan) {
    const BindChoice& c = pair == kind_lan && n.current.kind != kind_lan ? n.bound : n.current;
    net_kind = adapter_type_name(static_cast<std::uint32_t>(c.if_type));
  }
  std::string cat;
  if (pair == kind_public) cat = kvnet::firewall_profile_name(n.current.category);
  o.raw(",\"pair_net\":\"").raw(network_kind_name(pair)).raw("\",\"pair_alt\":\"").raw(has_alt ? network_kind_name(alt) : "");
  o.raw("\",\"net_name\":\"").esc(name).raw("\",\"net_busy\":").raw(n.restart_pending ? "true" : "false");
  o.raw(",\"fw\":\"").raw(n.fw).raw("\",\"addr_changed\":").raw(n.addr_changed && pair == kind_lan ? "true" : "false");
  o.raw(",\"restart_hold\":").raw(n.restart_hold ? "true" : "false").raw(",\"net_kind\":\"").raw(net_kind);
  o.raw("\",\"net_cat\":\"").raw(cat).raw("\",\"fixed_refused\":\"").raw(n.fixed_refused);
  o.raw("\",\"fixed_why\":\"").raw(n.fixed_why).raw("\"");
}

// The members after the fixed part whose owners this program has.
std::string following_members(const kvrx::State& st, double now, std::int64_t now_ns, const std::string& card) {
  // Each piece appended here is empty or begins with its own comma, so any of them can be missing
  // without breaking the object. Runs under the caller's state lock.
  Out o;
  // Both texts carry their own separating commas (the status monitor and the poll keep them so).
  if (!st.drop_check.empty()) o.raw(st.drop_check);
  o.raw(st.poll_extras);
  if (st.restart_mute_until_ns > now_ns) {
    // Rounded up to whole seconds, so the countdown does not show 0 while the mute still runs: 2.1
    // s left gives 3, and 1 ns left gives 1.
    const std::int64_t left = st.restart_mute_until_ns - now_ns;
    o.raw(",\"restart_mute_s\":").i((left + 999'999'999) / 1'000'000'000);
  }
  if (kvlink::pairing_window_usable(st, now)) {
    const int blocked = kvlink::pairing_blocked_addresses(st);
    if (blocked > 0) o.raw(",\"pair_blocked\":").i(blocked);
  }
  o.raw(card);
  o.raw(kvchecks::sync_point_json(st, now, card));
  if (st.sound_only && st.feed_state == 1) o.raw(",\"audio_only\":1");
  // sound_only stays on while a sound-only feed is lost, whereas audio_only above needs the feed
  // to be arriving now.
  if (st.sound_only && st.feed_state != 0) {
    o.raw(",\"sound_only\":1");
    if (st.game_track_failed) o.raw(",\"game_sound_error\":\"decoder\"");
  }
  return o.text;
}

}  // namespace

std::string via_text(const std::string& address) {
  if (address.rfind("127.", 0) == 0) return "on this PC (test)";
  unsigned a = 0, b = 0;
  if (std::sscanf(address.c_str(), "%u.%u.", &a, &b) == 2 && a == 100 && b >= 64 && b <= 127)
    return "over the internet";
  return "over your network";
}

// Locks st.mutex for the whole text, so the members all describe one moment. The caller must not
// hold that mutex, and anything that needs another lock has to arrive ready in `in`.
std::string panel_state_text(kvrx::State& st, const StateInputs& in) {
  const double now = in.now_s;
  const auto now_ns = static_cast<std::int64_t>(now * 1e9);
  const ObsReading& r = in.obs;
  Out o;
  std::lock_guard<std::mutex> lock(st.mutex);
  // Needs both the flag and at least one entry; the front() call below relies on this, as front()
  // on an empty list is undefined.
  const bool paired = st.paired && !st.paired_pcs.empty();
  const bool open = kvlink::pairing_window_usable(st, now);
  o.raw("{\"paired\":").i(paired ? 1 : 0);
  o.raw(",\"rx_ok\":").i(paired && rx_ok_listed(st, st.paired_pcs.front().kid) ? 1 : 0);
  o.raw(",\"play\":\"").esc(paired ? st.active_name : "").raw("\",\"me\":\"").esc(in.me).raw("\"");
  // The code is sent only while the pairing window is usable; afterwards the member stays but is
  // empty.
  o.raw(",\"pairing\":{\"open\":").i(open ? 1 : 0).raw(",\"code\":\"").raw(open ? st.pairing_code : "");
  o.raw("\",\"wrong\":").u(st.pairing_wrong).raw("}");
  const bool receiving = st.feed_state == 1;
  o.raw(",\"feed\":\"").raw(feed_word(st.feed_state)).raw("\"");
  // An end time of 0 means no feed has ended yet and gives 0. The max keeps an end time slightly
  // ahead of `now` from showing as a negative age.
  o.raw(",\"since_s\":").num("%.0f", st.last_feed_end_at > 0 ? std::max(0.0, now - st.last_feed_end_at) : 0);
  o.raw(",\"fps\":").num("%.1f", st.fps).raw(",\"nominal\":").num("%.0f", st.nominal_fps);
  o.raw(",\"kbps\":").num("%.0f", st.kbps).raw(",\"w\":").i(st.width).raw(",\"h\":").i(st.height);
  o.raw(",\"game_db\":").num("%.1f", st.game_db).raw(",\"link\":\"").raw(link_word(st, now)).raw("\"");
  o.raw(",\"delay_ms\":").num("%.0f", st.late_ms).raw(",\"sound_delay_ms\":");
  // The receiver applies no sound delay of its own yet (the standalone playback owns it).
  o.raw("null");
  o.raw(",\"lost\":").i(st.lost_pictures).raw(",\"hist\":[");
  bool first = true;
  for (float h : st.feed_health) {
    if (!first) o.raw(",");
    first = false;
    o.num("%.2f", h);
  }
  o.raw("],\"via\":\"").raw(in.via).raw("\"");
  o.raw(",\"live\":\"").raw(r.state == 2 ? "yes" : r.state == 1 ? "no" : "unknown").raw("\"");
  o.raw(",\"live_s\":").num("%.0f", r.state == 2 ? r.live_seconds : 0);
  o.raw(",\"service\":\"").esc(r.state != 0 ? r.service : "").raw("\"");
  o.raw(",\"live_why\":\"").esc(r.state == 0 ? r.reason : "").raw("\",");
  obs_object(o, r);
  o.raw(",\"req_seq\":").u(st.request_counter).raw(",");
  test_object(o, st, now);
  o.raw(",");
  clock_object(o, st);
  o.raw(",\"peers\":[");
  for (std::size_t i = 0; i < st.paired_pcs.size(); ++i) {
    if (i) o.raw(",");
    // The first entry is the active PC, the same one whose id decides "rx_ok" above.
    o.raw("{\"name\":\"").esc(st.paired_pcs[i].name).raw("\",\"active\":").i(i == 0 ? 1 : 0);
    o.raw(",\"ok\":").i(rx_ok_listed(st, st.paired_pcs[i].kid) ? 1 : 0).raw("}");
  }
  o.raw("]");
  o.raw(following_members(st, now, now_ns, in.card_summary));
  const bool camera_ok = false;  // no camera pictures come from the gaming PC in this program
  const bool mic = receiving && st.mic_present;
  o.raw(",\"from_play\":{\"camera\":").i(camera_ok ? 1 : 0).raw(",\"camera_in_scene\":").i(r.camera_in_scene);
  o.raw(",\"mic\":").i(mic ? 1 : 0).raw("}");
  o.raw(",\"role\":\"").raw(in.standalone ? "standalone" : "obs").raw("\",\"role_ready\":").i(in.role_ready ? 1 : 0);
  o.raw(",\"pair_address\":\"").esc(in.net.bound.address).raw("\"");
  network_members(o, in.net);
  // plats is inserted as ready JSON, so an empty string has to become [] or the object would not
  // parse.
  o.raw(",\"plats\":").raw(in.obs.plats.empty() ? "[]" : in.obs.plats);
  o.raw("}");
  return o.text;
}

// Takes the state lock briefly for one flag and has released it on return, so the result can be
// passed straight to panel_state_text(), which locks it again.
StateInputs program_state_inputs() {
  StateInputs in;
  const std::uint64_t ns = kvcore::mono_ns();
  in.now_s = static_cast<double>(ns) / 1e9;
  in.me = kvlink::pc_name();
  const PanelProgram& p = panel_program();
  in.via = p.via;
  // Without a reader set, a default ObsReading stands in.
  in.obs = p.read_obs ? p.read_obs(ns) : ObsReading{};
  in.net.bound = kvnet::bound_choice();
  in.net.current = kvnet::published_choice();
  in.net.restart_pending = network_restart_pending.load();
  in.net.fw = kvnet::firewall_status();
  in.net.addr_changed = kvnet::addr_changed.load();
  in.net.restart_hold = p.restart_hold;
  in.net.fixed_refused = p.fixed_refused;
  // The reason is asked for only when a fixed address was refused; otherwise it stays empty.
  in.net.fixed_why = p.fixed_refused.empty() ? std::string() : kvnet::refused_address_category();
  // The role's lock and the card checks' lock are each taken on their own, never inside the state lock.
  in.standalone = p.standalone();
  in.role_ready = in.standalone || p.role_ready();
  // The card checks take their own lock, never inside the state lock.
  kvrx::State& st = kvrx::state();
  bool card_mode = false;
  {
    // The inner scope ends the lock before state_json() runs below; only the copied flag is used
    // after it.
    std::lock_guard<std::mutex> lock(st.mutex);
    card_mode = st.card_mode;
  }
  kvchecks::CardChecks* checks = kvchecks::card_checks();
  // Outside card mode the summary stays empty, and following_members() then adds nothing for it.
  if (card_mode && checks) in.card_summary = checks->state_json();
  return in;
}

// Offered only when there is a command to register, saving is allowed and the program's path has a
// run key to write to.
bool autostart_available(const PanelProgram& p) {
  return !p.run_command.empty() && !p.no_save && autostart_changeable(p.own_path);
}

// The inputs are fully gathered before panel_state_text() is entered, so none of their locks is
// taken inside the state lock.
std::string panel_state_json() { return panel_state_text(kvrx::state(), program_state_inputs()); }

bool autostart_changeable(std::u16string_view own_path) {
  return !own_path.empty() && kvcore::run_key_location(own_path).subkey != nullptr;
}

// Extends the object from panel_state_json(). That text is built under an earlier lock than the
// music check below, so the two parts may describe slightly different moments.
std::string panel_state_reply() {
  std::string base = panel_state_json();
  // Removes the closing brace so that members can be added; the return puts it back. The base
  // object already has members, so each addition starts with a comma.
  base.pop_back();
  const PanelProgram& p = panel_program();
  base += p.previous_crash ? ",\"previous_crash\":true" : ",\"previous_crash\":false";
  const std::string edit = p.edit_status();
  if (!edit.empty()) base += ",\"edit\":" + edit;
  base += ",\"livestudio\":1";
  base += ",\"update\":" + kvsupport::update_state_json(kvsupport::update_checker());
  base += ",\"capture\":" + kvcapture::capture_status_json();
  base += ",\"homenet\":" + kvnet::home_network_json(kvnet::published_home_candidate(), kvnet::read_network_choice(),
                                                      kvnet::bound_choice());
  const bool available = autostart_available(p);
  // The run key is not read when autostart is unavailable; "autostart" is then 0.
  const bool on = available && kvcore::autostart_enabled(kvcore::run_key_location(p.own_path));
  base += ",\"autostart\":" + std::to_string(on ? 1 : 0);
  base += ",\"autostart_available\":" + std::to_string(available ? 1 : 0);
  {
    // Music check readiness: the gaming PC must send, with exactly one track marked Music.
    kvrx::State& st = kvrx::state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // A feed counts only if it belongs to the present pairing: after pairing anew, one still
    // arriving with the older generation is treated as not sending.
    const bool receiving = st.feed_state == 1 && st.feed_pc_generation == st.pairing_generation;
    const std::int32_t music = kvchecks::music_track_index(st.card_layout);
    // The order matters: without a current feed the track layout is not judged at all. After that,
    // -1 means no track is marked Music and -2 means two are.
    const int code = !receiving    ? kvchecks::k_music_not_sending
                     : music == -1 ? kvchecks::k_music_no_track
                     : music == -2 ? kvchecks::k_music_two_tracks
                                   : kvchecks::k_music_ready;
    std::string ready = kvchecks::music_check_json(code, music);
    // Turns a complete object into members to append: {"a":1} becomes ,"a":1 by replacing the
    // first brace with a comma and dropping the last.
    ready.front() = ',';
    ready.pop_back();
    base += ready;
  }
  const std::string proj = p.projector_state();
  if (!proj.empty()) base += ",\"proj\":" + proj;
  const std::string music = kvchecks::music_fix_json(
      kvchecks::music_check_result(), static_cast<std::uint32_t>(kvrx::state().active_feed_generation()),
      p.obs_generation(kvcore::mono_ns()));
  if (!music.empty()) base += ",\"musiccheck\":" + music;
  // The Remote code window has a lock of its own, never held together with the state lock.
  const std::string invite = kvrw::live().remote_pairing_status();
  if (!invite.empty()) base += ",\"invite\":" + invite;
  // The usage-sharing choice, when this receiver can share at all.
  const std::string telemetry = kvtel::telemetry_state_member(kvtel::telemetry_api());
  if (!telemetry.empty()) base += ",\"telemetry\":" + telemetry;
  return base + "}";
}

// Locks st.mutex itself, so the caller must not hold it. Takes the time as a parameter on the same
// monotonic seconds scale as the times in the state.
std::string status_ro_text(kvrx::State& st, double now) {
  Out o;
  std::lock_guard<std::mutex> lock(st.mutex);
  const bool current = st.feed_state == 1 && st.feed_pc_generation == st.pairing_generation;
  // A lost feed gives "none" before the pairing is looked at. A feed that arrives from an earlier
  // pairing is "waiting", not "good".
  const char* link = st.feed_state == 2 ? "none" : current ? (weak(st, now) ? "weak" : "good") : "waiting";
  const char* feed = current ? "receiving" : st.feed_state == 2 ? "lost" : "waiting";
  o.raw("{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"link\":\"").raw(link);
  o.raw("\",\"feed\":\"").raw(feed).raw("\",\"last_frame_age_ms\":");
  const bool own_inventory = st.feed_pc_generation == st.pairing_generation;
  // The age is still given while the feed is lost, as long as the picture came from the present
  // pairing. No picture yet, or a time ahead of `now`, gives null. A picture at 12.0 s seen at
  // 12.25 s gives 250.
  if (own_inventory && st.picture_at > 0 && st.picture_at <= now)
    o.i(static_cast<std::int64_t>((now - st.picture_at) * 1000));
  else
    o.raw("null");
  std::string roles;
  int count = 0;
  // Counts the role and puts a comma before every one but the first, so the count and the list
  // cannot disagree.
  auto add = [&](const char* name) {
    if (count++) roles += ",";
    roles += "\"";
    roles += name;
    roles += "\"";
  };
  if (current) {
    if (st.has_game_track) add("game");
    // One "app" per application track: game, two app tracks and a microphone give count 4 and
    // roles game, app, app, mic.
    for (std::uint32_t i = 0; i < st.app_track_count; ++i) add("app");
    if (st.has_mic_track) add("mic");
  }
  o.raw(",\"audio_tracks_seen\":{\"count\":").i(count).raw(",\"roles\":[").raw(roles).raw("]}");
  o.raw(",\"drift_estimate_ms\":");
  // Null unless the clock is locked on a current feed; the finite check matters because llround
  // has no defined result for NaN or infinity. A value of -1.6 is reported as -2.
  if (current && st.feed_clock_locked && std::isfinite(st.servo_ms))
    o.i(static_cast<std::int64_t>(std::llround(st.servo_ms)));
  else
    o.raw("null");
  o.raw(",\"setup_test_armed\":").raw(st.test_until > now ? "true" : "false").raw("}");
  return o.text;
}

std::string status_ro_json() {
  return status_ro_text(kvrx::state(), static_cast<double>(kvcore::mono_ns()) / 1e9);
}

}  // namespace kvpanel
