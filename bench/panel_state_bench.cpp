// GET /api/state's base object for a receiver with 8 paired PCs, a full live-state reading (OBS
// live, program snapshot) and 30 history entries, next to nlohmann::json building and writing the
// same object in the same run. The whole text is built under the receiver state lock, which the
// feed loop takes for every picture, so the time per call is also the lock's hold time; it is
// printed against one picture at 60 fps (16.7 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_ratio.h"
#include "receiver/panel/panel_state.h"

#ifdef KV_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

// One filled state and one set of inputs, shared by both benchmarks and by print_hold_time. The
// nlohmann version repeats many of the resulting values as literals, so a change here usually
// needs a matching change there.
struct Fixture {
  kvrx::State st;
  kvpanel::StateInputs in;
  Fixture() {
    st.paired = true;
    for (int i = 0; i < 8; ++i) {
      kvrx::PairingRecord r;
      // The quotes inside the name make a JSON writer escape characters for each PC, not just copy
      // plain text.
      r.name = "Gaming PC \"" + std::to_string(i) + "\" in the living room";
      // Fifteen fixed characters plus one digit give 16-character ids that differ only at the end,
      // from ...e0 to ...e7.
      r.kid = "0123456789abcde" + std::to_string(i);
      st.paired_pcs.push_back(r);
    }
    // The active name is that of the first PC, which is why the nlohmann version marks peer 0 as
    // active.
    st.active_name = st.paired_pcs[0].name;
    st.rx_ok_ids = {"0123456789abcde0", "0123456789abcde3"};
    st.feed_state = 1;
    st.fps = 59.94;
    st.nominal_fps = 60;
    st.kbps = 18000;
    st.width = 1920;
    st.height = 1080;
    st.game_db = -18.5f;
    st.late_ms = 38.2;
    // Entries 0, 7, 14, 21 and 28 get 0.93 and the other 25 get 1.0, so the list mixes short and
    // longer numbers.
    for (int i = 0; i < 30; ++i) st.feed_health.push_back(i % 7 ? 1.0f : 0.93f);
    for (int i = 0; i < 5; ++i) {
      // Beeps fall at 0, 2, 4, 6 and 8 s, each 0.03 s after its flash. This is where the five
      // pairs and the 30 ms offset in the nlohmann object come from.
      st.beep_times.push_back(i * 2.0);
      st.flash_times.push_back(i * 2.0 - 0.03);
    }
    // A fixed number, not a clock reading, so this input is the same in every run.
    in.now_s = 5000;
    in.me = "Streaming PC";
    in.via = "over your network";
    in.obs.block = true;
    in.obs.state = 2;
    in.obs.live_seconds = 3600;
    in.obs.service = "Twitch";
    in.obs.scene = "Game scene with camera";
    in.obs.ack_text = "Scene switched";
    in.obs.extras = 2;
    in.obs.extras_live = 1;
    in.obs.program = true;
    // Written as hexadecimal text: the nlohmann object carries it as "1234abcd".
    in.obs.prog = 0x1234abcd;
    in.obs.flags = 2;
    in.net.bound.address = "192.168.1.20";
    in.net.bound.kind = kvnet::kind_lan;
    in.net.bound.network_name = "Home network";
    // This copies the bound network, so it must follow the three assignments above. The two are
    // then equal, in line with addr_changed being false in the nlohmann object.
    in.net.current = in.net.bound;
  }
};

// Constructed on the first call and never destroyed, so every caller gets the same object until
// the process ends.
Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

// The fixture is fetched before the loop, so building it is not timed. The string is created and
// destroyed inside the loop, so its allocation and release are.
void BM_PanelStateJson(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = kvpanel::panel_state_text(f.st, f.in);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PanelStateJson);

