// The gaming PC on the home network reaches the real Korvanel once the user says it is their home
// network: a home LAN of the test's own (two network namespaces joined by a veth pair), the receiver
// in one, the gaming PC stand-in in the other, the panel clicked in headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/bridge/rx_block.h"
#include "platform/signals.h"
#include "receiver/link/login_test_support.h"
#include "receiver/link/pairing_test_support.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/free_ports.h"
#include "testing/home_lan.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace {

using kvtest::HomeLan;

std::string korvanel() {
  const char* dir = std::getenv("KV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/receiver/app/Korvanel";
}

std::string file_or_empty(const std::string& path) { return kvtest::exists(path) ? kvtest::read_file(path) : std::string(); }

class HomeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!lan_.make(k_router, &why)) GTEST_SKIP() << why;
    kvtest::Child gen({kvtest::helper_program("kv_link_labels"), labels_});
    ASSERT_EQ(gen.wait(), 0);
  }
  void TearDown() override {
    if (lan_.home_ns().empty()) return;
    // The receiver that restarted itself is no child of this test: stop it by the namespace's list.
    // A test may end while the receiver is on its way to a restart, so its successor can start after
    // the list was read: the list is read again until the namespace is empty, or the successor would
    // outlive the test (and hold the receiver's lock).
    std::set<std::string> asked;
    for (int i = 0; i < 300; ++i) {
      std::vector<std::string> pids;
      kvtest::run_program({"/usr/sbin/ip", "netns", "pids", lan_.home_ns()}, &pids);
      if (pids.empty() && !kvos::NamedLock::held_elsewhere("Local\\KorvanelReceiverRunning-" + name_)) break;
      for (const std::string& pid : pids)
        if (asked.insert(pid).second) kvos::ask_process_to_stop(std::atoi(pid.c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_.path(), "XDG_RUNTIME_DIR=" + dir_.path(),
            "KORVANEL_SESSION=" + session_};
  }
  std::string data_file(const std::string& name) const { return dir_.path() + "/Korvanel/" + name; }

  // The receiver in the home namespace, its output in a file that its restarted successor goes on
  // writing.
  void start_receiver() {
    const std::string script = "exec \"$0\" \"$@\" >>" + log_ + " 2>&1";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, korvanel(), "--name", name_, "--ctl",
                                     std::to_string(ports_[0]), "--port", std::to_string(ports_[1]), "--ui-port",
                                     std::to_string(ports_[2])};
    rx_ = std::make_unique<kvtest::Child>(lan_.in_home(argv), env());
  }
  // Waits (60 s at most) for the text in the output after `from`; its offset, or npos.
  std::size_t wait_output(const std::string& text, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string out = file_or_empty(log_);
      const std::size_t at = out.find(text, from);
      if (at != std::string::npos || std::chrono::steady_clock::now() >= end) return at;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The six digits of the code printed after `from`.
  std::string code_after(std::size_t from) {
    const std::size_t at = wait_output("type this code:", from);
    if (at == std::string::npos) return {};
    wait_output("Waiting...", at);
    const std::string out = file_or_empty(log_);
    std::string code;
    for (std::size_t i = at + 15; i < out.size() && code.size() < 6 && out.compare(i, 10, "Waiting...") != 0; ++i)
      if (out[i] >= '0' && out[i] <= '9') code += out[i];
    return code;
  }
  // A peer script in the other namespace; its "result" line.
  std::string gaming_pc(std::vector<std::string> argv, int* code) {
    kvtest::Child child(lan_.in_lan(argv));
    std::string result;
    while (auto line = child.read_line(60000))
      if (line->rfind("result ", 0) == 0) result = line->substr(7);
    *code = child.wait();
    return result;
  }
  std::string pair_from_lan(const std::string& code, int* exit_code) {
    return gaming_pc({"/usr/bin/python3", kvlinktest::pair_sender_script(), "--hello", "--host", HomeLan::home_address,
                      "--port", std::to_string(ports_[0]), "--code", code, "--labels", labels_},
                     exit_code);
  }
  // Chromium in the home namespace walks the panel's steps; true when every step was done.
  bool walk_panel(const std::string& steps_text, std::string* said) {
    kvtest::PanelClient panel(dir_.path() + "/Korvanel");
    if (!panel.wait_for_files(30000)) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(panel.port()) + "/live.html?k=" + panel.key();
    kvtest::write_file(work_.file("steps"), "open\t" + url + "\n" + steps_text);
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", lan_.home_ns(), "/usr/bin/python3",
                                     kvtest::LiveReceiver::peer_script("panel_walk.py"), work_.file("steps")};
    for (const std::string& f : kvtest::chromium_test_flags(profile_.path())) argv.push_back(f);
    kvtest::Child walker(argv);
    while (std::optional<std::string> line = walker.read_line(120000)) *said += *line + "\n";
    return walker.wait(30000) == 0;
  }

  // Unmarked, the receiver stays on this PC only and the gaming PC is refused; marked in the panel, it
  // restarts on the home network, where the gaming PC pairs. The pairing's result line; *restart_at
  // and *on_lan: where the output says the receiver moved onto the home network.
  std::string refused_then_marked_and_paired(std::size_t* restart_at, std::size_t* on_lan) {
    start_receiver();
    EXPECT_NE(wait_output("control server listening"), std::string::npos) << file_or_empty(log_);
    // Unmarked: this PC only, and the console says what to do.
    EXPECT_NE(file_or_empty(log_).find("Address: 127.0.0.1 (this PC only: the home network could not be verified as "
                                       "Private): to let the gaming PC in, mark your home network in the panel, or use "
                                       "Tailscale"),
              std::string::npos)
        << file_or_empty(log_);
    const std::string first_code = code_after(0);
    EXPECT_EQ(first_code.size(), 6u) << file_or_empty(log_);
    int exit_code = 0;
    EXPECT_EQ(pair_from_lan(first_code, &exit_code).rfind("done", 0), std::string::npos);
    EXPECT_NE(exit_code, 0);  // nothing listens where the gaming PC can reach it
    EXPECT_FALSE(kvtest::exists(data_file("listen-address.txt")));

    const std::size_t before_mark = file_or_empty(log_).size();
    std::string said;
    // The namespace has no firewall: the check started with the receiver says so before any home network.
    const bool walked = walk_panel(std::string("wait\tnet-fw\tok\n") + "wait\tnet-home\t192.168.77.2 on Ethernet, router " +
                                       k_router + ": unknown (nothing knows this network)\n" + "click\tbtn-net-trust\n" +
                                       "wait\tkv-msg\tTrusted as your home network: Ethernet, router " + k_router +
                                       " (kvh, 192.168.77.2).\n",
                                   &said);
    EXPECT_TRUE(walked) << said << file_or_empty(log_);
    if (!walked) return {};
    EXPECT_EQ(kvtest::read_file(data_file("network-marks.txt")), std::string("home gw=") + k_router + "\n");

    // The watcher's check at once moves the receiver onto the home network.
    *restart_at = wait_output("Network address changed: restarting the Receiver", before_mark);
    EXPECT_NE(*restart_at, std::string::npos) << file_or_empty(log_);
    *on_lan = wait_output("Address: 192.168.77.2 (home network)", before_mark);
    EXPECT_NE(*on_lan, std::string::npos) << file_or_empty(log_);
    if (*restart_at == std::string::npos || *on_lan == std::string::npos) return {};
    EXPECT_NE(wait_output("control server listening", *on_lan), std::string::npos) << file_or_empty(log_);
    EXPECT_EQ(file_or_empty(data_file("listen-address.txt")), "192.168.77.2\r\n");

    const std::string code = code_after(*restart_at);
    EXPECT_EQ(code.size(), 6u) << file_or_empty(log_);
    last_code_ = code;
    return pair_from_lan(code, &exit_code);
  }
  // Logs in from the home network with the pairing's key (link v4); the script's result.
  std::string login_from_lan(const std::string& key) {
    kvtest::write_file(work_.file("script.txt"), "status 1\n");
    int exit_code = 0;
    return gaming_pc({"/usr/bin/python3", kvlinktest::login_sender_script(), "--host", HomeLan::home_address, "--port",
                      std::to_string(ports_[0]), "--labels", labels_, "--key", key, "--version", "4", "--script",
                      work_.file("script.txt")},
                     &exit_code);
  }

  static constexpr const char* k_router = "3c:22:fb:01:02:03";
  std::string last_code_;  // the code the gaming PC paired with on the home network
  HomeLan lan_;
  kvtest::TempDir dir_, work_, profile_;
  std::vector<int> ports_ = kvtest::free_loopback_ports(3);
  std::string name_ = "kvhn-" + std::to_string(kvos::current_process_id());
  std::string session_ = "hn" + std::to_string(kvos::current_process_id());
  kvtest::ScopedEnv session_env_{"KORVANEL_SESSION", session_};
  kvtest::ScopedEnv objects_env_{"XDG_RUNTIME_DIR", dir_.path()};
  std::string labels_ = work_.file("labels.json");
  std::string log_ = work_.file("rx.log");
  std::unique_ptr<kvtest::Child> rx_;
};

