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
// (copied into reserved_804, so a test knows its file was taken) and golive=ok|refuse|silent|hold:
// kind 2 then answers "Going live..." and streams, kind 3 "Stream ended" and stops.
// A file "answer-<kind>" in --import holding "<code> <text>" (or "silent") answers every request of
// that kind so; a text command's file is "answer-11-<its first word>", and with code 1 its text
// goes into slot B as the command's reply.
// Kind 10 answers code 1 with the text of the request file apply-%08x-%08x.txt of --import (or
// code 0 "no request file").
// It prints "ready" once the blocks exist and "request <kind> <number> <argument>" per request taken.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/bridge/text_slot_blocks.h"
#include "receiver/core/files.h"

namespace {

using namespace kvbridge;

struct Options {
  std::string rx, obs, card, import_dir;
  std::uint32_t version = kObsStateVersion;
  bool card_block = true, streaming = false, recording = false;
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
    return true;
  }

  void run() {
    for (unsigned tick = 0;; ++tick) {
      publish();
      watch(tick);
      poll();
      kvos::sleep_ms(250);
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
    }
  }

  void publish() {
    read_program();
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
    obs_->binding_generation = 1;
    live_window_close(*obs_);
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
    auto starts = [&](const char* p) { return arg.rfind(p, 0) == 0; };
    if ((r.kind == 2 || r.kind == 4 || r.kind == 5 || r.kind == 10) && r.pc_generation != pc_generation) {
      answer(r, kResultRetry, "Your gaming PC changed. Try again.", r.session_id);
      return;
    }
    if (r.kind == 10) {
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
      if (r.kind == 11 && card_ && code == kResultDone)
        text_slot_write(card_->slot_b, static_cast<std::int32_t>(r.session_id), static_cast<std::int32_t>(r.request_id),
                        now_ns(), text);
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

  void hold_until_released() {
    const std::string flag = o_.import_dir + "/release-hold";
    kvos::FileInfo info;
    for (unsigned step = 0; !kvos::path_info(flag, false, &info); ++step) {
      if (step % 50 == 0) publish();
      kvos::sleep_ms(5);
    }
  }

  // The plug-in's result writer of its version.
  void answer(const Request& r, std::int32_t code, const std::string& text, std::uint32_t session) {
    if (o_.version >= 3) result_window_open(*obs_);
    std::snprintf(obs_->result_text, sizeof obs_->result_text, "%.95s", text.c_str());
    obs_->result_ok = code == kResultDone ? 1 : 0;
    if (o_.version >= 3) {
      obs_->result_session_id = session;
      obs_->result_request_id = r.request_id;
      obs_->result_code = code;
      if (o_.version >= kObsStateValueVersion) obs_->result_value = 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    obs_store32(obs_->result_counter, obs_->result_counter + 1);
    if (o_.version >= 3) result_window_close(*obs_);
  }

  Options o_;
  std::uint64_t start_ns_;
  kvos::SharedMapping obs_map_, card_map_, rx_map_;
  ObsStateBlock* obs_ = nullptr;
  CardBlock* card_ = nullptr;
  const RxBlock* rx_ = nullptr;
  std::uint32_t seen_session_ = 0, last_number_ = 0;
  bool program_ = false, busy_ = false;
  std::uint32_t prog_ = 0, flags_ = 0, gp_ = 0, console_ = 0, card_vis_ = 0, stamp_ = 0;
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
