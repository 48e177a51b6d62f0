// The editor's life across module loads in one process, as OBS may unload and load the module
// again: each load's editor answers with the frontend and the clock that load brought.
#include "plugin/editor/editor_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/process.h"
#include "plugin/core/module_entry.h"
#include "testing/manual_clock.h"
#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"
#include "testing/temp_dir.h"

namespace kvedit_obs {
namespace {

class EditorReload : public kvtest::ObsHostTest {
 protected:
  void SetUp() override {
    ObsHostTest::SetUp();
    if (IsSkipped()) return;
    // The edit block of this test program's own, beside any real OBS's.
    env_ = std::make_unique<kvtest::ScopedEnv>("KORVANEL_SESSION",
                                               "t" + std::to_string(kvos::current_process_id()) + "-editreload");
    kvplugin::module().editor.store(&editor_hooks());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    if (kvplugin::module().frontend) kvplugin::module_unload();
    kvplugin::module().editor.store(nullptr);
  }
  static kvplugin::ModuleOptions options(const kvos::Clock* clock) {
    kvplugin::ModuleOptions o;
    o.obs_block_name = kvtest::unique_object_name("Obs");
    o.rx_block_name = kvtest::unique_object_name("Rx");
    o.clock = clock;
    return o;
  }
  std::unique_ptr<kvtest::ScopedEnv> env_;
};

TEST_F(EditorReload, EachLoadsEditorUsesTheFrontendAndClockItBrought) {
  struct Load {
    std::uint64_t start_ns;
    bool streaming;
  };
  // The second load's clock stands earlier and its frontend answers otherwise: nothing of the first
  // load's answers for it. Both are gone after their load, as a load's own are.
  for (const Load load : {Load{5'000'000'000'000ull, true}, Load{2'000'000'000'000ull, false}}) {
    SCOPED_TRACE(load.start_ns);
    auto frontend = std::make_unique<kvtest::FakeFrontend>();
    frontend->streaming = load.streaming;
    auto clock = std::make_unique<kvtest::ManualClock>(load.start_ns);
    ASSERT_TRUE(kvplugin::module_load(*frontend, options(clock.get())));

    kvedit::EditorCore* core = editor_core();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->started());
    EXPECT_FALSE(core->closing.load()) << "this load's editor is open";
    EXPECT_TRUE(core->channel().mapped()) << "this load's editor has its edit block";
    EXPECT_EQ(core->now_ns(), static_cast<std::int64_t>(load.start_ns));
    EXPECT_EQ(core->editor().host.now_ms(), load.start_ns / 1'000'000ull);
    EXPECT_EQ(core->editor().host.streaming_active(), load.streaming);

    kvplugin::module_unload();
    EXPECT_TRUE(core->closing.load()) << "an unloaded editor answers nothing more";
  }
}

}  // namespace
}  // namespace kvedit_obs
