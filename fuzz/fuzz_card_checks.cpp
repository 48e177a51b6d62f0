// The capture-card page's request bodies, the gaming PC's card.sync.ack, the plug-in's card state
// and the projector status on hostile input. Beyond "no crash": every command that reaches the
// plug-in fits the request argument (63 characters), every answer has a status of the route's set,
// the card sync summary keeps to 159 characters and the projector word is -1, 0 or 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/checks/card_checks.h"
#include "receiver/checks/card_sound.h"

namespace {

std::uint64_t g_now = 1'000'000'000'000ull;
std::string g_state;

kvchecks::CardChecks& checks() {
  static kvrx::State* st = [] {
    auto* s = new kvrx::State;
    s->paired = true;
    s->card_mode = true;
    return s;
  }();
  static kvchecks::CardChecks* c = [] {
    kvchecks::CardEnv env;
    env.state = st;
    env.now_ns = [] { return g_now; };
    env.unix_s = [] { return std::uint64_t{1'767'225'600}; };
    env.sleep = [](std::uint32_t ms) { g_now += ms * 1'000'000ull; };
    env.stopping = [] { return false; };
    env.request = [](const std::string& command, std::string& reply, std::string&, int&) {
      if (command.size() > 63) std::abort();
      reply = "{\"t\":\"card.ok\"}";
      return true;
    };
    env.obs = [] { return kvchecks::ObsLook{}; };  // OBS not answering: the checks stop at once
    env.card_state = [](bool& present) {
      present = true;
      return g_state;
    };
    env.projector_status = [] { return g_state; };
    env.standalone = [] { return false; };
    return new kvchecks::CardChecks(std::move(env));
  }();
  return *c;
}

kvchecks::CardSoundWatch& watch() {
  static kvrx::State* st = [] {
    auto* s = new kvrx::State;
    s->card_mode = true;
    return s;
  }();
  static auto* w = new kvchecks::CardSoundWatch(*st, [] { return g_state; });
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int status = 0;
  checks().api("POST", text, status);
  if (status != 200 && status != 400 && status != 409 && status != 504) std::abort();
  checks().on_ack(text);
  checks().request_json();
  g_state = text;
  if (kvchecks::card_sync_summary(text).size() > 159) std::abort();
  const int word = kvchecks::parse_active_avail(text);
  if (word < -1 || word > 1) std::abort();
  checks().api("GET", "", status);
  watch().watch(1);
  const std::string line = watch().line();
  if (!line.empty() && (line.front() != '{' || line.back() != '}')) std::abort();
  return 0;
}
