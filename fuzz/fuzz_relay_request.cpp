// The receiver's edit relay on hostile gaming PC messages, over hooks of its own (a host that
// answers every posted request at once). Properties beyond "no crash": every message gets one
// reply, an edit.* JSON text; a refusal is the relay's own form; nothing posted reaches 16,384
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace {

// Grants the channel at once, so no request here fails for want of it.
class Lock : public kvedrx::ChannelLock {
 public:
  bool take_for(std::int64_t) override { return true; }
  void release() override {}
};

// Builds the relay on the first call and keeps it for the whole process, so whatever state it
// holds carries over from one input to the next. The lock is static because the relay keeps a
// pointer to it.
kvedrx::Rx& relay() {
  static kvedrx::Rx* rx = [] {
    auto* r = new kvedrx::Rx;
    static Lock lock;
    static std::int64_t tick = 1;
    r->channel_lock = &lock;
    r->peer_now = [](const std::string&) { return kvedrx::PeerNow{true, true, 3, "Gaming PC"}; };
    // Gives the same id and the same 3 that the entry point hands to handle_request, so the
    // message comes from the current peer.
    r->current_peer = [](std::string& kid, std::string& name, std::uint64_t& gen) {
      kid = "0123456789abcdef";
      name = "Gaming PC";
      gen = 3;
      return true;
    };
    r->grant_now = [](const std::string&) { return kvedrx::GrantNow{true, 5, 1}; };
    r->set_grant = [](const std::string&, bool) { return true; };
    r->digest_tag = [](const std::string&) { return std::string("0123456789abcdef"); };
    r->post = [](char, const std::string& text, const std::string&, const std::string&, std::uint64_t,
                 kvedrx::Ticket& t) {
      if (text.size() >= 16384) std::abort();
      // The answer hook below gives back this same pair, 1 and 2, so each answer carries the
      // numbers of the post before it.
      t = {1, 2};
      return kvedrx::post_ok;
    };
    auto answer = [](std::uint32_t& a, std::uint32_t& b, std::string& text) {
      a = 1;
      b = 2;
      text = "{\"t\":\"edit.done\",\"v\":1}";
      return true;
    };
    r->read_answer = r->read_meters = r->read_soundcheck = answer;
    r->set_clip = [](std::int64_t) { return true; };
    r->read_state = [] { return std::string("{\"state\":\"idle\",\"editing\":false}"); };
    r->projector_state = [] { return 0; };
    // Time moves only when it is read: the first call gives 1001, the next 2001. With a sleep that
    // returns at once, a wait measured on this clock runs out without real delay.
    r->tick_ms = [] { return tick += 1000; };
    r->unix_time = [] { return std::int64_t{1700000000}; };
    r->sleep_ms = [](std::uint32_t) {};
    r->log_line = [](const std::string&) {};
    return r;
  }();
  return *rx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  // Both parsers also run directly, with their results ignored: here only a crash counts.
  kvedrx::EditRequest r;
  kvedrx::parse_edit_request(message, r);
  kvedrx::SoundcheckRequest s;
  kvedrx::parse_soundcheck_request(message, s);
  for (bool direct : {true, false}) {
    const std::string reply = relay().handle_request(message, "0123456789abcdef", true, true, 3, 4, direct);
    // The prefix alone would accept a reply cut off after "edit.", so the parse below must also
    // find a whole object.
    if (reply.rfind("{\"t\":\"edit.", 0) != 0) std::abort();
    const kvobsimport::Json j = kvobsimport::json_try_parse(reply);
    if (j.kind != kvobsimport::Json::k_object) std::abort();
  }
  return 0;
}
