// The live-state block and the module's life cycle around it, in a real libobs with a fake frontend.
#include "plugin/core/live_state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/core/module_entry.h"
#include "plugin/core/stream_settings.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

using kvbridge::ObsStateBlock;

// A second mapping of the block, opened by name as a receiver would, so the checks look at the
// shared memory and not at the publisher's own pointer. It also keeps the memory readable after
// the plug-in has closed its side, which the checks after `module_unload` depend on.
struct Reader {
  kvos::SharedMapping mapping;
  const ObsStateBlock* block() const { return static_cast<const ObsStateBlock*>(mapping.data()); }
  static Reader open(const std::string& name) {
    return Reader{kvos::SharedMapping::open(name, false, false)};
  }
};

// A copy of the live state as a receiver would take it: between two even, equal sequence words.
bool read_live(const ObsStateBlock* b, ObsStateBlock* out) {
  // An odd word means the writer is inside its window, so the try is dropped before copying.
  // Reading 42 before and 42 after accepts the copy; 42 before and 44 after means a publish ran
  // during the copy, which may mix two states, so it is taken again.
  for (int tries = 0; tries < 1000; ++tries) {
    std::uint32_t before = kvbridge::rx_load(b->live_seq);
    if (before & 1u) continue;
    std::memcpy(static_cast<void*>(out), b, sizeof *out);
    // The fence keeps the second read of the sequence word from moving ahead of the copy; without
    // it a torn copy could be accepted.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (kvbridge::rx_load(b->live_seq) == before) return true;
  }
  // The tries are bounded, so a writer stuck at an odd word gives false, which callers assert on,
  // and not an endless loop.
  return false;
}

// Runs the whole module (load, events, supervisor, unload) against the fake frontend. The block
// names are unique to each test, so neither an OBS running on the same machine nor another test
// can own them.
class ModuleLifecycle : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    // A skip in the base class only leaves the base function, so it has to be checked again here
    // before anything is set up.
    if (IsSkipped()) return;
    options_.obs_block_name = kvtest::unique_object_name("Obs");
    options_.rx_block_name = kvtest::unique_object_name("Rx");
  }
  void TearDown() override {
    // `module()` is one object for the whole process and its frontend goes back to null on unload.
    // A test that stopped at a failed ASSERT before its own unload is therefore cleaned up here,
    // while `frontend_` still exists; the next test would otherwise load over a loaded module.
    if (host_ && kvplugin::module().frontend) kvplugin::module_unload();
  }
  kvtest::FakeFrontend frontend_;
  kvplugin::ModuleOptions options_;
};