TEST_F(HomeNetwork, MarkedInThePanelTheGamingPcPairsAndLogsIn) {
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  std::size_t restart = std::string::npos, on_lan = std::string::npos;
  const std::string paired = refused_then_marked_and_paired(&restart, &on_lan);
  ASSERT_EQ(paired.rfind("done key=", 0), 0u) << paired << file_or_empty(log_);
  const std::string code = last_code_;
  int exit_code = 0;
  const std::string key = paired.substr(9, 64);
  EXPECT_EQ(login_from_lan(key), "done");
  EXPECT_NE(wait_output("Gaming PC logged in (link v4", on_lan), std::string::npos) << file_or_empty(log_);

  // A gaming PC from another subnet behind the same router is refused: the home subnet only.
  ASSERT_EQ(kvtest::run_program({"/usr/sbin/ip", "-n", lan_.lan_ns(), "addr", "add", "10.9.9.9/32", "dev", "kvl"}), 0);
  const std::size_t before_other = file_or_empty(log_).size();
  const std::string other = gaming_pc({"/usr/bin/python3", kvlinktest::pair_sender_script(), "--hello", "--host",
                                       HomeLan::home_address, "--source", "10.9.9.9", "--port", std::to_string(ports_[0]),
                                       "--code", code, "--labels", labels_},
                                      &exit_code);
  EXPECT_EQ(other, "eof");  // closed before the receiver said a word
  EXPECT_EQ(file_or_empty(log_).find("Gaming PC", before_other), std::string::npos) << file_or_empty(log_);
  // The same from the home subnet is answered (the code is used up, so no pairing).
  EXPECT_NE(pair_from_lan(code, &exit_code), "eof");

  // Another router on the same addresses is another network: the trust drops at once.
  ASSERT_TRUE(lan_.set_router_mac("00:11:22:33:44:55"));
  ASSERT_NE(wait_output("Network binding is no longer eligible; stopping the Receiver.", on_lan), std::string::npos)
      << file_or_empty(log_);
}

