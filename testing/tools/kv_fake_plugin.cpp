// A stand-in for the OBS plug-in's bridge, for tests of the receiver's requests to OBS. It does what
// the plug-in's supervisor and publishers do with the blocks, and nothing of OBS:
//   - creates the live-state block ("OBS1", of the version given) and the card block ("CARD"),
//     publishes the live state every 250 ms;
//   - watches the receiver's feed block, polls its request area every 250 ms with the supervisor's
//     rules (torn reads skipped, new session ids, times at most 3 s old or 1 s ahead);
//   - answers each request in the result window (version 3 and later: by session id and request
//     id; before that: result counter and ok word) and text commands also in slot B.
//
//   kv_fake_plugin --rx NAME --obs NAME --card NAME [--version N] [--import DIR] [--no-card]
//                  [--streaming] [--recording]
//
// The command text chooses the answer, so that one process serves every case:
//   "silent..."        no answer at all
//   "code2..."         code 2 ("Request expired. Try again.")
//   "code0..."         code 0 with the text "Refused by the test"
//   "noreply..."       code 1 without a reply in slot B
//   "othersession..."  an answer with the right request id but another session id
//   "hold..."          answered as usual once the file "release-hold" appears in --import (the
//                      live state keeps being published meanwhile), so a test decides when an
//                      answer comes instead of racing it
//   anything else      code 1, slot B "reply:" + the command
// With a file "program" in --import (taken at the next publish after each change), the live state carries what it
// says, one key=value per word: prog=HEX (program hash), flags=N, gp=, console=, card= (the
// visibility words, 0 or 1), busy=1 (inside the start-or-stop window), streaming=0/1, stamp=N
// (copied into reserved_804, so a test knows its file was taken), obsgen=N (the OBS change generation,
// 1 without it), quiet=1 (no live state is published while it stands, as OBS in its first seconds
// before its first publish) and golive=ok|refuse|silent|hold:
// kind 2 then answers "Going live..." and streams, kind 3 "Stream ended" and stops.
// A file "answer-<kind>" in --import holding "<code> <text>" (or "silent") answers every request of
// that kind so; a text command's file is "answer-11-<its first word>", and with code 1 its text
// goes into slot B as the command's reply; a refusal's text "<reason><TAB><reply>" puts the reply
// into slot B as well.
// Kind 14 (a check step) reads its file as "<code> <word> <deadline s> <delay ms> <slot B text>".
// Kind 12 "apply <id>" with a file "setup-late" in --import holding a journal path: the setup is
// applied late, as a slow OBS would: after 6 s (the live state keeps being published) the journal's
// state becomes "done", and only then comes the answer, which the receiver stopped waiting for.
// It prints "setup done" once the journal was written.
// Kind 10 answers code 1 with the text of the request file apply-%08x-%08x.txt of --import (or
// code 0 "no request file"), unless a file answer-10 scripts its answer.
// With a file "card-state" in --import, its text is the card state in slot A while the card block's
// watch-until time lies ahead.
// It prints "ready" once the blocks exist and "request <kind> <number> <argument>" per request taken.
//
// With --edit it is also the scene editor host: it creates the edit block ("EDIT", version 4 or
// --edit-version, 124,384 bytes or --edit-size) and the wake event, publishes a state text
// (the file "edit-state" of --import, else its own: idle, editing while a session it opened runs)
// and takes a kind-13 request only when the slot's tickets, time, the letter and the SHA-256 tag
// match and, unless the grant line says "local":1, its "ggen" equals the grant word. It prints "edit <letter> <grant line>
// | <message>" per request taken, "edit dropped <why>" otherwise and "edit woken" per wake. The
// answer to a message of kind K is the file "edit-answer-K" of --import: "silent" (none), "odd
// <text>" (the slot's sequence word held odd for 60 ms first) or the text; without a file,
// edit.open opens a session ({"t":"edit.open","sid":...,"ck":...}), edit.stop and edit.detach end
// it, and every other kind gets {"t":"edit.done","v":1}. Letter 'm' answers in the meters slot,
// 'b' in the sound-check slot. It also creates the edit frame block: each edit.frame request
// renders the ramp pattern of testing/edit_frame_pattern.h into it, for its "scene" at 320x180 or
// for the program output at 640x360, with the next frame number and the label "1.<number>", and
// (without an answer file) answers with that scene, rev and fid ("program":true for the program).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/edit_block.h"
#include "testing/edit_frame_pattern.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/text.h"

