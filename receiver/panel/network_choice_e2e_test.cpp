// A network choice made in the real Korvanel's panel: the choice is saved, the panel shows the
// restart under way, and about 1.5 s later the receiver restarts through restart supervision and
// comes back on the new choice with a panel that answers.
#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/successors.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using kvtest::receivers_named;
using kvtest::stop_receiver;

template <typename F>
bool wait_until(F done, int timeout_ms) {
  return kvtest::wait_until_true(done, timeout_ms);
}

TEST(E2E, PanelNetworkChoiceRestartsTheReceiverOnIt) {
  kvtest::LiveReceiverOptions options;
  options.extra_args = {"--ui"};
  kvtest::LiveReceiver rx("netchoice", options);
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000));
  kvtest::PanelClient panel(rx.data_dir());
  ASSERT_TRUE(panel.wait_for_files());
  ASSERT_TRUE(panel.visit());
  const int first_port = panel.port();
  const int first_pid = rx.pid();
  const std::string first_key = panel.key();
  const kvtest::SuccessorsEnded cleanup{rx.name(), first_pid};

  const kvtest::HttpReply bad = panel.api("POST", "/api/network", "{\"pref\":\"wifi\"}");
  EXPECT_EQ(bad.status, 400);
  const kvtest::HttpReply chosen = panel.api("POST", "/api/network", "{\"pref\":\"lan\"}");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body, "{\"ok\":1,\"busy\":1}");
  // The restart waits about 1.5 s: meanwhile the panel shows it under way.
  // A machine busy enough to spend those 1.5 s before the next request finds the receiver
  // already restarting: then there is no state left to ask.
  const kvtest::HttpReply state = panel.api("GET", "/api/state");
  if (state.status == 200) {
    EXPECT_NE(state.body.find("\"net_busy\":true"), std::string::npos) << state.body;
    // The firewall is checked on this PC only too; its word is this host's.
    const bool word = state.body.find("\"fw\":\"ok\"") != std::string::npos ||
                      state.body.find("\"fw\":\"missing\"") != std::string::npos ||
                      state.body.find("\"fw\":\"blocked\"") != std::string::npos ||
                      state.body.find("\"fw\":\"unknown\"") != std::string::npos;
    EXPECT_TRUE(word) << state.body;
  } else {
    std::printf("note: the receiver was already restarting when the state was asked (status %d)\n", state.status);
  }
  ASSERT_TRUE(rx.wait_for("Network choice: lan (from the panel): restarting on it", 10000));
  ASSERT_TRUE(rx.wait_for("Network choice: restarting the Receiver", 20000)) << rx.output();
  ASSERT_TRUE(wait_until([&] { return !rx.running(); }, 30000)) << "the first receiver did not end";
  EXPECT_EQ(file_text(rx.data_dir() + "/network.txt"), "lan\r\n");

  // Its successor: started by restart supervision, with a panel of its own.
  std::vector<int> successors;
  ASSERT_TRUE(wait_until([&] { return !(successors = receivers_named(rx.name(), first_pid)).empty(); }, 30000))
      << rx.output();
  ASSERT_EQ(successors.size(), 1u);
  // It answers where the first one did, with the same visit key: a page left open gets back in.
  kvtest::PanelClient again(rx.data_dir());
  ASSERT_TRUE(wait_until(
      [&] {
        kvtest::PanelClient probe(rx.data_dir());
        return probe.wait_for_files(1000) &&
               kvtest::raw_request(probe.port(), kvtest::request_text(probe.port(), "GET", "/kv.css"), 2000).status == 200;
      },
      30000));
  ASSERT_TRUE(again.wait_for_files());
  EXPECT_EQ(again.port(), first_port);
  EXPECT_EQ(again.key(), first_key);
  ASSERT_TRUE(again.visit());
  const kvtest::HttpReply after = again.api("GET", "/api/state");
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("\"net_busy\":false"), std::string::npos) << after.body;

  EXPECT_TRUE(stop_receiver(successors[0]));
}

}  // namespace