// Walks one full life: load, first publish, the publishing rhythm, EXIT, unload. Each stage is
// checked both in the block and in the module's own state.
TEST_F(ModuleLifecycle, PublishesFromFinishedLoadingUntilExitAndUnloadsInOrder) {
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  EXPECT_GE(host_->find_log("[korvanel] receiver 1.1.0 loaded (protocol 0.6.10"), 0);
  // The bridge's handler comes first, so it sees every event before the main one.
  ASSERT_EQ(frontend_.callbacks.size(), 2u);
  EXPECT_EQ(frontend_.callbacks[0].first, &kvplugin::frontend_event_receiver);
  EXPECT_EQ(frontend_.callbacks[1].first, &kvplugin::frontend_event_main);

  Reader reader = Reader::open(options_.obs_block_name);
  ASSERT_TRUE(reader.mapping);
  const ObsStateBlock* b = reader.block();
  EXPECT_EQ(b->version, kvbridge::kObsStateVersion);
  EXPECT_EQ(b->magic, 0u) << "the magic waits for the first publish";
  // Pumping longer than one 250 ms period gives a publish that started too early the time to show
  // itself.
  host_->pump(300);
  EXPECT_EQ(b->publish_ns, 0u) << "nothing is published before OBS finished loading";

  obs_scene_t* scene = obs_scene_create("kv-live-program");
  frontend_.set_scene(obs_scene_get_source(scene));
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_GE(host_->find_log("[korvanel] live state for the Korvanel Receiver: publishing"), 0);
  // The test's thread plays OBS's UI thread, so queued publishes run only while the host pumps; a
  // plain sleep would wait in vain.
  ASSERT_TRUE(host_->pump_until([&] { return kvbridge::rx_load(b->publish_ns) != 0; }, 3000));
  EXPECT_GE(host_->find_log("[korvanel] live state: first publish (streaming 0, recording 0, service '')"), 0);

  // About every 250 ms, each inside both windows' rules.
  std::vector<std::uint64_t> times;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    host_->pump(20);
    ObsStateBlock copy;
    ASSERT_TRUE(read_live(b, &copy));
    // The loop looks about every 20 ms and so meets each publish many times; only a changed
    // publish time counts as a new one.
    if (times.empty() || times.back() != copy.publish_ns) times.push_back(copy.publish_ns);
    EXPECT_EQ(copy.magic, kvbridge::kObsStateMagic);
    EXPECT_STREQ(copy.scene_name, "kv-live-program");
    EXPECT_EQ(copy.state, kvbridge::kObsStateClear);
    EXPECT_NE(copy.program_hash, 0u);
    EXPECT_EQ(copy.program_flags & kvbridge::kProgramAlways, kvbridge::kProgramAlways);
    EXPECT_EQ(copy.binding_generation, 0u) << "no receiver session, nothing can be bound";
  }
  // One second at 250 ms gives about four publishes, or five with the one already there at the
  // start. The range 3 to 6 leaves room for a slow or uneven machine.
  EXPECT_GE(times.size(), 3u);
  EXPECT_LE(times.size(), 6u);
  // An even word shows that the result window was not left open by the publishes.
  EXPECT_EQ(kvbridge::rx_load(b->result_seq) & 1u, 0u);

  // The event handler joins the supervisor and clears the publish time before it returns, so the
  // next two checks need no pumping.
  frontend_.fire(OBS_FRONTEND_EVENT_EXIT);
  EXPECT_EQ(kvbridge::rx_load(b->publish_ns), 0u);
  EXPECT_FALSE(kvplugin::module().supervisor_running.load());
  host_->pump(300);
  ASSERT_TRUE(host_->pump_queued(20000)) << "a publish queued before EXIT has run by now";
  EXPECT_EQ(kvbridge::rx_load(b->publish_ns), 0u) << "the publish time stays 0 after EXIT";

  kvplugin::module_unload();
  EXPECT_TRUE(frontend_.callbacks.empty());
  // Unload writes the state words before it closes the block, and with no output starting the
  // state is "not eligible" and not "starting". The reader's mapping still shows these last words.
  EXPECT_EQ(b->state, kvbridge::kObsStateNotEligible);
  EXPECT_EQ(b->binding_generation, 0u);
  EXPECT_FALSE(kvos::shared_object_live(options_.obs_block_name)) << "the block is closed";
  // The frontend gives up the scene before the test drops its own reference.
  frontend_.set_scene(nullptr);
  obs_scene_release(scene);
}

// Without an EXIT event, `module_unload` alone has to stop the supervisor and clear the publish
// time.
TEST_F(ModuleLifecycle, UnloadWithoutExitStopsTheSupervisorAndClearsThePublishTime) {
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  Reader reader = Reader::open(options_.obs_block_name);
  ASSERT_TRUE(reader.mapping);
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  ASSERT_TRUE(host_->pump_until([&] { return kvbridge::rx_load(reader.block()->publish_ns) != 0; }, 3000));
  kvplugin::module_unload();
  EXPECT_FALSE(kvplugin::module().supervisor_running.load());
  EXPECT_EQ(reader.block()->publish_ns, 0u);
  host_->pump(400);  // a publish still queued finds the module closing
  ASSERT_TRUE(host_->pump_queued(20000));
  EXPECT_EQ(reader.block()->publish_ns, 0u);
}

