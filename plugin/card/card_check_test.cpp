#include "plugin/card/card_check.h"

#include <gtest/gtest.h>
#include <util/platform.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plugin/card/card_follow.h"
#include "plugin/card/card_mode.h"
#include "plugin/card/check_mix.h"
#include "plugin/card/local_ops.h"
#include "plugin/card/check_verdict.h"
#include "plugin/core/obs_compat.h"
#include "testing/child.h"
#include "testing/json_reply.h"
#include "testing/obs/flash_source.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/obs/tone_source.h"
#include "testing/temp_dir.h"
#include "testing/sanitizer.h"

// GCC sees the replaced new and delete inlined as malloc and free and warns at every pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Allocations made on this thread while counting is on. Not under AddressSanitizer, which owns
// operator new and delete itself.
namespace {
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

#if !defined(KV_ADDRESS_SANITIZER)
#define KV_COUNTING_NEW 1
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace kvcard {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(CheckRecorders, OBSAudioCallbacksAllocateNothing) {
#if !defined(KV_COUNTING_NEW)
  GTEST_SKIP() << "allocations are counted only without AddressSanitizer";
#endif
  CardMode mode;
  auto rec = std::make_shared<CheckRecording>();
  rec->rate = 48000;
  rec->capacity = 48000;
  rec->mix.assign(48000, 0.0f);
  rec->tap.assign(48000, 0.0f);
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    mode.state.recording = rec;
    mode.state.check_running = true;
  }
  std::vector<float> samples(1024, 0.25f);
  audio_data data{};
  data.data[0] = reinterpret_cast<std::uint8_t*>(samples.data());
  data.frames = 1024;
  const auto now = static_cast<std::int64_t>(os_gettime_ns());
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 8; ++i) {
    data.timestamp = static_cast<std::uint64_t>(now + i * 21'333'333ll);
    card_mix_recorder(&mode, 0, &data);
    card_envelope_capture(mode, 1, 48000, &data, false);  // the card's sound tap
  }
  // A block stamped 3 s away counts as indirect and still lands by its time (nothing is allocated
  // for it either); without a source the tap reads no sync offset.
  data.timestamp = static_cast<std::uint64_t>(now + 3'000'000'000ll);
  card_audio_tap(&mode, nullptr, &data, false);
  g_counting = false;
  EXPECT_EQ(g_allocations, 0);
  EXPECT_EQ(rec->mix_end, 7 * 1024 + 1024);
  EXPECT_EQ(rec->mix[100], 0.25f);
  EXPECT_EQ(rec->tap_indirect, 1u);
  std::lock_guard<std::mutex> lock(mode.mutex);
  mode.state.recording.reset();
}

TEST(CheckRecordingBlocks, BlocksLandWhereTheirTimeSays) {
  std::vector<float> buffer(10, 0.0f);
  std::int64_t start = 0, end = 0;
  const float block[4] = {1, 2, 3, 4};
  const int rate = 1000;  // one sample per ms
  EXPECT_TRUE(record_block(buffer, &start, &end, rate, 5 * kMs, block, 4));
  EXPECT_EQ(start, 5 * kMs);
  EXPECT_EQ(end, 4);
  EXPECT_TRUE(record_block(buffer, &start, &end, rate, 13 * kMs, block, 4));  // index 8: two fit
  EXPECT_EQ(buffer[8], 1);
  EXPECT_EQ(buffer[9], 2);
  EXPECT_EQ(end, 12);
  EXPECT_FALSE(record_block(buffer, &start, &end, rate, 3 * kMs - 4 * kMs, block, 4)) << "before the start";
  EXPECT_FALSE(record_block(buffer, &start, &end, rate, 3'000 * kMs, block, 4)) << "3 s away";
  EXPECT_FALSE(record_block(buffer, &start, &end, 0, 6 * kMs, block, 4)) << "rate 0";
  EXPECT_EQ(end, 12);
  std::int64_t s2 = 0, e2 = 0;
  std::vector<float> empty;
  EXPECT_FALSE(record_block(empty, &s2, &e2, rate, 1, block, 4));
  EXPECT_EQ(check_seconds(4), 15);
  EXPECT_EQ(check_seconds(5), 5);
  EXPECT_EQ(check_seconds(30), 30);
  EXPECT_EQ(check_seconds(31), 15);
}

std::string member(const std::string& json, const std::string& name) { return kvtest::reply_member(json, name); }

// Check sync in the libobs host with the card library's own start and finish: a card whose
// picture flashes at chosen times of OBS's clock, a 1 kHz tone that beeps at chosen times, and a
// Gaming PC source, all in the program scene.
class CheckHost : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(host_->load_obs_filters(), "");
    kvtest::register_flash_source();
    kvtest::register_tone_source();
    mode().reset();
    mode().closing.store(false);
    mode().env = CardEnv{};
    mode().env.config_dir = dir_.path();
    local_delay().reset(dir_.path());
    mode().check.start = card_check_start;
    mode().check.finish = card_check_finish;
    mode().check.sound_restore = card_sound_restore;
    mode().check.lost_mix_restore = card_lost_mix_restore;
    card_check_attach(mode());
    card_ = made_.make(kvtest::kTestFlashKind, "Card");
    beeps_ = made_.make(kvtest::kToneKind, "Beeps", R"({"amp":0.4,"lead_ms":150})");
    kvtest::tone_source_beeps(beeps_, {});
    made_.make("korvanel_dorezo", "Gaming PC");
    obs_scene_t* scene = made_.scene("Program");
    obs_scene_add(scene, card_);
    obs_scene_add(scene, beeps_);
    obs_set_output_source(0, obs_scene_get_source(scene));
    ASSERT_TRUE(host_->pump_until([&] { return obs_source_active(card_); }, 10000));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    card_check_detach(mode());
    obs_set_output_source(0, nullptr);
    made_.clear();
    mode().check = CheckParts{};
    mode().env = CardEnv{};
  }
  static CardMode& mode() { return card_mode(); }
  std::string run(const char* kind, const std::string& request = "{}") { return mode().command(kind, request); }

  // One check with the beeps `x_ms` after the flashes; the card.result.
  std::string check_with(double x_ms) {
    EXPECT_NE(run("card.set", R"({"source":"Card"})").find("card.state"), std::string::npos);
    const std::string started = run("card.start", R"({"secs":15})");
    EXPECT_NE(started.find("card.started"), std::string::npos) << started;
    const auto base = static_cast<std::int64_t>(os_gettime_ns()) + 700 * kMs;
    // OBS draws frames on a steady grid from its last frame time: a flash put 1 ms before a grid
    // point shows in that frame, so the picture is not late by a varying part of a frame.
    obs_video_info ovi{};
    obs_get_video_info(&ovi);
    const std::int64_t frame = 1'000'000'000ll * ovi.fps_den / ovi.fps_num;
    EXPECT_TRUE(host_->pump_until([] { return obs_get_video_frame_time() != 0; }, 10000));
    const auto grid = static_cast<std::int64_t>(obs_get_video_frame_time());
    auto on_grid = [&](std::int64_t t) { return grid + ((t - grid + frame - 1) / frame) * frame - kMs; };
    std::vector<std::pair<std::int64_t, std::int64_t>> flashes, beeps;
    std::int64_t last = 0;
    for (int i = 0; i < 9; ++i) {
      const double s = (i / 3) * kCuePeriodS + kCueOffsetsS[i % 3];
      const std::int64_t at = on_grid(base + std::llround(s * 1e9));
      flashes.push_back({at, at + 120 * kMs});
      const std::int64_t b = at + std::llround(x_ms * kMs);
      beeps.push_back({b, b + 80 * kMs});
      last = std::max(last, b + 80 * kMs);
    }
    kvtest::flash_source_set(card_, flashes);
    kvtest::tone_source_beeps(beeps_, beeps);
    // The mix runs behind the clock by OBS's audio buffering: wait well past the last beep.
    host_->pump_until([&] { return static_cast<std::int64_t>(os_gettime_ns()) > last + 1500 * kMs; }, 30000);
    return run("card.finish");
  }

  kvtest::TempDir dir_;
  kvtest::MadeSources made_;
  obs_source_t* card_ = nullptr;
  obs_source_t* beeps_ = nullptr;
};

// Through OBS's real renderer and mixer: beeps planted X ms after the flashes on the cue pattern.
class SourceLive : public CheckHost {};

// What card.start takes off the card and card.finish puts back.
class CheckStartRestore : public CheckHost {
 protected:
  static obs_source_t* add_filter(obs_source_t* source, const char* id, const char* name, int delay, bool on = true) {
    return kvtest::add_delay_filter(source, id, name, delay, on);
  }
  struct Seen {
    long long delay = -1;
    bool on = false;
    int index = -1;
  };
  Seen sync_filter() {
    Seen seen;
    obs_source_t* f = obs_source_get_filter_by_name(card_, kCardSyncFilterName);
    if (!f) return seen;
    obs_data_t* s = obs_source_get_settings(f);
    seen.delay = obs_data_get_int(s, "delay_ms");
    obs_data_release(s);
    seen.on = obs_source_enabled(f);
    seen.index = index_of(f);
    obs_source_release(f);
    return seen;
  }
  int index_of(obs_source_t* filter) {
    struct Walk {
      obs_source_t* want;
      int at = 0, found = -1;
    } w{filter};
    obs_source_enum_filters(
        card_,
        [](obs_source_t*, obs_source_t* f, void* p) {
          auto& w = *static_cast<Walk*>(p);
          if (f == w.want) w.found = w.at;
          ++w.at;
        },
        &w);
    return w.found;
  }
  void card_sync_on() {
    run("card.set", R"({"source":"Card"})");
    run("card.enable", R"({"on":1})");
  }
};

TEST_F(CheckStartRestore, TheCardSyncFilterComesBackAtItsPlaceAndState) {
  if (IsSkipped()) return;
  add_filter(card_, "crop_filter", "Crop", 0, true);
  // 100 ms is whole frames at the host's 30 fps: the write path puts it back unchanged.
  add_filter(card_, kRenderDelayKind, kCardSyncFilterName, 100, true);
  add_filter(card_, "crop_filter", "Crop 2", 0, true);
  card_sync_on();
  ASSERT_EQ(sync_filter().index, 1);
  const std::string started = run("card.start", R"({"secs":5})");
  ASSERT_NE(started.find("card.started"), std::string::npos) << started;
  EXPECT_EQ(sync_filter().index, -1) << "the check measures the bare card";
  const std::string r = run("card.finish");
  EXPECT_NE(r.find("\"measured\":false"), std::string::npos) << r;
  const Seen back = sync_filter();
  EXPECT_EQ(back.delay, 100);
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.index, 1);
}

