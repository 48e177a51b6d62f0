// A Be Right Back presenter for tests, written from what the receiver relies on: it creates the
// block "Local\KorvanelBrb1" owner-only, beats at least every 3000 ms, keeps its state word, takes
// over each new epoch into epoch_seen, reports the highest applied request id and answers every
// posted request with the result given on its command line: at once, late (after 2500 ms) or never.
//
// Usage: kv_brb_presenter [--state N] [--result N] [--answer now|late|never] [--instance N]
//                         [--name BLOCK]  (another block name than "Local\KorvanelBrb1")
// Prints "ready instance=<n>", then per request "post count=<c> op=<op> id=<id> epoch=<e> size=<s>",
// "picture sha256=<hex>" for a picture, "epoch <e>" when it takes over an epoch, "answered id=<id>".
// Ends on SIGTERM or SIGINT.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"
#include "receiver/bridge/brb_block.h"
#include "receiver/core/secrets.h"
#include "receiver/core/sha.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kvbridge;
  std::uint32_t state = 0, result = 0;
  std::string answer = "now";
  std::uint64_t instance = 0;
  std::string name = kBrbBlockName;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--state") state = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else if (a == "--result") result = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else if (a == "--answer") answer = argv[i + 1];
    else if (a == "--instance") instance = std::strtoull(argv[i + 1], nullptr, 0);
    else if (a == "--name") name = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (instance == 0 && (!kvcore::random_bytes(&instance, sizeof instance) || instance == 0)) instance = 1;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  kvos::ErrorCode error = 0;
  kvos::SharedMapping map =
      kvos::SharedMapping::create(name, kBrbBlockSize, kvos::SharedMapping::IfLive::refuse, &error);
  if (!map.valid()) {
    std::printf("create failed %d\n", static_cast<int>(error));
    return 1;
  }
  auto* b = static_cast<BrbBlock*>(map.data());
  brb_store(b->instance, instance);
  brb_store(b->state, state);
  brb_store(b->heartbeat, kvos::tick_ms());
  std::printf("ready instance=%llu\n", static_cast<unsigned long long>(instance));
  std::fflush(stdout);
  std::uint64_t count = 0, taken_id = 0, seen_id = 0, taken_at = 0;
  bool holding = false;
  std::string picture;  // the last picture it was given
  auto reply = [&](std::uint64_t id, std::uint64_t epoch) {
    if (result == 0 && epoch == brb_load(b->epoch_seen) && id > brb_load(b->applied_id)) brb_store(b->applied_id, id);
    brb_store(b->result, result);
    brb_store(b->request_state, kBrbSlotAnswered);
    std::printf("answered id=%llu\n", static_cast<unsigned long long>(id));
    std::fflush(stdout);
  };
  while (!g_stop.load()) {
    brb_store(b->heartbeat, kvos::tick_ms());
    const std::uint64_t epoch = brb_load(b->epoch);
    if (epoch != brb_load(b->epoch_seen)) {
      brb_store(b->epoch_seen, epoch);
      brb_store(b->applied_id, std::uint64_t{0});
      std::printf("epoch %llu\n", static_cast<unsigned long long>(epoch));
      std::fflush(stdout);
    }
    if (holding) {
      if (kvos::tick_ms() >= taken_at + 2500) {
        holding = false;
        reply(taken_id, b->request_epoch);
      }
    } else if (brb_load(b->request_state) == kBrbSlotPosted) {
      const std::uint64_t id = b->request_id, req_epoch = b->request_epoch;
      if (answer != "never" || id != seen_id) {
        ++count;
        seen_id = id;
        const std::uint32_t op = b->op, size = b->size;
        std::printf("post count=%llu op=%u id=%llu epoch=%llu size=%u\n", static_cast<unsigned long long>(count), op,
                    static_cast<unsigned long long>(id), static_cast<unsigned long long>(req_epoch), size);
        if (op == kBrbOpPicture && size <= kBrbDataMax) {
          picture.assign(reinterpret_cast<const char*>(b->data), size);
          std::printf("picture sha256=%s\n", kvcore::sha256_soft_hex(picture.data(), picture.size()).c_str());
        }
        std::fflush(stdout);
      }
      if (answer == "now") {
        reply(id, req_epoch);
      } else if (answer == "late") {
        holding = true;
        taken_id = id;
        taken_at = kvos::tick_ms();
      }
    }
    kvos::sleep_ms(2);
  }
  return 0;
}
