#include "receiver/app/edit_relay.h"

#include <gtest/gtest.h>

#include "receiver/app/obs_requests.h"

namespace {

TEST(EditRelayReceiver, ProjectorStateFromItsStatusText) {
  struct Case {
    std::string status;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"", -1},
                                         {"[]", -1},
                                         {"{\"avail\":false}", 0},
                                         {"{\"avail\":true,\"active\":true}", 1},
                                         {"{\"active\":false}", 0},
                                         {"{\"active\":1}", -1},
                                         {"{\"active\":true,\"pad\":\"" + std::string(65536, 'p') + "\"}", -1}}) {
    SCOPED_TRACE(c.status.substr(0, 40));
    EXPECT_EQ(kvrx::projector_state_of(c.status), c.want);
  }
}

TEST(EditRelayReceiver, NoGoLiveWhileTheGamingPcEditsTheScenes) {
  kvedrx::Rx& rx = kvedrx::edit_rx();
  rx.read_state = [] { return std::string("{\"state\":\"idle\",\"editing\":true}"); };
  rx.tick_ms = [] { return std::int64_t{5}; };
  EXPECT_EQ(kvrx::golive_request("golive", "{\"t\":\"golive\",\"confirm\":\"go-live\"}", {"0123456789abcdef", 1}),
            "{\"t\":\"req.fail\",\"code\":\"editing\",\"why\":\"Your scenes are being edited from your Gaming PC. "
            "Press Done there first.\"}");
  rx.read_state = nullptr;
  rx.tick_ms = nullptr;
}

}  // namespace
