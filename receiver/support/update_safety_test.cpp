/*
 * Checks the safety decision against made-up readings and service tables, so no real service
 * manager is asked. The first test starts each case from one calm reading, changes it and compares
 * the reason returned. The second records which service names are asked about, then tries the
 * program's own table.
 */
#include "receiver/support/update_safety.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kvsupport {
namespace {

constexpr std::uint64_t kNow = 1'000'000'000'000ull, kSec = 1'000'000'000ull;

// A name missing from `states` counts as absent. The function keeps its own copy of the map, so
// the table stays usable after this call returns.
ServiceTable table(std::map<std::string, ServiceState> states, bool manager_ok = true) {
  return {manager_ok, [states](std::string_view name) {
            const auto it = states.find(std::string(name));
            return it == states.end() ? ServiceState::absent : it->second;
          }};
}

TEST(UpdateSafety, ReasonsInOrder) {
  SafetyInputs fresh;
  fresh.obs_block = fresh.obs_settled = true;
  fresh.now_ns = kNow;
  // A quarter of a second old, well within the 3 seconds allowed.
  fresh.obs_publish_ns = kNow - kSec / 4;
  struct Case {
    const char* name;
    std::function<void(SafetyInputs&)> change;
    ServiceTable services;
    const char* reason;  // null: safe
  };
  // The age cases sit around the limits: 10 s is over 3 s and so stale, exactly 3 s is not more
  // than the limit and passes, and 2 s ahead exceeds the 1 s allowed. The 10 s case is also live,
  // which shows that a stale block's live flag isn't believed.
  const Case cases[] = {
      {"idle OBS, nothing else", [](SafetyInputs&) {}, table({}), nullptr},
      {"no OBS block", [](SafetyInputs& i) { i.obs_block = false; i.obs_publish_ns = 0; }, table({}), nullptr},
      {"streaming", [](SafetyInputs& i) { i.obs_live = true; }, table({}), "live_or_recording"},
      {"a block 10 s old", [](SafetyInputs& i) { i.obs_publish_ns = kNow - 10 * kSec; i.obs_live = true; }, table({}),
       "unknown_safety"},
      {"3 s old is still fresh", [](SafetyInputs& i) { i.obs_publish_ns = kNow - 3 * kSec; }, table({}), nullptr},
      {"2 s in the future", [](SafetyInputs& i) { i.obs_publish_ns = kNow + 2 * kSec; }, table({}), "unknown_safety"},
      {"never settled", [](SafetyInputs& i) { i.obs_settled = false; }, table({}), "unknown_safety"},
      {"live beats the feed", [](SafetyInputs& i) { i.obs_live = i.feed_receiving = true; }, table({}),
       "live_or_recording"},
      {"the feed arrives", [](SafetyInputs& i) { i.feed_receiving = true; }, table({}), "sending_or_capture"},
      {"the recorder writes", [](SafetyInputs& i) { i.recorder_busy = true; }, table({}), "sending_or_capture"},
      {"the recorder beats a game", [](SafetyInputs& i) { i.recorder_busy = true; },
       table({{"vgc", ServiceState::active}}), "sending_or_capture"},
      {"a guard runs", [](SafetyInputs&) {}, table({{"BEService", ServiceState::active}}), "game"},
      {"a guard stopped", [](SafetyInputs&) {}, table({{"BEService", ServiceState::stopped}}), nullptr},
      {"a guard that cannot be queried", [](SafetyInputs&) {}, table({{"vgc", ServiceState::query_failed}}),
       "unknown_safety"},
      {"no permission to open one", [](SafetyInputs&) {}, table({{"FACEIT", ServiceState::no_access}}),
       "unknown_safety"},
      {"a running guard wins over an uncertain one", [](SafetyInputs&) {},
       table({{"EasyAntiCheat_EOS", ServiceState::no_access}, {"PnkBstrB", ServiceState::active}}), "game"},
      {"no service manager", [](SafetyInputs&) {}, table({}, false), "unknown_safety"},
  };
  for (const Case& k : cases) {
    // A fresh copy, so no change carries over to the next case.
    SafetyInputs in = fresh;
    k.change(in);
    const char* got = update_safety_from(in, k.services);
    // EXPECT_STREQ takes null: two nulls are equal, and null never equals a text.
    EXPECT_STREQ(got, k.reason) << k.name;
  }
}

TEST(UpdateSafety, ThisSystemHasNoGuardServices) {
  std::vector<std::string> asked;
  // "stopped" neither ends the loop early nor counts as uncertain, so the whole list gets asked.
  ServiceTable recording{true, [&asked](std::string_view name) {
                           asked.emplace_back(name);
                           return ServiceState::stopped;
                         }};
  EXPECT_EQ(anti_cheat_reason(recording), nullptr);
  ASSERT_EQ(asked.size(), 13u);
  EXPECT_EQ(asked.front(), "EasyAntiCheat_EOS");
  EXPECT_EQ(asked.back(), "PnkBstrB");
  EXPECT_EQ(anti_cheat_reason(anti_cheat_services()), nullptr);
}

}  // namespace
}  // namespace kvsupport
