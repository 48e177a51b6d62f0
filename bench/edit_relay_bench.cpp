// The edit relay's own work on one gaming PC request: the checks of an edit.op message
// (parse_edit_request), its envelope and SHA-256 tag, next to nlohmann::json parsing the same
// message; and one poll of the host's answer slot (open, check, copy, unmap) next to a memcpy of the
// same answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench/bench_ratio.h"
#include "platform/named_objects.h"
#include "receiver/app/edit_relay.h"
#include "receiver/bridge/edit_block.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/core/crypto.h"
#include "receiver/edit/edit_rx.h"
#include "receiver/link/edit_grants.h"

#if KV_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// Every benchmark that handles a request reads this same text, so their times compare like for
// like; nlohmann::json::parse throws on malformed input, so an edit here must keep it valid JSON.
const std::string kOp =
    "{\"t\":\"edit.op\",\"v\":1,\"sid\":\"00112233445566ff\",\"key\":\"0123456789abcdef0123456789abcdef\","
    "\"seq\":41,\"base_rev\":\"3.17\",\"op\":{\"t\":\"item.transform\",\"scene\":\"6c1f0e2a-1b3c-4d5e-8f90-a1b2c3d4e5f6\","
    "\"item\":12,\"pos\":[640.5,360.25],\"scale\":[0.5,0.5],\"rot\":0,\"crop\":[0,0,0,0]}}";

void BM_ParseEditRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh request each pass keeps fields from an earlier parse out of this one; building it is
    // part of the measured time.
    kvedrx::EditRequest r;
    benchmark::DoNotOptimize(kvedrx::parse_edit_request(kOp, r));
    benchmark::DoNotOptimize(r.seq);
  }
}
BENCHMARK(BM_ParseEditRequest);

void BM_EnvelopeAndTag(benchmark::State& state) {
  for (auto _ : state) {
    // The tag covers the envelope, one newline and the message as a single string, so building and
    // joining that string is timed along with the hash.
    const std::string env =
        kvlink::edit_grant_state_json("0123456789abcdef", 12, true, 7, "Gaming PC", false, 0) + "\n" + kOp;
    char tag[17];
    benchmark::DoNotOptimize(kvcore::sha256_short_hex(env.data(), env.size(), tag));
  }
}
BENCHMARK(BM_EnvelopeAndTag);

#if KV_BENCH_NLOHMANN
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(kOp);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_NlohmannParse);
#endif

struct Block {
  // The process id gives each running bench its own session value, which is set before the mapping
  // is created and stays set for the later polls.
  Block() {
    const std::string session = "bench-" + std::to_string(getpid());
    setenv("KORVANEL_SESSION", session.c_str(), 1);
    map = kvos::SharedMapping::create(kvedit::kEditBlockName, kvedit::kEditBlockSize, kvos::SharedMapping::IfLive::take_over);
    auto* b = static_cast<kvedit::EditBlock*>(map.data());
    b->magic = kvedit::kEditMagic;
    b->version = kvedit::kEditVersion;
    // With 900 bytes of padding the answer comes to 954 bytes.
    answer = "{\"t\":\"edit.done\",\"v\":1,\"seq\":41,\"rev\":\"3.18\",\"pad\":\"" + std::string(900, 'p') + "\"}";
    std::memcpy(b->answer.text, answer.data(), answer.size());
    // The copy above writes no terminating zero, so the header carries the text's length, 954.
    b->answer.head = {2, 7, 9, static_cast<std::uint32_t>(answer.size()), 1};
  }
  kvos::SharedMapping map;
  std::string answer;
};
Block& block() {
  // Built on the first call and kept until the process exits, so the mapping outlives every poll.
  static Block b;
  return b;
}

void BM_AnswerPoll(benchmark::State& state) {
  // Called ahead of the loop so that creating and filling the block is not timed.
  block();
  for (auto _ : state) {
    std::uint32_t a = 0, b = 0;
    std::string text;
    if (!kvrx::read_edit_answer_slot(a, b, text)) state.SkipWithError("no answer slot");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AnswerPoll);

void BM_MemcpyAnswer(benchmark::State& state) {
  const std::string& src = block().answer;
  // Sized once outside the loop, so only the copy is timed, while each poll starts from an empty
  // string.
  std::string dst(src.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_MemcpyAnswer);

}  // namespace

// The names must match the registered functions; BM_NlohmannParse is the baseline of two pairs and
// is registered only when KV_BENCH_NLOHMANN is set.
int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv,
                                  {{"BM_ParseEditRequest", "BM_NlohmannParse"},
                                   {"BM_EnvelopeAndTag", "BM_NlohmannParse"},
                                   {"BM_AnswerPoll", "BM_MemcpyAnswer"}});
}
