// Remote gaming PCs through the real program: kv_remote_receiver (the receiver with its Remote
// switch on, one invite made at start) on a network namespace of the test's own with a Tailscale
// interface, the independent Python Remote sender inside it; then the shipped Korvanel on the same
// data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/file.h"
#include "receiver/bridge/rx_block.h"
#include "receiver/core/hex_base64.h"
#include "receiver/link/pairing_keys.h"
#include "testing/child.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"

namespace kvrx {
namespace {

using kvtest::run_program;

const std::string k_address = "100.101.102.103";
const std::string k_key_wait = "Remote gaming PC: waiting for it to check its path and ask for a media key";

class RemoteLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = "kvrm" + std::to_string(kvos::current_process_id());
    if (run_program({"/usr/sbin/ip", "netns", "add", ns_}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    made_ = true;
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", ns_, "link", "add", "tailscale0", "type", "veth", "peer", "name", "kvpeer"},
        {"/usr/sbin/ip", "-n", ns_, "addr", "add", k_address + "/10", "dev", "tailscale0"},
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "kvpeer", "up"},
        {"/usr/sbin/ip", "-n", ns_, "link", "set", "tailscale0", "up"},
    };
    for (const auto& step : steps) ASSERT_EQ(run_program(step), 0) << step[4];
    kvtest::LiveReceiverOptions o;
    o.launcher = {"/usr/sbin/ip", "netns", "exec", ns_};
    o.program = kvtest::helper_program("kv_remote_receiver");
    o.control_port = 47821;
    o.media_port = 9010;
    rx_ = std::make_unique<kvtest::LiveReceiver>("remote", o);
    invite_ = rx_->home() + "/invite.json";
    args_ = {"--bind", k_address, "--invite-file", invite_};
  }
  void TearDown() override {
    rx_.reset();
    if (made_) run_program({"/usr/sbin/ip", "netns", "del", ns_});
  }

  bool start_remote() {
    std::filesystem::remove(invite_);
    if (!rx_->start(30000, args_)) return false;
    const bool made = rx_->wait_for("Remote: invite made", 10000);
    EXPECT_TRUE(made) << rx_->output();
    return made;
  }

  // remote_sender.py inside the namespace; every line it printed (the last is its result).
  std::vector<std::string> sender(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3",
                                     kvtest::LiveReceiver::peer_script("remote_sender.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--host", k_address, "--port", "47821", "--labels", rx_->labels()});
    // The sender may be quiet for a while (a lane that waits out its time-out).
    kvtest::Child child(argv);
    std::vector<std::string> lines;
    while (auto line = child.read_line(60000)) lines.push_back(*line);
    child.wait(5000);
    return lines;
  }
  static std::string result(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind("result ", 0) == 0) return it->substr(7);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return "(no result) " + all;
  }
  // The Remote code the receiver printed last after a wrong code ("" when none).
  std::string fresh_code() const {
    if (!rx_->wait_for("Remote: a wrong code was tried; the Remote code is now ", 10000)) return {};
    std::string code;
    for (const std::string& l : rx_->lines())
      if (const auto at = l.find("the Remote code is now "); at != std::string::npos) code = l.substr(at + 23, 6);
    return code;
  }
  std::vector<std::string> invite(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"invite", "--invite", invite_});
    return sender(more);
  }
  std::vector<std::string> path(const std::string& key, std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"path", "--key", key});
    return sender(more);
  }
  // A committed Remote pairing's key (its Remote gaming PC is then the active one).
  std::string paired_key() {
    if (!start_remote()) return {};
    const std::string done = result(invite());
    EXPECT_EQ(done.rfind("committed ", 0), 0u) << done << rx_->output();
    EXPECT_TRUE(rx_->wait_for("Remote gaming PC paired (invite).", 10000)) << rx_->output();
    return kvtest::LiveReceiver::result_field(done, "key");
  }
  std::vector<std::string> netns_argv(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns_});
    return argv;
  }
  std::vector<std::string> rlogin(const std::string& key, std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"rlogin", "--key", key});
    return sender(more);
  }

  std::string ns_;
  bool made_ = false;
  std::unique_ptr<kvtest::LiveReceiver> rx_;
  std::string invite_;
  std::vector<std::string> args_;
};