namespace {

using namespace kvbridge;

struct Options {
  std::string rx, obs, card, import_dir;
  std::uint32_t version = kObsStateVersion;
  bool card_block = true, streaming = false, recording = false;
  bool edit = false;
  std::uint32_t edit_version = kvedit::kEditVersion;
  std::size_t edit_size = kvedit::kEditBlockSize;
};

std::uint64_t now_ns() { return kvos::system_clock().mono_ns(); }

struct Request {
  std::uint32_t number = 0, kind = 0, request_id = 0, pc_generation = 0, session_id = 0;
  std::int64_t time_ns = 0;
  char argument[64] = {};
};

class FakePlugin {
 public:
  explicit FakePlugin(const Options& o) : o_(o), start_ns_(now_ns()) {}

  bool create() {
    obs_map_ = kvos::SharedMapping::create(o_.obs, kObsStateBlockSize, kvos::SharedMapping::IfLive::refuse);
    if (!obs_map_) return false;
    obs_ = static_cast<ObsStateBlock*>(obs_map_.data());
    obs_->version = o_.version;
    publish();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    obs_store32(obs_->magic, kObsStateMagic);
    if (o_.card_block) {
      card_map_ = kvos::SharedMapping::create(o_.card, kTextBlockSize, kvos::SharedMapping::IfLive::refuse);
      if (!card_map_) return false;
      card_ = static_cast<CardBlock*>(card_map_.data());
      card_->version = kTextBlockVersion;
      card_->watch_until_ns = 0;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      obs_store32(card_->magic, kCardMagic);
    }
    if (o_.edit) {
      edit_map_ = kvos::SharedMapping::create(kvedit::kEditBlockName, o_.edit_size, kvos::SharedMapping::IfLive::refuse);
      if (!edit_map_) return false;
      edit_ = static_cast<kvedit::EditBlock*>(edit_map_.data());
      edit_->version = o_.edit_version;
      wake_ = kvos::NamedEvent::create(kvedit::kEditWakeName, false);
      if (!wake_) return false;
      frame_map_ = kvos::SharedMapping::create(kvedit::kEditFrameBlockName, kvedit::kEditFrameBlockSize,
                                               kvos::SharedMapping::IfLive::refuse);
      if (!frame_map_) return false;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      obs_store32(edit_->magic, kvedit::kEditMagic);
    }
    return true;
  }

  void run() {
    for (unsigned tick = 0;; ++tick) {
      publish();
      publish_card_state();
      watch(tick);
      poll();
      if (!edit_) {
        kvos::sleep_ms(250);
        continue;
      }
      publish_edit_state();
      if (wake_.wait(250)) say("edit woken");
    }
  }