// Each CHANGING event has to take the state to "not eligible" and its CHANGED event has to lift
// that again, for profiles and scene collections separately.
TEST_F(ModuleLifecycle, ProfileAndCollectionSwitchesMakeTheStateNotEligible) {
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  Reader reader = Reader::open(options_.obs_block_name);
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  // The state is polled for up to 3 s because a publish comes only about every 250 ms and only
  // while the host pumps.
  auto state_is = [&](std::uint32_t s) {
    return host_->pump_until([&] { return kvbridge::rx_load(reader.block()->state) == s; }, 3000);
  };
  EXPECT_TRUE(state_is(kvbridge::kObsStateClear));
  frontend_.fire(OBS_FRONTEND_EVENT_PROFILE_CHANGING);
  EXPECT_TRUE(state_is(kvbridge::kObsStateNotEligible));
  frontend_.fire(OBS_FRONTEND_EVENT_PROFILE_CHANGED);
  EXPECT_TRUE(state_is(kvbridge::kObsStateClear));
  frontend_.fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
  EXPECT_TRUE(state_is(kvbridge::kObsStateNotEligible));
  frontend_.fire(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
  // Streaming is switched on without an output event, so "on air" has to come from what the
  // frontend answers when asked.
  frontend_.streaming = true;
  EXPECT_TRUE(state_is(kvbridge::kObsStateOnAir));
}

// One event reaches both handlers: the bridge's sets the transition ends in the block, the main
// one sets `unknown_until_ms` for stream events. FINISHED_LOADING is not fired, so no supervisor
// runs and the values come from the events alone.
TEST_F(ModuleLifecycle, TransitionEndsFollowTheOutputEvents) {
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  Reader reader = Reader::open(options_.obs_block_name);
  const ObsStateBlock* b = reader.block();
  // Read before the events, so each end, which is the handler's own time plus `kTransitionNs`,
  // cannot be lower than this time plus `kTransitionNs`.
  auto before = static_cast<std::int64_t>(kvos::system_clock().mono_ns());
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STARTING);
  // One output starts while the other stops, which covers both directions: STARTING and STOPPING
  // open the same kind of window.
  frontend_.fire(OBS_FRONTEND_EVENT_RECORDING_STOPPING);
  EXPECT_GE(b->stream_transition_end_ns, before + kvplugin::kTransitionNs);
  EXPECT_GE(b->recording_transition_end_ns, before + kvplugin::kTransitionNs);
  EXPECT_GT(kvplugin::module().unknown_until_ms.load(), 0u);
  // STOPPED ends the window at once by writing 0; it does not wait for the end time to pass.
  frontend_.fire(OBS_FRONTEND_EVENT_STREAMING_STOPPED);
  frontend_.fire(OBS_FRONTEND_EVENT_RECORDING_STOPPED);
  EXPECT_EQ(b->stream_transition_end_ns, 0);
  EXPECT_EQ(b->recording_transition_end_ns, 0);
  EXPECT_EQ(kvplugin::module().unknown_until_ms.load(), 0u);
}