// The whole invite, the Remote login, a restart that loads the file, the shipped program's
// refusal of the older login, and the panel's Forget.
TEST_F(RemoteLanes, InviteCommitsLogsInSurvivesARestartAndIsForgotten) {
  ASSERT_TRUE(start_remote());
  EXPECT_TRUE(rx_->wait_for("Remote: available on this network (Let a remote PC connect)", 1000));
  struct stat st {};
  ASSERT_EQ(::stat(invite_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string done = result(invite());
  ASSERT_EQ(done.rfind("committed ", 0), 0u) << done << rx_->output();
  EXPECT_NE(done.find(" closed"), std::string::npos) << done;
  const std::string key = kvtest::LiveReceiver::result_field(done, "key");
  const std::string kid = kvtest::LiveReceiver::result_field(done, "kid");
  EXPECT_TRUE(rx_->wait_for("Remote gaming PC paired (invite). Start sending on the gaming PC.", 10000)) << rx_->output();

  EXPECT_EQ(result(rlogin(key)), "logged-in polls=3");
  EXPECT_TRUE(rx_->wait_for("Gaming PC logged in (Remote, link v4, encrypted, forward secret)", 10000));
  // The lane's own messages have no place on a logged-in Remote link.
  EXPECT_EQ(result(rlogin(key, {"--ack-in-link"})), "ack-in-link closed");

  ASSERT_EQ(rx_->stop(), 0);
  ASSERT_TRUE(start_remote());
  EXPECT_EQ(result(rlogin(key)), "logged-in polls=3") << rx_->output();
  ASSERT_EQ(rx_->stop(), 0);
  const std::string bind_file = rx_->data_dir() + "/remote-bind-live.bin";
  ASSERT_TRUE(std::filesystem::exists(bind_file));
  const auto written = std::filesystem::last_write_time(bind_file);

  // The shipped program on the same data folder: no Remote lane, no older login for that PC.
  kvtest::LiveReceiverOptions shipped;
  shipped.extra_env = {"XDG_DATA_HOME=" + rx_->home(), "XDG_CONFIG_HOME=" + rx_->home()};
  shipped.extra_args = {"--ui"};
  kvtest::LiveReceiver korvanel("shipped", shipped);
  ASSERT_TRUE(korvanel.start());
  const std::vector<std::string> old = korvanel.login_script("", key);
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old[0].find("\"rv\""), std::string::npos) << old[0];
  bool refused = false;
  for (const auto& l : old) refused = refused || l == "login {\"t\":\"auth2.fail\"}";
  EXPECT_TRUE(refused);
  EXPECT_TRUE(korvanel.wait_for("control: a Remote pairing tried the older login; refused", 10000));
  EXPECT_EQ(korvanel.count("Remote: available"), 0);
  // Its feed is listened for only with a media key, which the shipped program cannot give out.
  EXPECT_TRUE(korvanel.wait_for(k_key_wait, 10000)) << korvanel.output();
  for (const char* first : {"{\"t\":\"inv.hello\",\"id\":\"0011223344556677\",\"nonce\":\"00\",\"mac\":\"00\"}",
                            "{\"t\":\"rlogin\",\"v\":1}"}) {
    const std::vector<std::string> out = kvtest::LiveReceiver::run_python(
        "login_sender.py",
        {"--port", std::to_string(korvanel.control_port()), "--labels", korvanel.labels(), "--key", key, "--first", first});
    bool silent = false;
    for (const auto& l : out) silent = silent || l == "login none";
    EXPECT_TRUE(silent) << first;
  }

  kvtest::PanelClient panel(rx_->data_dir());  // the shared data folder
  ASSERT_TRUE(panel.wait_for_files());
  ASSERT_TRUE(panel.visit());
  EXPECT_EQ(panel.api("GET", "/api/state").body.find("\"invite\""), std::string::npos);
  EXPECT_EQ(panel.api("POST", "/api/forget", "{\"name\":\"Remote Rig\"}").body, "{\"ok\":1}");
  EXPECT_NE(std::filesystem::last_write_time(bind_file), written);
  ASSERT_EQ(korvanel.stop(), 0);
  EXPECT_EQ(korvanel.count("the Remote pairing record could not be removed"), 0);

  // Forgotten: the Remote login of that PC is refused now.
  ASSERT_TRUE(start_remote());
  EXPECT_EQ(result(rlogin(key)), "refused closed");
  (void)kid;
}

// A peer that drops after bind.live comes back with its ticket and finishes.
TEST_F(RemoteLanes, ARecoverLoginFinishesABoundInvite) {
  ASSERT_TRUE(start_remote());
  // After a wrong code the gaming PC pairs with the code shown anew.
  EXPECT_EQ(result(invite({"--wrong-digit", "4"})), "exchange-failed");
  const std::string fresh = fresh_code();
  ASSERT_EQ(fresh.size(), 6u);
  const std::string bound = result(invite({"--code", fresh, "--stop-after-bind"}));
  ASSERT_EQ(bound.rfind("bound ", 0), 0u) << bound << rx_->output();
  const std::string key = kvtest::LiveReceiver::result_field(bound, "key");
  const std::string ticket = kvtest::LiveReceiver::result_field(bound, "ticket");
  // A second PC with the same invite: the bind closed the code window.
  EXPECT_EQ(result(invite()), "inv.err invite-rejected closed");
  const std::string back = result(rlogin(key, {"--intent", "recover", "--ticket", ticket, "--invite", invite_}));
  EXPECT_EQ(back, "recovered closed") << rx_->output();
  EXPECT_TRUE(rx_->wait_for("Remote gaming PC paired (invite)", 10000)) << rx_->output();
  EXPECT_EQ(result(rlogin(key)), "logged-in polls=3");
  // Another PC's key id with this key: no record of it, refused before any answer.
  EXPECT_EQ(result(rlogin(key, {"--kid", "0123456789abcdef"})), "refused closed");
}

// The gate, the exchange's wrong codes, and a running lane.
TEST_F(RemoteLanes, TheGateRefusesBadHellosAndThreeWrongCodesCloseTheInvite) {
  ASSERT_TRUE(start_remote());
  for (const char* how : {"--fifth-member", "--upper-id", "--bad-gate-mac"})
    EXPECT_EQ(result(invite({how})), "inv.err invite-rejected closed") << how;

  // A lane that waits after inv.ok keeps a second holder of the invite out.
  const std::string mark = rx_->home() + "/reached", go = rx_->home() + "/go";
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/python3",
                                   kvtest::LiveReceiver::peer_script("remote_sender.py"), "invite", "--invite", invite_,
                                   "--mark", mark, "--wait", go, "--wrong-digit", "2", "--host", k_address,
                                   "--labels", rx_->labels()};
  kvtest::Child first(argv, {});
  for (int i = 0; i < 600 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(result(invite()), "inv.err busy closed");
  { std::ofstream(go).put('1'); }
  std::vector<std::string> first_lines;
  while (auto l = first.read_line(30000)) first_lines.push_back(*l);
  EXPECT_EQ(result(first_lines), "exchange-failed");
  // A revealed digit is never reused: the wrong code drew a new one, so the invite's own code
  // no longer pairs.
  ASSERT_FALSE(fresh_code().empty());
  EXPECT_EQ(result(invite()), "exchange-failed");
  ASSERT_TRUE(rx_->wait_for("(2 of 3 wrong codes)", 10000));
  EXPECT_EQ(result(invite({"--wrong-digit", "3"})), "exchange-failed");
  EXPECT_TRUE(rx_->wait_for("Remote: 3 wrong codes; this invite is closed", 10000));
  // The third closed the invite: with nothing left to serve, no hello offers a Remote lane.
  EXPECT_EQ(result(invite()), "no-rv");
}

// Faults inside the lanes end the connection without an answer.
TEST_F(RemoteLanes, FaultsInTheLanesEndTheConnection) {
  ASSERT_TRUE(start_remote());
  EXPECT_EQ(result(invite({"--bind-kid-off"})), "no-bind-live closed");
  ASSERT_EQ(rx_->stop(), 0);
  ASSERT_TRUE(start_remote());
  EXPECT_EQ(result(invite({"--ack-r63"})), "no-commit-ok closed");
  ASSERT_EQ(rx_->stop(), 0);
  ASSERT_TRUE(start_remote());
  // The exchange's messages have no place in the commit lane.
  EXPECT_EQ(result(invite({"--p2-in-commit"})), "p2-in-commit closed");
  ASSERT_EQ(rx_->stop(), 0);
  ASSERT_TRUE(start_remote());
  const std::string twice = result(invite({"--ack-twice"}));
  ASSERT_EQ(twice.rfind("committed ", 0), 0u) << twice;
  const std::string key = kvtest::LiveReceiver::result_field(twice, "key");
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--second-rlogin"}, {"--v-string"}, {"--v", "2"}, {"--normal-with-t"},
        {"--upper-es"}, {"--intent", "recover"}}) {
    const std::string r = result(rlogin(key, how));
    if (how[0] == "--second-rlogin") EXPECT_EQ(r, "logged-in polls=0") << how[0];
    else EXPECT_EQ(r, "refused closed") << how[0];
  }
}

