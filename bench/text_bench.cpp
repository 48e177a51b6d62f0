// UTF-8 and UTF-16 conversions run on every path and name that crosses into Windows-form data.
#include <benchmark/benchmark.h>

#include <string>

#include "receiver/core/text.h"

namespace {

// Whole 22-byte pieces are appended, so a multi-byte sequence is never cut and the result may pass
// n: 64 gives 66 bytes. Each piece mixes one-, two- and four-byte sequences.
std::string mixed_text(std::size_t n) {
  const std::string piece = "Scene caf\xC3\xA9 \xF0\x9F\x8E\xAE game/";
  std::string s;
  while (s.size() < n) s += piece;
  return s;
}

void BM_WideFromUtf8(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kvcore::wide_from_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WideFromUtf8)->Arg(64)->Arg(64 << 10);

void BM_Utf8FromWide(benchmark::State& state) {
  // The input is converted once before the timed loop, so only the way back to UTF-8 is measured.
  const std::u16string text = kvcore::wide_from_utf8(mixed_text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(kvcore::utf8_from_wide(text));
  // Size counts 16-bit units, hence the doubling: Arg 64 gives 57 units, 114 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_Utf8FromWide)->Arg(64)->Arg(64 << 10);

void BM_IsValidUtf8(benchmark::State& state) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  // Valid input has no early error to stop at.
  for (auto _ : state) benchmark::DoNotOptimize(kvcore::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IsValidUtf8)->Arg(64 << 10);

}  // namespace
