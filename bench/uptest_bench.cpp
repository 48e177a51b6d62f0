// What the path check's UDP loop spends on one upload datagram: `UptestState::intake` of a
// 1144-byte upload record (tag check with the reusable key, duplicate bitmap, slot statistics),
// next to one-shot OpenSSL HMAC-SHA256 over the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/link/uptest.h"

namespace {

constexpr int k_records = 4096;
const std::uint8_t k_run[16] = {1, 2, 3, 4, 5, 6, 7, 8};
const std::uint8_t k_key[32] = {42};
const std::uint8_t k_t1[8] = {1}, k_t2[8] = {2};

// Upload records of one run with sequence numbers 1..k_records, spread over the six slots.
std::vector<std::vector<std::uint8_t>> upload_records() {
  kvcore::HmacKey key;
  key.open(k_key);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < k_records; ++i) {
    kvlink::TestRecord r;
    std::memcpy(r.run_id, k_run, 8);
    r.sequence = static_cast<std::uint32_t>(i + 1);
    r.send_time = static_cast<std::uint64_t>(i) * 100;
    r.type = kvlink::upload_data;
    r.slot = static_cast<std::uint8_t>(i * 6 / k_records);
    std::vector<std::uint8_t> d(kvlink::k_large_record);
    if (kvlink::make_test_record(key, r, d.data()) != d.size()) std::abort();
    out.push_back(std::move(d));
  }
  return out;
}

std::unique_ptr<kvlink::UptestState> uploading_state() {
  auto s = std::make_unique<kvlink::UptestState>();
  s->begin(k_run, k_key, k_t1, k_t2, 0);
  s->set_result(true);
  s->start_upload(0);
  return s;
}

void BM_UptestIntake(benchmark::State& st) {
  const auto records = upload_records();
  auto s = uploading_state();
  int i = 0;
  std::int64_t now = 1000;
  for (auto _ : st) {
    if (i == k_records) {
      st.PauseTiming();
      s = uploading_state();
      i = 0;
      st.ResumeTiming();
    }
    const int got = s->intake(records[i].data(), records[i].size(), now);
    if (got != kvlink::UptestState::accepted) st.SkipWithError("a record was not accepted");
    benchmark::DoNotOptimize(got);
    ++i;
    now += 10;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_UptestIntake);

void BM_OpenSslHmacOneShot(benchmark::State& st) {
  const auto records = upload_records();
  int i = 0;
  unsigned char tag[32];
  unsigned int len = 0;
  for (auto _ : st) {
    const auto& d = records[i];
    HMAC(EVP_sha256(), k_key, sizeof k_key, d.data(), d.size() - 8, tag, &len);
    benchmark::DoNotOptimize(tag);
    i = (i + 1) % k_records;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OpenSslHmacOneShot);

}  // namespace

int main(int argc, char** argv) {
  return kvbench::run_with_ratios(argc, argv, {{"BM_UptestIntake", "BM_OpenSslHmacOneShot"}});
}