// The pairing list cannot be saved (another receiver holds its writers' lock) when a second PC
// finishes its invite: its record is not committed, and the first Remote pairing keeps working.
TEST_F(RemoteLanes, ACommitTheListCannotTakeKeepsTheEarlierRemotePairing) {
  ASSERT_TRUE(start_remote());
  const std::string first = result(invite());
  ASSERT_EQ(first.rfind("committed ", 0), 0u) << first;
  const std::string key_a = kvtest::LiveReceiver::result_field(first, "key");
  ASSERT_EQ(rx_->stop(), 0);
  ASSERT_TRUE(start_remote());
  kvtest::Child holder({kvtest::helper_program("kv_file_tool"), "hold-lock", rx_->data_dir(), "rxpair-write.lock", "120000"});
  ASSERT_EQ(holder.read_line(10000), "locked");
  const std::string second = result(invite({"--name", "Second Rig"}));
  ASSERT_EQ(second.rfind("committed ", 0), 0u) << second;
  const std::string key_b = kvtest::LiveReceiver::result_field(second, "key");
  holder.kill_now();
  holder.wait(5000);
  EXPECT_EQ(rx_->count("Remote gaming PC paired"), 0) << rx_->output();
  // B's proof holds, but its record is not usable: the link ends right after rconf.
  EXPECT_EQ(result(rlogin(key_b)), "logged-in polls=0");
  EXPECT_EQ(rx_->count("Gaming PC logged in (Remote"), 0);
  EXPECT_EQ(result(rlogin(key_a)), "logged-in polls=3") << rx_->output();
}