 private:
  // The "program" file, when there is one; unchanged values otherwise.
  void read_program() {
    std::string text;
    if (o_.import_dir.empty() || !kvcore::read_small_file(o_.import_dir + "/program", 1000, &text)) return;
    if (program_ && text == program_text_) return;  // taken already: the answers may have moved on
    program_ = true;
    program_text_ = text;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find_first_of(" \n", at);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(at, end - at);
      at = end + 1;
      const std::size_t eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      const std::uint32_t n = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, key == "prog" ? 16 : 10));
      if (key == "prog") prog_ = n;
      else if (key == "flags") flags_ = n;
      else if (key == "gp") gp_ = n;
      else if (key == "console") console_ = n;
      else if (key == "card") card_vis_ = n;
      else if (key == "busy") busy_ = n != 0;
      else if (key == "streaming") o_.streaming = n != 0;
      else if (key == "stamp") stamp_ = n;
      else if (key == "golive") golive_ = value;
      else if (key == "obsgen") obs_generation_ = n;
      else if (key == "quiet") quiet_ = n != 0;
    }
  }

  void publish() {
    read_program();
    if (quiet_) return;
    live_window_open(*obs_);
    if (program_) {
      obs_->program_hash = prog_;
      obs_->program_flags = flags_;
      obs_->rec_has_gaming_pc = obs_->rec_gaming_pc_visible = static_cast<std::int32_t>(gp_);
      obs_->rec_has_dongle = obs_->rec_dongle_visible = static_cast<std::int32_t>(console_);
      obs_->rec_card_visible = static_cast<std::int32_t>(card_vis_);
      obs_->program_has_gaming_pc = static_cast<std::int32_t>(gp_);
      obs_->program_has_dongle = static_cast<std::int32_t>(console_);
      obs_->stream_transition_end_ns = busy_ ? static_cast<std::int64_t>(now_ns() + 10'000'000'000ull) : 0;
      obs_->reserved_804 = stamp_;
    }
    obs_->publish_ns = now_ns();
    obs_->streaming = o_.streaming ? 1 : 0;
    obs_->recording = o_.recording ? 1 : 0;
    obs_->streaming_since_ns = o_.streaming ? start_ns_ : 0;
    std::snprintf(obs_->service_name, sizeof obs_->service_name, "%s", "Test");
    obs_->state_stamp_ns = now_ns();
    obs_->state = o_.streaming ? kObsStateOnAir : kObsStateClear;
    obs_->binding_generation = obs_generation_;
    live_window_close(*obs_);
  }

  // While the receiver keeps the card block's watch-until time ahead, the text of the file
  // "card-state" in --import goes into slot A at every tick, as the plug-in's card state publisher does.
  void publish_card_state() {
    if (!card_ || o_.import_dir.empty() || obs_load64(card_->watch_until_ns) <= now_ns()) return;
    std::string text;
    if (!kvcore::read_small_file(o_.import_dir + "/card-state", 20000, &text)) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text_slot_write(card_->slot_a, 0, 0, now_ns(), text);
  }

  void watch(unsigned tick) {
    if (!rx_map_ && tick % 4 == 0) {
      rx_map_ = kvos::SharedMapping::open(o_.rx, false, false);
      if (rx_map_ && rx_map_.size() < 4096) rx_map_.reset();
      if (rx_map_) {
        rx_ = static_cast<const RxBlock*>(rx_map_.data());
        seen_session_ = 0;
      }
    }
    if (rx_map_) {
      const std::int64_t beat = rx_load(rx_->heartbeat_ns);
      if (rx_diff(static_cast<std::int64_t>(now_ns()), beat) > 5'000'000'000ll) {
        rx_map_.reset();
        rx_ = nullptr;
      }
    }
  }

  void poll() {
    if (!rx_) return;
    const std::uint32_t session = rx_load(rx_->session_id);
    if (session == 0) return;
    const std::uint32_t present = rx_load(rx_->request_seq_present);
    if (session != seen_session_) {
      seen_session_ = session;
      last_number_ = present ? 0 : rx_load(rx_->request.number);
    }
    std::uint32_t seq = 0;
    if (present) {
      seq = rx_load(rx_->request_seq);
      if (seq & 1u) return;
    }
    Request r;
    r.number = rx_load(rx_->request.number);
    if (r.number == last_number_) return;
    rx_fence();
    r.kind = rx_load(rx_->request.kind);
    r.time_ns = rx_load(rx_->request.time_ns);
    if (present) {
      r.request_id = rx_load(rx_->request_id);
      r.pc_generation = rx_load(rx_->request_pc_generation);
      r.session_id = session;
    }
    std::memcpy(r.argument, rx_->request.argument, 63);
    r.argument[63] = '\0';
    rx_fence();
    if (rx_load(rx_->request.number) != r.number || rx_load(rx_->session_id) != session ||
        rx_load(rx_->request_seq_present) != present || (present && rx_load(rx_->request_seq) != seq))
      return;
    last_number_ = r.number;
    const std::int64_t now = static_cast<std::int64_t>(now_ns());
    if (r.time_ns <= 0 || now <= 0 || now - r.time_ns > 3'000'000'000ll || r.time_ns - now > 1'000'000'000ll ||
        r.kind == 0 || r.time_ns < static_cast<std::int64_t>(start_ns_))
      return;
    std::printf("request %u %u %s\n", r.kind, r.number, r.argument);
    std::fflush(stdout);
    handle(r, rx_load(rx_->pc_generation));
  }

  void handle(const Request& r, std::uint32_t pc_generation) {
    const std::string arg = r.argument;
    if (r.kind == 13 && edit_) return edit_request(r);
    auto starts = [&](const char* p) { return arg.rfind(p, 0) == 0; };
    if ((r.kind == 2 || r.kind == 4 || r.kind == 5 || r.kind == 10) && r.pc_generation != pc_generation) {
      answer(r, kResultRetry, "Your gaming PC changed. Try again.", r.session_id);
      return;
    }
    std::string scripted_10;
    if (r.kind == 10 && !kvcore::read_small_file(o_.import_dir + "/answer-10", 20000, &scripted_10)) {
      char name[40];
      std::snprintf(name, sizeof name, "apply-%08x-%08x.txt", r.session_id, r.request_id);
      std::string text;
      if (kvcore::read_small_file(o_.import_dir + "/" + name, 1000, &text))
        answer(r, kResultDone, text, r.session_id);
      else
        answer(r, kResultRefused, "no request file", r.session_id);
      return;
    }
    if (program_ && (r.kind == 2 || r.kind == 3)) {
      if (r.kind == 2 && golive_ == "silent") return;
      if (r.kind == 2 && golive_ == "hold") hold_until_released();
      if (r.kind == 2 && golive_ == "refuse") return answer(r, kResultRefused, "Refused by the test", r.session_id);
      o_.streaming = r.kind == 2;
      answer(r, kResultDone, r.kind == 2 ? "Going live..." : "Stream ended", r.session_id);
      publish();
      return;
    }
    if (r.kind == 12 && starts("apply ") && late_setup(r)) return;
    // A scripted answer for this kind: "<code> <text>" in the file answer-<kind> of --import.
    // A text command's by its first word: "answer-11-<word>".
    std::string scripted;
    const std::string file = "/answer-" + std::to_string(r.kind) + (r.kind == 11 ? "-" + arg.substr(0, arg.find(' ')) : "");
    if (!o_.import_dir.empty() && kvcore::read_small_file(o_.import_dir + file, 20000, &scripted)) {
      while (!scripted.empty() && (scripted.back() == '\n' || scripted.back() == '\r')) scripted.pop_back();
      const std::size_t blank = scripted.find(' ');
      const std::string text = blank == std::string::npos ? "" : scripted.substr(blank + 1);
      if (scripted.rfind("silent", 0) == 0) return;
      const std::int32_t code = std::atoi(scripted.c_str());
      if (r.kind == 14) return check_answer(r, code, text);
      if (r.kind == 11 && card_ && code == kResultDone)
        text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id), static_cast<std::int32_t>(r.request_id),
                        now_ns(), text);
      // A refusal's "<reason>\t<reply>" also puts the handler's reply into slot B.
      const std::size_t tab = text.find('\t');
      if (r.kind == 11 && card_ && code != kResultDone && tab != std::string::npos) {
        text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id), static_cast<std::int32_t>(r.request_id),
                        now_ns(), text.substr(tab + 1));
        return answer(r, code, text.substr(0, tab), r.session_id);
      }
      return answer(r, code, r.kind == 11 && code == kResultDone ? "ok" : text, r.session_id);
    }
    if (starts("silent")) return;
    if (starts("hold")) hold_until_released();
    if (starts("code2")) return answer(r, kResultRetry, "Request expired. Try again.", r.session_id);
    if (starts("code0")) return answer(r, kResultRefused, "Refused by the test", r.session_id);
    if (starts("othersession")) {
      if (card_) text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id + 1),
                                 static_cast<std::int32_t>(r.request_id), now_ns(), "reply:" + arg);
      return answer(r, kResultDone, "ok", r.session_id + 1);
    }
    if (r.kind == 11 && card_ && !starts("noreply"))
      text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id), static_cast<std::int32_t>(r.request_id),
                      now_ns(), "reply:" + arg);
    answer(r, kResultDone, "ok", r.session_id);
  }

  static void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // The host's writer of one slot; with `hold_ms` the sequence word stays odd that long first.
  static void edit_slot_write(kvedit::EditSlot& head, char* text, std::uint32_t a, std::uint32_t b,
                              const std::string& body, int hold_ms = 0) {
    const std::uint32_t s = rx_load(head.seq);
    rx_store(head.seq, s | 1u);
    rx_fence();
    if (hold_ms) kvos::sleep_ms(static_cast<std::uint32_t>(hold_ms));
    std::memcpy(text, body.data(), body.size());
    text[body.size()] = '\0';
    rx_store(head.length, static_cast<std::uint32_t>(body.size()));
    rx_store(head.ticket_session, a);
    rx_store(head.ticket_request, b);
    rx_store(head.time_ns, static_cast<std::int64_t>(now_ns()));
    rx_fence();
    rx_store(head.seq, (s | 1u) + 1u);
  }

  void publish_edit_state() {
    if (o_.edit_size < kvedit::kEditBlockSize) return;  // a block too small to hold the slots
    std::string text;
    if (o_.import_dir.empty() || !kvcore::read_small_file(o_.import_dir + "/edit-state", 1000, &text)) {
      text = "{\"state\":\"idle\",\"editing\":" + std::string(session_.empty() ? "false" : "true") +
             ",\"by\":" + kvobsimport::json_quote(session_.empty() ? "" : editor_) +
             ",\"since\":" + std::to_string(session_.empty() ? 0 : since_) + ",\"nolink\":0}";
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() < kvedit::kStateRoom) edit_slot_write(edit_->state.head, edit_->state.text, 0, 0, text);
  }

  // Writes the next picture into the edit frame block under its sequence word; the host's answer.
  std::string render_frame(const std::string& scene) {
    static const char kProgramKey[] = "00000000-0000-4000-8000-00000000f00d";
    const bool program = scene.empty();
    const std::string key = program ? kProgramKey : scene.substr(0, 39);
    const int w = program ? 640 : 320, h = program ? 360 : 180;
    auto* f = static_cast<kvedit::EditFrameBlock*>(frame_map_.data());
    const std::uint32_t s = rx_load(f->seq);
    rx_store(f->seq, s | 1u);
    rx_fence();
    ++frame_no_;
    const std::string label = "1." + std::to_string(frame_no_);
    f->version = kvedit::kEditFrameVersion;
    f->width = static_cast<std::uint32_t>(w);
    f->height = static_cast<std::uint32_t>(h);
    f->frame_no = frame_no_;
    f->capture_ns = static_cast<std::int64_t>(now_ns());
    std::memset(f->key, 0, sizeof f->key);
    std::memcpy(f->key, key.data(), key.size());
    std::memset(f->label, 0, sizeof f->label);
    std::memcpy(f->label, label.data(), label.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t rgb[3];
        kvtest::edit_frame_pattern(w, h, x, y, rgb);
        std::uint8_t* p = f->pixels + (static_cast<std::size_t>(y) * w + x) * 4;
        p[0] = rgb[2];
        p[1] = rgb[1];
        p[2] = rgb[0];
        p[3] = 255;
      }
    f->magic = kvedit::kEditFrameMagic;
    rx_fence();
    rx_store(f->seq, (s | 1u) + 1u);
    return "{\"t\":\"edit.frame\",\"v\":1,\"scene\":" + kvobsimport::json_quote(key) + ",\"rev\":\"" + label +
           "\",\"fid\":" + std::to_string(frame_no_) + ",\"age_ms\":0" + (program ? ",\"program\":true" : "") + "}";
  }

  void edit_request(const Request& r) {
    if (o_.edit_size < kvedit::kEditBlockSize) return say("edit dropped size");
    const std::string arg = r.argument;
    kvedit::EditSlot& head = edit_->request.head;
    const std::uint32_t s = rx_load(head.seq);
    if (s & 1u) return say("edit dropped busy");
    rx_fence();
    const std::uint32_t n = rx_load(head.length), a = rx_load(head.ticket_session), b = rx_load(head.ticket_request);
    const std::int64_t time = rx_load(head.time_ns);
    if (n >= kvedit::kRequestRoom) return say("edit dropped length");
    const std::string text(edit_->request.text, n);
    rx_fence();
    if (rx_load(head.seq) != s) return say("edit dropped torn");
    if (a != r.session_id || b != r.request_id) return say("edit dropped ticket");
    const std::int64_t now = static_cast<std::int64_t>(now_ns());
    if (now - time > 2'000'000'000ll || time - now > 1'000'000'000ll) return say("edit dropped time");
    char digest[17];
    if (arg.size() != 17 || !kvedit::edit_letter_ok(arg[0]) || !kvcore::sha256_short_hex(text.data(), text.size(), digest) ||
        arg.substr(1) != digest)
      return say("edit dropped tag");
    const std::size_t nl = text.find('\n');
    if (nl == std::string::npos || nl < 1 || nl > 512) return say("edit dropped envelope");
    const kvobsimport::Json line = kvobsimport::json_try_parse(text.substr(0, nl));
    std::uint64_t ggen = 0;
    if (line.kind != kvobsimport::Json::k_object || !line.member("ggen").as_int(ggen)) return say("edit dropped envelope");
    std::uint64_t local = 0;
    line.member("local").as_int(local);
    // The streaming PC's own requests carry no grant; a gaming PC's only the current one.
    if (local != 1 && ggen != std::atomic_ref<std::uint64_t>(edit_->grant_word).load()) return say("edit dropped grant");
    const std::string message = text.substr(nl + 1);
    say("edit " + std::string(1, arg[0]) + " " + text.substr(0, nl) + " | " + message);
    const kvobsimport::Json m = kvobsimport::json_try_parse(message);
    const std::string kind = m.member("t").as_string();
    std::string answer;
    int hold = 0;
    const std::string rendered = kind == "edit.frame" ? render_frame(m.member("scene").as_string()) : std::string();
    if (!o_.import_dir.empty() && kvcore::read_small_file(o_.import_dir + "/edit-answer-" + kind, 70000, &answer)) {
      while (!answer.empty() && answer.back() == '\n') answer.pop_back();
      if (answer == "silent") return;
      if (answer.rfind("odd ", 0) == 0) {
        hold = 60;
        answer = answer.substr(4);
      }
    } else if (kind == "edit.open") {
      session_ = "00112233445566" + std::string(arg.substr(1, 2));
      editor_ = line.member("name").as_string();
      since_ = kvcore::unix_seconds();
      answer = "{\"t\":\"edit.open\",\"v\":1,\"sid\":\"" + session_ + "\",\"ck\":\"20261227-040000-0badf00d\"}";
    } else if (kind == "edit.stop" || kind == "edit.detach") {
      const bool had = !session_.empty();
      session_.clear();
      answer = kind == "edit.stop" ? "{\"t\":\"edit.stopped\",\"v\":1,\"was\":" + std::string(had ? "1" : "0") + "}"
                                   : "{\"t\":\"edit.detached\",\"v\":1}";
    } else if (!rendered.empty()) {
      answer = rendered;
    } else {
      answer = "{\"t\":\"edit.done\",\"v\":1}";
    }
    if (arg[0] == 'm') {
      if (answer.size() <= 1024) edit_slot_write(edit_->meters.head, edit_->meters.text, a, b, answer, hold);
    } else if (arg[0] == 'b') {
      if (answer.size() < kvedit::kSoundcheckRoom)
        edit_slot_write(edit_->soundcheck.head, edit_->soundcheck.text, a, b, answer, hold);
    } else if (answer.size() < kvedit::kAnswerRoom) {
      edit_slot_write(edit_->answer.head, edit_->answer.text, a, b, answer, hold);
    }
  }

  bool late_setup(const Request& r) {
    std::string journal;
    if (o_.import_dir.empty() || !kvcore::read_small_file(o_.import_dir + "/setup-late", 4096, &journal)) return false;
    while (!journal.empty() && (journal.back() == '\n' || journal.back() == '\r')) journal.pop_back();
    const std::uint64_t until = now_ns() + 6'000'000'000ull;
    for (unsigned step = 0; now_ns() < until; ++step) {
      if (step % 50 == 0) publish();
      kvos::sleep_ms(5);
    }
    std::string text;
    const std::string from = "\"state\":\"pending\"";
    const std::size_t at = kvcore::read_small_file(journal, 1 << 20, &text) ? text.find(from) : std::string::npos;
    if (at == std::string::npos) {
      say("setup journal unreadable");
      answer(r, kResultRefused, "no pending journal", r.session_id);
      return true;
    }
    text.replace(at, from.size(), "\"state\":\"done\"");
    kvcore::write_file_atomic_flush(journal, text);
    say("setup done");
    answer(r, kResultDone, "Ready", r.session_id);
    return true;
  }

  void hold_until_released() {
    const std::string flag = o_.import_dir + "/release-hold";
    kvos::FileInfo info;
    for (unsigned step = 0; !kvos::path_info(flag, false, &info); ++step) {
      if (step % 50 == 0) publish();
      kvos::sleep_ms(5);
    }
  }

  // A check step (kind 14) as scripted: "<code> <word> <deadline> <delay> <slot B text>", the
  // deadline in seconds from now (0: none) and the delay in ms before the answer; the slot text
  // ("-" none) goes into slot B for this request.
  void check_answer(const Request& r, std::int32_t code, const std::string& rest) {
    char word[96] = {};
    double deadline_s = 0, delay_ms = 0;
    int used = 0;
    if (std::sscanf(rest.c_str(), "%95s %lf %lf %n", word, &deadline_s, &delay_ms, &used) < 3) used = 0;
    const std::string slot = used > 0 ? rest.substr(static_cast<std::size_t>(used)) : "";
    if (delay_ms > 0) {
      const std::uint64_t until = now_ns() + static_cast<std::uint64_t>(delay_ms * 1e6);
      while (now_ns() < until) {
        publish();
        kvos::sleep_ms(10);
      }
    }
    if (card_ && !slot.empty() && slot != "-")
      text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id), static_cast<std::int32_t>(r.request_id),
                      now_ns(), slot);
    const std::uint64_t value = deadline_s > 0 ? now_ns() + static_cast<std::uint64_t>(deadline_s * 1e9) : 0;
    answer(r, code, word, r.session_id, value);
  }

  // The plug-in's result writer of its version.
  void answer(const Request& r, std::int32_t code, const std::string& text, std::uint32_t session,
              std::uint64_t value = 0) {
    if (o_.version >= 3) result_window_open(*obs_);
    std::snprintf(obs_->result_text, sizeof obs_->result_text, "%.95s", text.c_str());
    obs_->result_ok = code == kResultDone ? 1 : 0;
    if (o_.version >= 3) {
      obs_->result_session_id = session;
      obs_->result_request_id = r.request_id;
      obs_->result_code = code;
      if (o_.version >= kObsStateValueVersion) obs_->result_value = value;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    obs_store32(obs_->result_counter, obs_->result_counter + 1);
    if (o_.version >= 3) result_window_close(*obs_);
  }

  Options o_;
  std::uint64_t start_ns_;
  kvos::SharedMapping obs_map_, card_map_, rx_map_, edit_map_, frame_map_;
  std::uint32_t frame_no_ = 0;
  kvedit::EditBlock* edit_ = nullptr;
  kvos::NamedEvent wake_;
  std::string session_, editor_;
  std::int64_t since_ = 0;
  ObsStateBlock* obs_ = nullptr;
  CardBlock* card_ = nullptr;
  const RxBlock* rx_ = nullptr;
  std::uint32_t seen_session_ = 0, last_number_ = 0;
  bool program_ = false, busy_ = false, quiet_ = false;
  std::uint32_t prog_ = 0, flags_ = 0, gp_ = 0, console_ = 0, card_vis_ = 0, stamp_ = 0;
  std::uint32_t obs_generation_ = 1;
  std::string golive_ = "ok", program_text_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--rx") o.rx = value();
    else if (a == "--obs") o.obs = value();
    else if (a == "--card") o.card = value();
    else if (a == "--import") o.import_dir = value();
    else if (a == "--version") o.version = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    else if (a == "--no-card") o.card_block = false;
    else if (a == "--streaming") o.streaming = true;
    else if (a == "--recording") o.recording = true;
    else if (a == "--edit") o.edit = true;
    else if (a == "--edit-version") o.edit_version = static_cast<std::uint32_t>(std::atoi(value().c_str()));
    else if (a == "--edit-size") o.edit_size = static_cast<std::size_t>(std::atol(value().c_str()));
    else return 2;
  }
  if (o.rx.empty() || o.obs.empty() || o.card.empty()) return 2;
  FakePlugin plugin(o);
  if (!plugin.create()) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  plugin.run();
}