TEST_F(CheckStartRestore, AfterAnExitMidCheckTheNextLoadRecreatesTheFilter) {
  if (IsSkipped()) return;
  kvtest::add_delay_filter(card_, "crop_filter", "Crop", 0, true);
  kvtest::add_delay_filter(card_, kRenderDelayKind, kCardSyncFilterName, 100, true);
  kvtest::add_delay_filter(card_, "crop_filter", "Crop 2", 0, true);
  card_sync_on();
  ASSERT_NE(run("card.start", R"({"secs":5})").find("card.started"), std::string::npos);
  ASSERT_EQ(sync_filter().index, -1);
  // The process ends here: only card.json, written when the delay was taken off, survives.
  mode().reset();
  mode().load();
  const Seen back = sync_filter();
  EXPECT_EQ(back.delay, 100);
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.index, 1);
  std::lock_guard<std::mutex> lock(mode().mutex);
  EXPECT_EQ(mode().state.check_pic.ms, 0) << "the record is done with";
}

TEST_F(CheckStartRestore, ADisabledFilterStaysAndCardSyncOffLeavesTheDelay) {
  if (IsSkipped()) return;
  add_filter(card_, kRenderDelayKind, kCardSyncFilterName, 80, false);
  card_sync_on();
  ASSERT_NE(run("card.start", R"({"secs":5})").find("card.started"), std::string::npos);
  Seen during = sync_filter();
  EXPECT_EQ(during.delay, 80);
  EXPECT_FALSE(during.on);
  run("card.cancel");
  EXPECT_EQ(sync_filter().delay, 80);
  EXPECT_FALSE(sync_filter().on);
  // Card sync off: an enabled delay stays in place during the check.
  run("card.enable", R"({"on":0})");
  obs_source_t* f = obs_source_get_filter_by_name(card_, kCardSyncFilterName);
  obs_source_set_enabled(f, true);
  obs_source_release(f);
  ASSERT_NE(run("card.start", R"({"secs":5})").find("card.started"), std::string::npos);
  EXPECT_EQ(sync_filter().delay, 80);
  EXPECT_TRUE(sync_filter().on);
  run("card.finish");
}