// On the home network the gaming PC's feed comes in; forgotten in the panel, the network is this PC's
// no longer: the receiver goes back to this PC only and the gaming PC is refused again.
TEST_F(HomeNetwork, TheFeedComesInUntilTheNetworkIsForgottenInThePanel) {
  kvos::FileInfo info;
  if (!kvos::path_info("/usr/bin/chromedriver", true, &info)) GTEST_SKIP() << "chromium-driver is not installed (tools/deps.sh)";
  std::size_t restart = std::string::npos, on_lan = std::string::npos;
  const std::string paired = refused_then_marked_and_paired(&restart, &on_lan);
  ASSERT_EQ(paired.rfind("done key=", 0), 0u) << paired << file_or_empty(log_);
  const std::string key = kvtest::LiveReceiver::result_field(paired, "key");
  const std::string pass = kvtest::LiveReceiver::result_field(paired, "pass");
  ASSERT_EQ(pass.size(), 32u) << paired;
  ASSERT_EQ(login_from_lan(key), "done") << file_or_empty(log_);
  ASSERT_NE(wait_output("Gaming PC logged in (link v4", on_lan), std::string::npos) << file_or_empty(log_);
  ASSERT_NE(wait_output("media listener opening", on_lan), std::string::npos) << file_or_empty(log_);

  // The ffmpeg command line as the gaming PC's SRT sender, in the other namespace.
  kvtest::SenderOptions o;
  o.width = 320;
  o.height = 240;
  o.rate = 30;
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re"};
  const std::vector<std::string> feed = kvtest::generated_feed_args(o);
  argv.insert(argv.end(), feed.begin(), feed.end());
  argv.insert(argv.end(), {"-f", "mpegts", std::string("srt://") + HomeLan::home_address + ":" + std::to_string(ports_[1]) +
                                              "?passphrase=" + pass + "&pbkeylen=16&mode=caller"});
  auto sender = std::make_unique<kvtest::Child>(lan_.in_lan(argv));
  ASSERT_NE(wait_output("arriving: h264 video", on_lan), std::string::npos) << file_or_empty(log_);
  // Its pictures reach the feed block OBS reads.
  kvos::SharedMapping block_map;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const kvbridge::RxBlock* block = nullptr;
  while (std::chrono::steady_clock::now() < until) {
    if (!block_map.valid()) block_map = kvos::SharedMapping::open(std::string(kvbridge::kRxBlockPrefix) + name_, false, true);
    if (block_map.valid() && block_map.size() >= kvbridge::kRxMainSize) {
      block = static_cast<const kvbridge::RxBlock*>(block_map.data());
      if (kvbridge::rx_load(block->frame_counter) >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(block, nullptr) << file_or_empty(log_);
  ASSERT_GE(kvbridge::rx_load(block->frame_counter), 3) << file_or_empty(log_);
  bool sized = false;
  for (int i = 0; i < 3; ++i) sized = sized || (block->slot_width[i] == 320 && block->slot_height[i] == 240);
  EXPECT_TRUE(sized) << "no picture of the sender's size in the block";
  sender.reset();  // the gaming PC stops sending
  block_map.reset();

  // Forgotten in the panel: back to this PC only.
  const std::size_t before_forget = file_or_empty(log_).size();
  std::string said;
  const bool walked = walk_panel(std::string("wait\tnet-home\tYou marked it as your home network.\n") +
                                     "click\tbtn-net-forget\n" + "wait\tkv-msg\tForgotten: Ethernet, router " + k_router +
                                     " (kvh, 192.168.77.2) is no longer marked as your home network.\n",
                                 &said);
  ASSERT_TRUE(walked) << said << file_or_empty(log_);
  EXPECT_EQ(file_or_empty(data_file("network-marks.txt")).find("home gw="), std::string::npos);
  ASSERT_NE(wait_output("Network binding is no longer eligible; stopping the Receiver.", before_forget), std::string::npos)
      << file_or_empty(log_);
  // The address saved for next time is still up, but no longer trusted: said at once, and kept in
  // bind.txt for when the network is marked again.
  const std::size_t back = wait_output("Address: 127.0.0.1 ", before_forget);
  ASSERT_NE(back, std::string::npos) << file_or_empty(log_);
  EXPECT_EQ(file_or_empty(log_).find("Address: 127.0.0.1 for now: the saved address 192.168.77.2 is up, but its network "
                                     "is no longer marked as your home network: to let the gaming PC in, mark it in "
                                     "the panel (\"Yes, this is my home network\"), or use Tailscale\n",
                                     before_forget),
            back)
      << file_or_empty(log_);
  EXPECT_EQ(file_or_empty(data_file("bind.txt")), "192.168.77.2\r\n");
  ASSERT_NE(wait_output("control server listening", back), std::string::npos) << file_or_empty(log_);
  EXPECT_NE(file_or_empty(data_file("listen-address.txt")), "192.168.77.2\r\n");
  // Still paired, the gaming PC cannot reach it to log in.
  EXPECT_NE(login_from_lan(key), "done");
  EXPECT_EQ(file_or_empty(log_).find("Gaming PC logged in", back), std::string::npos) << file_or_empty(log_);
}

}  // namespace