// The test plays the receiver: it owns the feed block, keeps the heartbeat fresh and writes
// requests. The module must notice the run, hand each request over once on the UI thread, and let
// go when the heartbeat gets old.
TEST_F(ModuleLifecycle, TheSupervisorWatchesTheFeedBlockAndHandsRequestsToTheUiThread) {
  kvos::SharedMapping rx = kvos::SharedMapping::create(options_.rx_block_name, 8192, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(rx);
  auto* h = static_cast<kvbridge::RxBlock*>(rx.data());
  auto now = [] { return static_cast<std::int64_t>(kvos::system_clock().mono_ns()); };
  h->magic = kvbridge::kRxMagic;
  h->session_id = 21;
  h->pc_generation = 2;
  h->request_seq_present = 1;
  h->heartbeat_ns = now();

  // The handler is a lambda without captures, so what it records has to live in statics; they are
  // reset here in case the test is repeated in one process.
  static std::vector<std::pair<std::uint32_t, bool>> handled;  // kind, ran on the UI thread
  static std::thread::id ui_thread;
  handled.clear();
  ui_thread = std::this_thread::get_id();
  // Set before the load, as `module_load` does not touch this hook and the supervisor may find a
  // request soon after FINISHED_LOADING.
  kvplugin::module().request_handler = [](kvplugin::Module&, kvplugin::RxRequestRecord& r) {
    handled.emplace_back(r.kind, std::this_thread::get_id() == ui_thread);
  };
  ASSERT_TRUE(kvplugin::module_load(frontend_, options_));
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  // The request is written only after this line is logged: the supervisor has then taken sequence
  // 0 as its starting point, and the step to 2 counts as new.
  ASSERT_TRUE(host_->pump_until_log("[korvanel] requests: watching the Receiver's block (run 21, seq 0)", 3000));
  EXPECT_TRUE(host_->pump_until([] { return kvplugin::module().rx_session_id.load() == 21; }, 1000));
  EXPECT_EQ(kvplugin::module().rx_pc_generation.load(), 2u);

  // The request is written inside a sequence window: 1 (odd) while its fields change, 2 (even)
  // once they are complete.
  h->request_seq = 1;
  h->request.kind = 3;
  h->request.time_ns = now();
  h->request_id = 1;
  h->request.number = 1;
  h->request_seq = 2;
  h->heartbeat_ns = now();
  ASSERT_TRUE(host_->pump_until([] { return !handled.empty(); }, 2000));
  EXPECT_EQ(handled[0], std::make_pair(3u, true));
  // The request stays in the block with the same sequence word; further supervisor rounds must not
  // hand it over a second time.
  host_->pump(300);
  EXPECT_EQ(handled.size(), 1u);

  // App sound sources are asked for when the role-named tracks change, and only then.
  static std::atomic<int> app_queues{0};
  app_queues = 0;
  kvplugin::module().queue_app_sources = [](kvplugin::Module&) { return ++app_queues > 0; };
  // Writes the names before the count and renews the heartbeat, since the steps below take long
  // enough for an old one to make the block look quiet.
  auto set_tracks = [&](std::vector<std::string> names) {
    for (std::size_t t = 0; t < names.size(); ++t) std::snprintf(h->track_names[t], sizeof h->track_names[t], "%s", names[t].c_str());
    h->track_count = static_cast<std::uint32_t>(names.size());
    h->heartbeat_ns = now();
  };
  // The expected counts follow the set of role names, not the track list. Spotify alone gives 0,
  // adding Music gives 1, Music with Discord is still only Music and stays at 1, and Music with
  // Chat gives 2.
  set_tracks({"Spotify"});
  host_->pump(600);
  EXPECT_EQ(app_queues.load(), 0) << "no role-named track";
  set_tracks({"Spotify", "Music"});
  EXPECT_TRUE(host_->pump_until([] { return app_queues.load() == 1; }, 2000));
  set_tracks({"Music", "Discord"});
  host_->pump(600);
  EXPECT_EQ(app_queues.load(), 1) << "the same roles";
  set_tracks({"Music", "Chat"});
  EXPECT_TRUE(host_->pump_until([] { return app_queues.load() == 2; }, 2000));
  kvplugin::module().queue_app_sources = nullptr;

  // A heartbeat 6 s in the past stands for a receiver that stopped; the module has to drop the
  // session id back to 0.
  h->heartbeat_ns = now() - 6'000'000'000ll;
  EXPECT_TRUE(host_->pump_until_log("[korvanel] requests: the Receiver's block went quiet", 2000));
  EXPECT_TRUE(host_->pump_until([] { return kvplugin::module().rx_session_id.load() == 0; }, 1000));
  kvplugin::module_unload();
  // The module object outlives the unload, so a handler left here would also serve the tests that
  // follow.
  kvplugin::module().request_handler = nullptr;
}

// A refused block must cost only the bridge: the load still succeeds, the bridge's event handler
// is not registered, and FINISHED_LOADING starts no supervisor.
TEST_F(ModuleLifecycle, WithoutTheLiveStateBlockTheBridgeStaysOff) {
  // Another OBS still publishes under the block's name.
  kvos::SharedMapping other = kvos::SharedMapping::create(options_.obs_block_name, kvbridge::kObsStateBlockSize,
                                                          kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(other);
  // A publish time of right now makes the block look like one that a running OBS still refreshes.
  static_cast<ObsStateBlock*>(other.data())->publish_ns = kvos::system_clock().mono_ns();
  EXPECT_TRUE(kvplugin::module_load(frontend_, options_)) << "loading succeeds in every case";
  EXPECT_GE(host_->find_log("[korvanel] receiver 1.1.0 loaded"), 0);
  ASSERT_EQ(frontend_.callbacks.size(), 1u);
  EXPECT_EQ(frontend_.callbacks[0].first, &kvplugin::frontend_event_main);
  frontend_.fire(OBS_FRONTEND_EVENT_FINISHED_LOADING);
  EXPECT_FALSE(kvplugin::module().supervisor_running.load());
  kvplugin::module_unload();
  EXPECT_TRUE(frontend_.callbacks.empty());
}

// --- creation and take-over ---

class LiveStateBlock : public kvtest::ObsHostTest {
 protected:
  // Tests the publisher alone, without module or supervisor: a publish happens only when a test
  // calls it, and time moves only when the test moves `clock_`.
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    name_ = kvtest::unique_object_name("Obs");
  }
  // `LiveState` holds an atomic and cannot be copied or moved; returning the temporary directly
  // builds it in the caller's variable. The feed block's name is new on each call, so `publish`
  // finds no receiver.
  kvplugin::LiveState make() {
    return kvplugin::LiveState(frontend_, clock_, {&closing_, &changing_, &eligible_}, name_,
                               kvtest::unique_object_name("Rx"));
  }
  std::string name_;
  kvtest::FakeFrontend frontend_;
  kvtest::ManualClock clock_;
  // The context holds pointers to these atomics, so they must outlive the `LiveState`; as fixture
  // members they outlive a test's local one.
  std::atomic<std::uint32_t> closing_{0}, changing_{0};
  std::atomic<bool> eligible_{true};
};

TEST_F(LiveStateBlock, RefusesABlockAnotherRunningObsStillPublishes) {
  // This process stands for the other OBS: it created the block and keeps it alive.
  kvos::SharedMapping other =
      kvos::SharedMapping::create(name_, kvbridge::kObsStateBlockSize, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(other);
  auto* b = static_cast<ObsStateBlock*>(other.data());
  // Half a second old still counts as being published, which is what makes `create` refuse.
  b->publish_ns = clock_.mono_ns() - 500'000'000ull;
  kvplugin::LiveState live = make();
  EXPECT_FALSE(live.create());
  EXPECT_FALSE(live.mapped());
  EXPECT_GE(host_->find_log("this one leaves the receiver bridge off"), 0);
  EXPECT_EQ(b->version, 0u) << "the other OBS's block is left as it was";
}

// A block whose publisher went silent is reused in place: old contents are cleared, but the
// sequence word moves on from its old value and is not reset.
TEST_F(LiveStateBlock, TakesOverAStaleBlockAndEvensItsSequenceWord) {
  kvos::SharedMapping other =
      kvos::SharedMapping::create(name_, kvbridge::kObsStateBlockSize, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(other);
  auto* b = static_cast<ObsStateBlock*>(other.data());
  b->magic = kvbridge::kObsStateMagic;
  // Readers skip odd words, so 41 left as it is would lock them out. Raising it to 42 closes the
  // window and also tells a reader that began earlier that the contents changed.
  b->live_seq = 41;  // a writer stopped inside its window
  b->program_hash = 1234;
  b->publish_ns = clock_.mono_ns() - 10'000'000'000ull;
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  EXPECT_GE(host_->find_log("[korvanel] another OBS already publishes its live state; this one takes over"), 0);
  EXPECT_EQ(b->live_seq, 42u);
  EXPECT_EQ(b->program_hash, 0u);
  EXPECT_EQ(b->version, kvbridge::kObsStateVersion);
  EXPECT_EQ(b->magic, kvbridge::kObsStateMagic) << "the magic stays until the first publish";
}

TEST_F(LiveStateBlock, ABlockPublishedAsClosedCountsAsStale) {
  kvos::SharedMapping other =
      kvos::SharedMapping::create(name_, kvbridge::kObsStateBlockSize, kvos::SharedMapping::IfLive::refuse);
  // 0 is what `clear_publish_time` leaves behind, so the block is free to take over at once even
  // though its other mapping is still open.
  static_cast<ObsStateBlock*>(other.data())->publish_ns = 0;
  kvplugin::LiveState live = make();
  EXPECT_TRUE(live.create());
}

// Each answer opens and closes the result window once, so the sequence word goes 0, 2, 4 while the
// counter goes 0, 1, 2.
TEST_F(LiveStateBlock, RequestResultsUseTheResultWindow) {
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  ObsStateBlock* b = live.block();
  std::string long_text(200, 'x');
  live.write_request_result(7, 9, kvbridge::kResultDone, long_text, 55);
  EXPECT_EQ(b->result_seq, 2u);
  EXPECT_EQ(b->result_counter, 1u);
  EXPECT_EQ(b->result_ok, 1);
  EXPECT_EQ(b->result_session_id, 7u);
  EXPECT_EQ(b->result_request_id, 9u);
  EXPECT_EQ(b->result_value, 55u);
  // The 200 characters are cut to 95, followed by the terminating zero.
  EXPECT_EQ(std::strlen(b->result_text), 95u);
  live.write_request_result(7, 10, kvbridge::kResultRetry, "Request expired. Try again.");
  EXPECT_EQ(b->result_seq, 4u);
  EXPECT_EQ(b->result_counter, 2u);
  // `result_ok` is 1 only for the "done" answer above; a retry leaves it at 0 and gives its reason
  // through the code and the text.
  EXPECT_EQ(b->result_ok, 0);
  EXPECT_EQ(b->result_code, 2);
  EXPECT_STREQ(b->result_text, "Request expired. Try again.");
  EXPECT_EQ(b->live_seq, 0u) << "results never touch the live window";
}

// Calls the binding step directly, so each input can be changed by itself. A change of identity
// must give a new generation, and whatever prevents binding must give 0.
TEST_F(LiveStateBlock, BindingGenerationFollowsIdentityAndIsZeroWhenNothingCanBeBound) {
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  kvplugin::ProgramRecord program;
  program.hash = 0xABCD;
  program.flags = kvbridge::kProgramAlways;
  // The receiver's generation stays at 3 and the source list counts as complete, so only the
  // program, the sources hash and the session vary.
  auto bind = [&](const kvplugin::ProgramRecord& p, std::uint32_t sources, std::uint32_t session) {
    return live.feed_binding_set(p, sources, false, clock_.mono_ns(), session, 3);
  };
  auto first = bind(program, 11, 5);
  EXPECT_EQ(first.state, kvbridge::kObsStateClear);
  ASSERT_NE(first.generation, 0u);
  EXPECT_EQ(bind(program, 11, 5).generation, first.generation) << "nothing changed";
  auto sources_changed = bind(program, 12, 5);
  // Only "different" is checked, not "one higher": a receiver needs to see that its old binding no
  // longer matches.
  EXPECT_NE(sources_changed.generation, first.generation);
  kvplugin::ProgramRecord other = program;
  other.hash = 0xABCE;
  auto program_changed = bind(other, 12, 5);
  EXPECT_NE(program_changed.generation, sources_changed.generation);
  EXPECT_EQ(live.block()->binding_generation, program_changed.generation);

  // From here on, each step spoils one condition and leaves the others good, so a 0 can be traced
  // to a single cause.
  EXPECT_EQ(bind(other, 12, 0).generation, 0u) << "session id 0";
  kvplugin::ProgramRecord incomplete = other;
  incomplete.flags |= kvbridge::kProgramIncomplete;
  EXPECT_EQ(bind(incomplete, 12, 5).generation, 0u);
  EXPECT_EQ(live.feed_binding_set(other, 12, true, clock_.mono_ns(), 5, 3).generation, 0u) << "list incomplete";
  const std::string profile = frontend_.profile_path;
  frontend_.profile_path.clear();
  EXPECT_EQ(bind(other, 12, 5).generation, 0u) << "no profile";
  // The profile is put back first, so the next step fails on eligibility alone.
  frontend_.profile_path = profile;
  eligible_ = false;
  auto off = bind(other, 12, 5);
  EXPECT_EQ(off.state, kvbridge::kObsStateNotEligible);
  EXPECT_EQ(off.generation, 0u);
  EXPECT_EQ(live.block()->state, kvbridge::kObsStateNotEligible);
}

// OBS renders in real time while the stall is judged on the manual clock, so the test needs two
// publishes that see the same frame count with more than 2 s of manual time between them.
TEST_F(LiveStateBlock, AStalledPictureStopsThePublishUntilItMovesAgain) {
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  live.publish();
  const std::uint64_t first = live.block()->publish_ns;
  ASSERT_NE(first, 0u);
  // Two runs close together see the same frame count; 2 s on the clock between them is a stall.
  bool stalled = false;
  // The first publish notes the current frame count and the second looks again 2.5 s later on the
  // manual clock. If OBS renders a frame between the two calls, the count moves and no stall is
  // seen, hence up to ten tries.
  for (int tries = 0; tries < 10 && !stalled; ++tries) {
    live.publish();
    clock_.advance_ms(2500);
    live.publish();
    stalled = host_->find_log("[korvanel] live state: OBS's picture stopped moving; reporting nothing") >= 0;
  }
  ASSERT_TRUE(stalled);
  const std::uint64_t held = live.block()->publish_ns;
  EXPECT_LT(held, clock_.mono_ns()) << "the publish time ages while the picture stands still";
  // OBS renders further frames.
  const std::uint32_t frames = obs_get_total_frames();
  // Waits for a frame that was really rendered, since moving the manual clock does not change
  // OBS's frame count.
  ASSERT_TRUE(host_->pump_until([&] { return obs_get_total_frames() != frames; }, 20000));
  live.publish();
  EXPECT_GE(host_->find_log("[korvanel] live state: OBS's picture is moving again"), 0);
  EXPECT_EQ(live.block()->publish_ns, clock_.mono_ns());
}

// Follows one stream from start to stop: the service name, the time the stream began, and the
// reason text once the output has ended.
TEST_F(LiveStateBlock, PublishesTheServiceNameWithoutItsDetails) {
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "service", "Twitch - Main Ingest - a very long server description");
  obs_service_t* service = kvtest::make_service(settings);
  obs_data_release(settings);
  ASSERT_NE(service, nullptr);
  frontend_.service = service;
  frontend_.streaming = true;
  // Clears a stop reason that an earlier test may have left, so the status text starts out empty.
  kvplugin::main_stream_reasons().starting();
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  live.publish();
  // The name is cut at the first separator: "Twitch - Main Ingest - ..." becomes "Twitch", and
  // server details stay out of the block.
  EXPECT_STREQ(live.block()->service_name, "Twitch");
  EXPECT_STREQ(live.block()->platform_status, "");
  EXPECT_EQ(live.block()->streaming, 1);
  EXPECT_EQ(live.block()->streaming_since_ns, clock_.mono_ns());
  EXPECT_GE(host_->find_log("[korvanel] live state: first publish (streaming 1, recording 0, service 'Twitch')"), 0);
  clock_.advance_ms(300);
  host_->pump(50);
  live.publish();
  // The clock has moved 300 ms, so the unchanged start time is now minus 300,000,000 ns; a start
  // time taken anew at each publish would equal now.
  EXPECT_EQ(live.block()->streaming_since_ns, clock_.mono_ns() - 300'000'000ull) << "kept while streaming";
  frontend_.streaming = false;
  clock_.advance_ms(300);
  host_->pump(50);
  live.publish();
  EXPECT_EQ(live.block()->streaming_since_ns, 0u);
  // The output said why it stopped: the status text carries it until the next stream starts.
  kvplugin::main_stream_reasons().output_stopped(OBS_OUTPUT_INVALID_STREAM);
  live.publish();
  EXPECT_STREQ(live.block()->platform_status, "Main stream: refused the stream key");
  kvplugin::main_stream_reasons().starting();
  live.publish();
  EXPECT_STREQ(live.block()->platform_status, "");
  // The frontend's pointer is cleared before the last reference goes, so it does not point at a
  // freed service.
  frontend_.service = nullptr;
  obs_service_release(service);
}

// The camera sits inside a nested scene at first and the others directly in the program, to tell
// what counts anywhere from what counts only at the top level.
TEST_F(LiveStateBlock, PublishesWhatTheProgramShows) {
  obs_scene_t* program = obs_scene_create_private("kv-shown");
  obs_scene_t* inner = obs_scene_create_private("kv-shown-inner");
  obs_source_t* gpc = kvtest::make_source("korvanel_dorezo", "kv-shown-gpc");
  obs_source_t* dongle = kvtest::make_source("korvanel_dongle", "kv-shown-dongle");
  obs_source_t* camera = kvtest::make_source("korvanel_dorezo_camera", "kv-shown-camera");
  // The dongle is added before the Gaming PC source, so the value 1 expected below cannot come
  // from the order of the items.
  obs_scene_add(program, dongle);
  obs_sceneitem_t* gpc_item = obs_scene_add(program, gpc);
  obs_scene_add(inner, camera);
  obs_sceneitem_t* inner_item = obs_scene_add(program, obs_scene_get_source(inner));
  frontend_.set_scene(obs_scene_get_source(program));
  kvplugin::LiveState live = make();
  ASSERT_TRUE(live.create());
  const ObsStateBlock* b = live.block();

  live.publish();
  EXPECT_STREQ(b->scene_name, "kv-shown");
  EXPECT_EQ(b->program_has_gaming_pc, 1);
  EXPECT_EQ(b->program_has_dongle, 1);
  EXPECT_EQ(b->visible_game_picture, 1) << "the Gaming PC comes before the dongle";
  EXPECT_EQ(b->rec_gaming_pc_visible, 1);
  EXPECT_EQ(b->rec_dongle_visible, 1);
  EXPECT_EQ(b->scene_has_camera, 0) << "the camera is not a top-level item";
  std::uint32_t hash = b->program_hash;

  // Hiding the Gaming PC source leaves the dongle as the visible game picture (2), and the camera
  // moves from the nested scene to the top level. Both change what the program hash covers.
  obs_sceneitem_set_visible(gpc_item, false);
  obs_sceneitem_remove(inner_item);
  obs_scene_add(program, camera);
  clock_.advance_ms(250);
  host_->pump(50);
  live.publish();
  EXPECT_EQ(b->visible_game_picture, 2);
  EXPECT_EQ(b->rec_gaming_pc_visible, 0);
  EXPECT_EQ(b->scene_has_camera, 1);
  EXPECT_NE(b->program_hash, hash);

  // Scene items hold references of their own; the releases below give back only those the test got
  // when it created the objects.
  frontend_.set_scene(nullptr);
  obs_source_release(camera);
  obs_source_release(dongle);
  obs_source_release(gpc);
  obs_scene_release(inner);
  obs_scene_release(program);
}

// 0xFFFFFFFF plus one wraps to 0, which stands for "nothing bound", so the counter goes on at 1.
TEST(Generation, RaisingSkipsZero) {
  EXPECT_EQ(kvplugin::next_generation(0xFFFFFFFFu), 1u);
  EXPECT_EQ(kvplugin::next_generation(1), 2u);
}

// --- the receiver's feed block as the publisher peeks at it ---

TEST(RxPeek, AcceptsOnlyAFreshHeartbeatAndAnActiveFeed) {
  // The block is filled by hand and judged by a fixed clock at 100 s, so heartbeat ages are exact
  // and the times in the past stay positive.
  std::string name = kvtest::unique_object_name("Rx");
  kvos::SharedMapping rx = kvos::SharedMapping::create(name, 8192, kvos::SharedMapping::IfLive::refuse);
  ASSERT_TRUE(rx);
  auto* b = static_cast<kvbridge::RxBlock*>(rx.data());
  const std::uint64_t now = 100'000'000'000ull;
  const kvtest::ManualClock clock(now);
  b->magic = kvbridge::kRxMagic;
  b->session_id = 77;
  b->pc_generation = 4;
  b->feed_id = 9;
  b->feed_state = 1;
  // One second old, which is fresh enough to be accepted.
  b->heartbeat_ns = static_cast<std::int64_t>(now - 1'000'000'000ull);
  kvplugin::RxPeek p = kvplugin::rx_block_peek(name, clock);
  EXPECT_EQ(p.session_id, 77u);
  EXPECT_EQ(p.pc_generation, 4u);
  EXPECT_EQ(p.feed_id, 9u);

  // The feed id depends on the feed state, while the session depends only on the magic and the
  // heartbeat: state 2 gives feed id 0 but keeps session 77.
  b->feed_state = 2;
  p = kvplugin::rx_block_peek(name, clock);
  EXPECT_EQ(p.session_id, 77u);
  EXPECT_EQ(p.feed_id, 0u) << "no active feed";

  // The first three cases keep the right magic and vary the heartbeat: 4 s old, 1 ms ahead of the
  // clock, and 0. The last has a heartbeat of right now, so only its magic can be the reason for
  // the refusal.
  struct Case {
    const char* what;
    std::int64_t heartbeat;
    std::uint32_t magic;
  } cases[] = {
      {"old heartbeat", static_cast<std::int64_t>(now - 4'000'000'000ull), kvbridge::kRxMagic},
      {"heartbeat ahead", static_cast<std::int64_t>(now + 1'000'000ull), kvbridge::kRxMagic},
      {"no heartbeat", 0, kvbridge::kRxMagic},
      {"wrong magic", static_cast<std::int64_t>(now), 0x12345678},
  };
  for (const Case& c : cases) {
    b->heartbeat_ns = c.heartbeat;
    b->magic = c.magic;
    p = kvplugin::rx_block_peek(name, clock);
    EXPECT_EQ(p.session_id, 0u) << c.what;
    EXPECT_EQ(p.pc_generation, 0u) << c.what;
  }
  // A block that does not exist gives the same zeros as a stale one, so callers need no separate
  // case.
  EXPECT_EQ(kvplugin::rx_block_peek(kvtest::unique_object_name("Missing"), clock).session_id, 0u);
}

}  // namespace
