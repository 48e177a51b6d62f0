// The sound check relay on hostile requests and hostile host answers. Properties beyond "no crash":
// a text accepted as a request is its own canonical form; an accepted answer fits the sound-check
// slot; every reply of the relay is one edit.* JSON object, and a host answer it does not pass on
// never comes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receiver/core/json.h"
#include "receiver/edit/edit_rx.h"

namespace {

class Lock : public kvedrx::ChannelLock {
 public:
  bool take_for(std::int64_t) override { return true; }
  void release() override {}
};

std::string g_answer;

kvedrx::Rx& relay() {
  static kvedrx::Rx* rx = [] {
    auto* r = new kvedrx::Rx;
    static Lock lock;
    static std::int64_t tick = 1;
    r->channel_lock = &lock;
    r->peer_now = [](const std::string&) { return kvedrx::PeerNow{true, true, 3, "Gaming PC"}; };
    r->grant_now = [](const std::string&) { return kvedrx::GrantNow{true, 5, 1}; };
    r->digest_tag = [](const std::string&) { return std::string("0123456789abcdef"); };
    r->post = [](char, const std::string&, const std::string&, const std::string&, std::uint64_t, kvedrx::Ticket& t) {
      t = {1, 2};
      return kvedrx::post_ok;
    };
    r->read_soundcheck = [](std::uint32_t& a, std::uint32_t& b, std::string& text) {
      a = 1;
      b = 2;
      text = g_answer;
      return true;
    };
    r->set_clip = [](std::int64_t) { return true; };
    r->feed_generation = [] { return std::uint64_t{4}; };
    r->tick_ms = [] { return tick += 700; };
    r->sleep_ms = [](std::uint32_t) {};
    r->log_line = [](const std::string&) {};
    return r;
  }();
  return *rx;
}

void check_reply(const std::string& reply) {
  if (reply.rfind("{\"t\":\"edit.", 0) != 0) std::abort();
  if (kvobsimport::json_try_parse(reply).kind != kvobsimport::Json::k_object) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kvedrx::SoundcheckRequest s;
  if (kvedrx::parse_soundcheck_request(input, s) && kvedrx::soundcheck_request_json(s) != input) std::abort();
  const std::string clip = "0123456789abcdef";
  for (int action = 0; action < 4; ++action) {
    const kvedrx::SoundcheckRequest r{action, clip, static_cast<std::uint32_t>(size % 32)};
    if (kvedrx::soundcheck_parts_json(input, r) && input.size() > 40255) std::abort();
    g_answer = input;
    const std::string reply = relay().soundcheck_reply(r, kvedrx::soundcheck_request_json(r), "k", 3, 1 + action % 2);
    const bool passed = reply == input;
    if (!passed) check_reply(reply);
    if (passed && !kvedrx::soundcheck_parts_json(input, r) &&
        !(input.size() >= 19 && input.size() <= 127 && input.rfind("{\"t\":\"edit.refused\"", 0) == 0))
      std::abort();
  }
  g_answer = input;
  const std::string health = relay().soundcheck_health_reply("{\"t\":\"edit.soundcheck.health\",\"v\":1}", "k", 3);
  if (health != input) check_reply(health);  // a host refusal is passed on as it came
  return 0;
}