// Every lane reports how far it got: five refused at the gate within a minute keep that address
// out (its connections are closed before the hello).
TEST_F(RemoteLanes, TheAttemptLimiterStopsAnAddressAfterFiveRefusals) {
  ASSERT_TRUE(start_remote());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result(invite({"--bad-gate-mac"})), "inv.err invite-rejected closed") << i;
  EXPECT_EQ(result(invite()), "eof");
}

TEST_F(RemoteLanes, FifteenSecondsOfSilenceAfterCommitOkEndTheLane) {
  ASSERT_TRUE(start_remote());
  const std::string r = result(invite({"--silent"}));
  EXPECT_EQ(r.rfind("silent closed after ", 0), 0u) << r;
}

}  // namespace
}  // namespace kvrx

namespace kvrx {
namespace {

std::string field_of(const std::string& line, const std::string& name) {
  const auto at = line.find(name + "=");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 1;
  return line.substr(from, line.find(' ', from) - from);
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Datagrams from another address of the namespace get no answer, junk changes only the raw
// counts, and a check without a confirmed run gives no media key.
TEST_F(RemoteLanes, PathCheckAnswersOnlyTheLinkPeerAndShrugsOffJunk) {
  const std::string key = paired_key();
  ASSERT_EQ(key.size(), 64u);
  ASSERT_EQ(run_program({"/usr/sbin/ip", "-n", ns_, "addr", "add", "100.101.102.104/10", "dev", "tailscale0"}), 0);

  const auto foreign = path(key, {"--from", "100.101.102.104", "--early-allow"});
  const std::string r1 = result(foreign);
  EXPECT_EQ(r1.rfind("path ok=0 saw=0 stop=3 answers=0 reports=0", 0), 0u) << r1 << rx_->output();
  EXPECT_TRUE(has_line(foreign, "recv {\"t\":\"media.err\",\"code\":\"no-run\"}"));
  for (const auto& l : foreign) {
    if (l.find("path.done") != std::string::npos) {
      EXPECT_NE(l.find("\"acc_in\":0,\"out\":0}"), std::string::npos) << l;
    }
  }

  const auto junk = path(key, {"--junk", "100000"});
  const std::string r2 = result(junk);
  EXPECT_EQ(r2.rfind("path ok=1 saw=4 stop=4 answers=8 ", 0), 0u) << r2 << rx_->output();
  EXPECT_EQ(field_of(r2, "media").size(), 32u) << r2;
  EXPECT_EQ(rx_->count(field_of(r2, "media")), 0) << "the media key is never written out";
}

// Bad link messages around a check: malformed nonces get "no-run"; any kind but the check's own
// during a check (a second path.start included) ends the session without path.done.
TEST_F(RemoteLanes, PathCheckRefusesBadNoncesAndEndsOnAStrayKind) {
  const std::string key = paired_key();
  ASSERT_EQ(key.size(), 64u);
  const auto nonces = path(key, {"--allow-nonce", std::string(31, 'a'), "--allow-nonce", std::string(32, 'A'),
                                 "--allow-nonce", std::string(32, 'a'), "--mid", "path.start"});
  int refused = 0;
  for (const auto& l : nonces) refused += l == "allow media.err";
  EXPECT_EQ(refused, 3) << "31 digits, upper case, and a right one without a path session";
  EXPECT_EQ(result(nonces), "mid closed") << rx_->output();
  for (const auto& l : nonces) EXPECT_EQ(l.find("path.done"), std::string::npos) << l;
  EXPECT_EQ(result(path(key, {"--mid", "telemetry.id"})), "mid closed");
  // The run ended with the session: the next check starts at once.
  EXPECT_EQ(result(path(key, {"--no-uptest"})).rfind("path ok=1 saw=4 stop=4 answers=8 ", 0), 0u) << rx_->output();
}

class RemoteMediaE2E : public RemoteLanes {};

// The path check earns the media key, ffmpeg's SRT feed with it shows pictures while the pairing's
// own passphrase is refused; path.start while the feed runs keeps the key, fresh drops it.
TEST_F(RemoteMediaE2E, PathCheckEarnsTheMediaKeyAndTheFeedFlows) {
  const std::string key = paired_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_TRUE(rx_->wait_for(k_key_wait, 10000)) << rx_->output();

  const std::string hold = rx_->home() + "/hold";
  std::vector<std::string> argv = netns_argv({"/usr/bin/python3", kvtest::LiveReceiver::peer_script("remote_sender.py"),
                                              "path", "--key", key, "--early-allow", "--hold", hold, "--host",
                                              k_address, "--port", "47821", "--labels", rx_->labels()});
  kvtest::Child peer(argv);
  std::vector<std::string> lines;
  std::string done;
  while (auto line = peer.read_line(60000)) {
    lines.push_back(*line);
    if (line->rfind("result path ", 0) == 0) {
      done = line->substr(7);
      break;
    }
  }
  ASSERT_EQ(done.rfind("path ok=1 saw=4 stop=4 answers=8 ", 0), 0u) << done << rx_->output();
  EXPECT_TRUE(has_line(lines, "recv {\"t\":\"media.err\",\"code\":\"no-run\"}")) << "media.allow before a run";
  EXPECT_TRUE(has_line(lines, "recv {\"t\":\"uptest.go.ok\",\"ramp_ms\":13000}"));
  EXPECT_GE(std::stoi(field_of(done, "reports")), 1) << done;
  const std::string media = field_of(done, "media");
  ASSERT_EQ(media.size(), 32u) << done;

  std::uint8_t pairing_key[32];
  ASSERT_TRUE(kvcore::hex_decode_into(key, pairing_key, 32));
  const std::string own = kvlink::srt_passphrase_text(pairing_key);
  auto feed = [&](const std::string& passphrase, double seconds) {
    kvtest::SenderOptions o;
    o.width = 640;
    o.height = 360;
    o.seconds = seconds;
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    for (const auto& a : kvtest::generated_feed_args(o)) args.push_back(a);
    args.insert(args.end(), {"-f", "mpegts", "srt://" + k_address + ":9010?mode=caller&pbkeylen=16&passphrase=" + passphrase});
    return netns_argv(args);
  };
  const kvbridge::RxBlock* block = rx_->feed_block();
  ASSERT_NE(block, nullptr);
  const std::int64_t before = kvbridge::rx_load(block->frame_counter);
  // The pairing's own passphrase is not this PC's media passphrase.
  EXPECT_NE(run_program(feed(own, 2)), 0);
  EXPECT_EQ(kvbridge::rx_load(block->frame_counter), before);

  kvtest::Child sender(feed(media, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (kvbridge::rx_load(block->frame_counter) < before + 30 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(kvbridge::rx_load(block->frame_counter), before + 30) << rx_->output();
  EXPECT_TRUE(rx_->wait_for("Feed from", 20000)) << rx_->output();

  // path.start while the feed runs keeps the key; fresh drops it, the listener lets the port go
  // for a new check, and no key is given without a confirmed run.
  kvtest::write_file(hold, "go");
  std::string held;
  while (auto line = peer.read_line(60000)) {
    lines.push_back(*line);
    if (line->rfind("result held", 0) == 0) {
      held = line->substr(7);
      break;
    }
  }
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  EXPECT_EQ(held, "held path.adopted path.ok path.done media.err") << said << rx_->output();
  sender.kill_now();
  peer.wait(10000);
  EXPECT_EQ(rx_->count(media), 0) << "the media key is never written out";
  // Said once before the first key and once more after fresh dropped it.
  EXPECT_TRUE(rx_->wait_for(k_key_wait, 10000, 2)) << rx_->output();
  EXPECT_EQ(rx_->count(k_key_wait), 2) << rx_->output();
}

}  // namespace
}  // namespace kvrx