TEST_F(CheckStartRestore, AnUnwritableCardJsonRefusesWithTheFilterUnchanged) {
  if (IsSkipped()) return;
  add_filter(card_, kRenderDelayKind, kCardSyncFilterName, 80, true);
  card_sync_on();
  kvtest::write_file(dir_.file("not-a-folder"), "x");
  mode().env.config_dir = dir_.file("not-a-folder") + "/sub";
  const std::string r = run("card.start", R"({"secs":5})");
  EXPECT_NE(r.find("\"code\":\"delay\""), std::string::npos) << r;
  EXPECT_NE(r.find("Could not safely turn off the existing picture delay."), std::string::npos);
  const Seen seen = sync_filter();
  EXPECT_EQ(seen.delay, 80);
  EXPECT_TRUE(seen.on);
  EXPECT_NE(run("card.finish").find("\"code\":\"idle\""), std::string::npos) << "no check started";
}

// What changes under a running check: it ends with its reason and everything it changed is back.
class CheckMidChange : public CheckStartRestore {
 protected:
  obs_source_t* kv() { return obs_get_source_by_name("Gaming PC"); }
  void start() {
    add_filter(card_, kRenderDelayKind, kCardSyncFilterName, 100, true);
    card_sync_on();
    obs_source_t* pc = kv();
    obs_source_set_muted(pc, true);
    obs_source_set_audio_mixers(pc, 0x2);
    obs_source_release(pc);
    const std::string started = run("card.start", R"({"secs":15})");
    ASSERT_NE(started.find("card.started"), std::string::npos) << started;
    pc = kv();
    EXPECT_FALSE(obs_source_muted(pc));
    EXPECT_EQ(obs_source_get_audio_mixers(pc), 0x3u);
    obs_source_release(pc);
    EXPECT_TRUE(obs_source_muted(card_));
    EXPECT_EQ(sync_filter().index, -1);
  }
  void expect_all_back(bool kv_exists = true) {
    if (kv_exists) {
      obs_source_t* pc = kv();
      EXPECT_TRUE(obs_source_muted(pc));
      EXPECT_EQ(obs_source_get_audio_mixers(pc), 0x2u);
      obs_source_release(pc);
    }
    EXPECT_FALSE(obs_source_muted(card_));
    EXPECT_EQ(sync_filter().delay, 100);
    EXPECT_EQ(sync_filter().index, 0);
    std::lock_guard<std::mutex> lock(mode().mutex);
    EXPECT_FALSE(mode().state.check_running);
    EXPECT_FALSE(mode().state.mix_in_place);
    EXPECT_FALSE(mode().state.check_mix.set());
  }
};