#ifdef KV_BENCH_NLOHMANN
// The same members and values, built as a nlohmann object and written compact.
void BM_NlohmannSameObject(benchmark::State& state) {
  Fixture& f = fixture();
  const kvrx::State& st = f.st;
  const kvpanel::ObsReading& r = f.in.obs;
  for (auto _ : state) {
    // An ordered_json object keeps insertion order in a plain sequence, so each new key is first
    // compared with those already present. That search is part of the measured cost.
    nlohmann::ordered_json j;
    j["paired"] = 1;
    j["rx_ok"] = 1;
    j["play"] = st.active_name;
    j["me"] = f.in.me;
    // In nlohmann a braced list whose elements are all pairs starting with a string becomes an
    // object, not an array. The nested groups below rely on this.
    j["pairing"] = {{"open", 0}, {"code", ""}, {"wrong", 0}};
    j["feed"] = "receiving";
    j["since_s"] = 0;
    j["fps"] = st.fps;
    j["nominal"] = st.nominal_fps;
    j["kbps"] = st.kbps;
    j["w"] = st.width;
    j["h"] = st.height;
    j["game_db"] = st.game_db;
    j["link"] = "good";
    j["delay_ms"] = st.late_ms;
    j["sound_delay_ms"] = nullptr;
    j["lost"] = st.lost_pictures;
    // Made an array explicitly, because a default value is null and an empty history would then be
    // written as null instead of [].
    nlohmann::ordered_json hist = nlohmann::ordered_json::array();
    // Each float is widened to double, so 0.93f is written with the extra digits of about
    // 0.93000000715.
    for (float h : st.feed_health) hist.push_back(h);
    // Moving hands over the finished array; a plain assignment would copy all its elements and add
    // to the measured time.
    j["hist"] = std::move(hist);
    j["via"] = f.in.via;
    j["live"] = "yes";
    j["live_s"] = r.live_seconds;
    j["service"] = r.service;
    j["live_why"] = "";
    j["obs"] = {{"present", 1},      {"scene", r.scene},    {"has_dorezo", 0},        {"has_console", 0},
                {"shown", 0},        {"ack_seq", 0},        {"ack_ok", 0},            {"ack_text", r.ack_text},
                {"recording", 0},    {"extras", 2},         {"extras_live", 1},       {"dest_err", ""},
                {"prog", "1234abcd"}, {"dorezo_any", 0},    {"dorezo_vis", 0},        {"console_any", 0},
                {"console_vis", 0},  {"card_vis", 0},       {"prog_bind", 0},         {"prog_unknown", 0},
                {"stream_busy", 0},  {"card_pic", 0}};
    j["req_seq"] = 0;
    j["test"] = {{"running", 0}, {"started", 1}, {"frames", 0}, {"flashes", 5},
                 {"beeps", 5},   {"pairs", 5},   {"offset_ms", 30}, {"sound_db", -120}};
    j["clock"] = {{"locked", 0}, {"ppm", 0.0}, {"servo_ms", 0.0}, {"head_ms", 0.0}, {"target_ms", 0},
                  {"late_moves", 0}, {"gaps", 0}, {"holds", 0}, {"epoch", 0}};
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < st.paired_pcs.size(); ++i)
      peers.push_back({{"name", st.paired_pcs[i].name}, {"active", i == 0 ? 1 : 0}, {"ok", i % 3 == 0 ? 1 : 0}});
    j["peers"] = std::move(peers);
    j["from_play"] = {{"camera", 0}, {"camera_in_scene", -1}, {"mic", 0}};
    j["role"] = "obs";
    j["role_ready"] = 0;
    j["pair_address"] = f.in.net.bound.address;
    j["pair_net"] = "lan";
    j["pair_alt"] = "";
    j["net_name"] = f.in.net.bound.network_name;
    j["net_busy"] = false;
    j["fw"] = "unknown";
    j["addr_changed"] = false;
    j["restart_hold"] = false;
    j["net_kind"] = "";
    j["net_cat"] = "";
    j["fixed_refused"] = "";
    j["fixed_why"] = "";
    std::string text = j.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannSameObject);
#endif

// The state lock's hold time per call (the whole build runs under it), against one 60 fps picture.
void print_hold_time() {
  // No lock is taken here: the time of the call stands for the hold time. Calls are timed one by
  // one because a median and a 99th percentile need the separate samples, which an average would
  // hide.
  Fixture& f = fixture();
  std::vector<double> us;
  for (int i = 0; i < 5000; ++i) {
    const auto a = std::chrono::steady_clock::now();
    std::string text = kvpanel::panel_state_text(f.st, f.in);
    // The clock is read before the string is used or destroyed, so each sample covers building the
    // text but not freeing it.
    const auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(text);
    us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  // The picks below need ascending order: with 5000 samples the median is index 2500, the 99th
  // percentile index 4950 and the maximum the last one.
  std::sort(us.begin(), us.end());
  // One picture lasts 1,000,000 / 60, about 16,667 us, so a 20 us call would print as 0.1200%.
  const double frame_us = 1e6 / 60;
  std::printf("\nstate lock hold per GET /api/state: median %.2f us, 99th %.2f us, max %.2f us "
              "= %.4f%% / %.4f%% / %.4f%% of one 60 fps picture (16.7 ms)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], us.back(), 100 * us[us.size() / 2] / frame_us,
              100 * us[us.size() * 99 / 100] / frame_us, 100 * us.back() / frame_us);
}

}  // namespace

int main(int argc, char** argv) {
  // The second name is registered only when KV_BENCH_NLOHMANN is defined. The result is kept so
  // that the hold time can be printed last and the exit code still comes from the benchmark run.
  const int r = kvbench::run_with_ratios(argc, argv, {{"BM_PanelStateJson", "BM_NlohmannSameObject"}});
  print_hold_time();
  return r;
}