TEST_F(CheckMidChange, AnotherCardEndsTheCheck) {
  if (IsSkipped()) return;
  start();
  obs_source_t* other = made_.make(kvtest::kTestFlashKind, "Card 2");
  obs_source_t* program = obs_get_output_source(0);
  obs_scene_add(obs_scene_from_source(program), other);
  obs_source_release(program);
  run("card.set", R"({"source":"Card 2"})");
  EXPECT_GE(host_->find_log("card sync: check cancelled (the card was changed)"), 0);
  expect_all_back();
  EXPECT_NE(run("card.finish").find("\"code\":\"idle\""), std::string::npos);
}

TEST_F(CheckMidChange, ASceneCollectionChangeEndsTheCheck) {
  if (IsSkipped()) return;
  start();
  card_frontend_event(mode(), OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
  EXPECT_GE(host_->find_log("card sync: check cancelled (the scene collection changed)"), 0);
  expect_all_back();
}

TEST_F(CheckMidChange, TheGamingPCSourceRemovedFailsTheCheckAndTheRestIsBack) {
  if (IsSkipped()) return;
  start();
  obs_source_t* pc = kv();
  obs_source_remove(pc);
  obs_source_release(pc);
  const std::string r = run("card.finish");
  EXPECT_NE(r.find("\"measured\":false"), std::string::npos) << r;
  expect_all_back(false);
}

// OBS killed mid-check. The helper below, run as a child, starts a check and saves its sources as
// OBS's scene collection would hold them then; the parent kills it and starts again from the files.
class CheckHolder : public CheckMidChange {
 protected:
  void SetUp() override {
    // Skipped before anything is set up, so that nothing is left attached at the end.
    if (!std::getenv("KV_CARD_HOLD_DIR"))
      GTEST_SKIP() << "only as the helper of CheckKilled.TheNextStartPutsBackWhatTheCheckChanged";
    CheckMidChange::SetUp();
  }
};

TEST_F(CheckHolder, StartsACheckAndWaitsToBeKilled) {
  if (IsSkipped()) return;
  const char* hold = std::getenv("KV_CARD_HOLD_DIR");
  mode().env.config_dir = hold;
  start();
  obs_data_array_t* sources = obs_data_array_create();
  for (obs_source_t* s : {card_, kv()}) {
    obs_data_t* saved = obs_save_source(s);
    obs_data_array_push_back(sources, saved);
    obs_data_release(saved);
    if (s != card_) obs_source_release(s);
  }
  obs_data_t* collection = obs_data_create();
  obs_data_set_array(collection, "sources", sources);
  ASSERT_TRUE(obs_data_save_json_safe(collection, (std::string(hold) + "/collection.json").c_str(), "tmp", "bak"));
  obs_data_array_release(sources);
  obs_data_release(collection);
  std::printf("checking\n");
  std::fflush(stdout);
  for (;;) host_->pump(1000);
}

class CheckKilled : public kvtest::ObsHostTest {};

TEST_F(CheckKilled, TheNextStartPutsBackWhatTheCheckChanged) {
  if (IsSkipped()) return;
  kvtest::TempDir dir;
  {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    kvtest::Child child({self, "--gtest_filter=CheckHolder.StartsACheckAndWaitsToBeKilled"},
                        {"KV_CARD_HOLD_DIR=" + dir.path()});
    ASSERT_TRUE(child.started());
    bool checking = false;
    while (auto line = child.read_line(60000)) {
      if (*line == "checking") {
        checking = true;
        break;
      }
    }
    ASSERT_TRUE(checking) << "the helper started its check";
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  ASSERT_EQ(host_->load_obs_filters(), "");
  kvtest::register_flash_source();
  kvtest::register_tone_source();
  obs_data_t* collection = obs_data_create_from_json_file(dir.file("collection.json").c_str());
  ASSERT_NE(collection, nullptr);
  obs_data_array_t* list = obs_data_get_array(collection, "sources");
  kvtest::MadeSources made;
  for (std::size_t i = 0; i < obs_data_array_count(list); ++i) {
    obs_data_t* item = obs_data_array_item(list, i);
    made.list.push_back(obs_load_source(item));
    obs_data_release(item);
  }
  obs_data_array_release(list);
  obs_data_release(collection);
  ASSERT_EQ(made.list.size(), 2u);
  obs_source_t* card = made.list[0];
  obs_source_t* kv = made.list[1];
  ASSERT_EQ(obs_source_get_filter_by_name(card, kCardSyncFilterName), nullptr) << "the check had taken it off";
  EXPECT_EQ(obs_source_get_audio_mixers(kv), 0x3u);
  CardMode& mode = card_mode();
  mode.reset();
  mode.closing.store(false);
  mode.env = CardEnv{};
  mode.env.config_dir = dir.path();
  mode.check.sound_restore = card_sound_restore;
  mode.check.lost_mix_restore = card_lost_mix_restore;
  card_frontend_event(mode, OBS_FRONTEND_EVENT_FINISHED_LOADING);
  obs_source_t* filter = obs_source_get_filter_by_name(card, kCardSyncFilterName);
  ASSERT_NE(filter, nullptr) << "the lost picture delay is recreated";
  obs_data_t* settings = obs_source_get_settings(filter);
  EXPECT_EQ(obs_data_get_int(settings, "delay_ms"), 100);
  obs_data_release(settings);
  obs_source_release(filter);
  EXPECT_EQ(obs_source_get_audio_mixers(kv), 0x2u) << "the mixers are back";
  EXPECT_FALSE(obs_source_muted(card)) << "the card's sound was on before";
  EXPECT_FALSE(obs_source_muted(kv)) << "its old mute is owed, not done at load";
  {
    std::lock_guard<std::mutex> lock(mode.mutex);
    EXPECT_EQ(mode.state.mix_kv_mute_owed_uuid, kvcompat::source_uuid(kv));
    EXPECT_FALSE(mode.state.lost_mix.set());
  }
  made.clear();
  mode.check = CheckParts{};
  mode.env = CardEnv{};
}

TEST_F(SourceLive, CheckSyncMeasuresPlantedOffsets) {
  if (IsSkipped()) return;
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  for (double x : {-200.0, -100.0, -40.0, 0.0, 16.0, 40.0, 120.0, 300.0}) {
    const std::string r = check_with(x);
    SCOPED_TRACE(r);
    ASSERT_NE(r.find("\"t\":\"card.result\""), std::string::npos);
    EXPECT_EQ(member(r, "measured"), "true");
    const double d = std::stod(member(r, "d_ms"));
    // A flash shows in the first frame at or after its time: up to one frame late.
    EXPECT_LE(std::fabs(d - (x - 8)), frame_ms + 2) << "planted " << x << " ms";
    const int s = static_cast<int>(std::lround(d));
    if (std::abs(s) <= 15) {
      EXPECT_EQ(member(r, "verdict"), "1");
      EXPECT_EQ(member(r, "ticket"), "0");
    } else {
      EXPECT_EQ(member(r, "verdict"), s > 0 ? "2" : "3");
      EXPECT_NE(member(r, "ticket"), "0");
      const long raw = std::lround(std::fabs(std::stod(member(r, "d_raw_ms"))));
      if (s > 0) {
        EXPECT_EQ(member(r, "filter"), "\"Render Delay\"");
        EXPECT_EQ(member(r, "picture_ms").empty(), false);
      } else {
        EXPECT_NE(r.find("\"sound_ms\":" + std::to_string(raw) + ",\"short_ms\""), std::string::npos);
      }
    }
    EXPECT_NE(r.find("\"beep_ms\":["), std::string::npos);
    EXPECT_NE(run("card.finish").find("\"code\":\"idle\""), std::string::npos) << "the check ended";
  }
}


// A source whose drawing takes 50 ms: at 30 frames a second OBS falls behind and draws about
// two frames in three, as on a PC busy with other work.
constexpr char kSlowKind[] = "kv_test_slow_draw";
void register_slow_source() {
  static std::once_flag once;
  std::call_once(once, [] {
    obs_source_info info{};
    info.id = kSlowKind;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = [](void*) { return "slow drawing"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    info.get_width = [](void*) -> std::uint32_t { return 16; };
    info.get_height = [](void*) -> std::uint32_t { return 16; };
    info.video_render = [](void*, gs_effect_t*) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    obs_register_source(&info);
  });
}

// When OBS draws fewer than nine frames in ten while it measures, the pictures move against the
// sound: the result says so and offers nothing to apply.
TEST_F(SourceLive, CheckSyncWhileObsFallsBehindOffersNothingToApply) {
  if (IsSkipped()) return;
  register_slow_source();
  obs_source_t* program = obs_get_output_source(0);
  obs_sceneitem_t* busy = obs_scene_add(obs_scene_from_source(program), made_.make(kSlowKind, "Busy"));
  obs_source_release(program);
  const std::string r = check_with(100);
  obs_sceneitem_remove(busy);
  SCOPED_TRACE(r);
  ASSERT_NE(r.find("\"t\":\"card.result\""), std::string::npos);
  EXPECT_EQ(member(r, "measured"), "false");
  EXPECT_EQ(member(r, "can_apply"), "false");
  EXPECT_EQ(member(r, "ticket"), "0");
  const std::string why = member(r, "why");
  EXPECT_EQ(why.rfind("\"OBS drew only ", 0), 0u) << why;
  EXPECT_NE(why.find("% of its frames while it measured, so nothing can be applied. Close what loads this PC and "
                     "measure again.\""),
            std::string::npos)
      << why;
  // With OBS drawing every frame again, the same check measures and offers its plan.
  const std::string again = check_with(100);
  EXPECT_EQ(member(again, "measured"), "true") << again;
  EXPECT_NE(member(again, "ticket"), "0") << again;
}

// The beeps reach only the Gaming PC source, which is in no scene: the program mix has none, so
// the check pairs the source's own sound from its tap.
TEST_F(SourceLive, CheckSyncPairsTheGamingPCSourcesOwnSound) {
  if (IsSkipped()) return;
  obs_source_t* kv = obs_get_source_by_name("Gaming PC");
  ASSERT_NE(kv, nullptr);
  // The tone plays on its own; what it sounds is played again by the Gaming PC stand-in.
  obs_source_t* program = obs_get_output_source(0);
  obs_sceneitem_t* item = obs_scene_find_source(obs_scene_from_source(program), "Beeps");
  ASSERT_NE(item, nullptr);
  obs_sceneitem_remove(item);
  obs_source_release(program);
  kvtest::play_through(beeps_, kv);
  obs_video_info ovi{};
  ASSERT_TRUE(obs_get_video_info(&ovi));
  const double frame_ms = 1000.0 * ovi.fps_den / ovi.fps_num;
  for (double x : {0.0, 120.0}) {
    const std::string r = check_with(x);
    SCOPED_TRACE(r);
    EXPECT_EQ(member(r, "src"), "\"kv_source\"");
    EXPECT_EQ(member(r, "kv_in_mix"), "false");
    EXPECT_EQ(member(r, "mix_beeps"), "0");
    EXPECT_EQ(member(r, "measured"), "true");
    const std::string d = member(r, "d_ms");
    ASSERT_FALSE(d.empty());
    EXPECT_LE(std::fabs(std::stod(d) - (x - 8)), frame_ms + 2) << "planted " << x << " ms";
  }
  kvtest::stop_play_through(beeps_, kv);
  obs_source_release(kv);
}

}  // namespace
}  // namespace kvcard
