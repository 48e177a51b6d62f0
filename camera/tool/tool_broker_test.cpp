// kv-vcam against the installed broker: the daemon run as root for a user U, the tool run as U.
// Needs root to add the accounts and switch to them; skipped otherwise.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/broker/testdata/offer_wait.h"
#include "receiver/bridge/camera_ring.h"
#include "testing/machine_lock.h"
#include "testing/accounts.h"
#include "testing/child.h"
#include "testing/notify_listener.h"
#include "testing/temp_dir.h"

namespace kvvc {
namespace {

struct Result {
  int code = -1;
  std::vector<std::string> out;
  std::string err;
};

class CameraToolWithBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add accounts and run the tool as another user";
    // The installed chain's names are the machine's: one such test at a time.
    lock_.emplace(kvtest::k_camera_lock);
    ASSERT_TRUE(lock_->held());
    user_ = kvtest::ensure_user("kvcamuser", false);
    other_ = kvtest::ensure_user("korvanel-cam", true);
    ASSERT_NE(other_, 0u);
    ASSERT_NE(user_, 0u);
    dir_ = own_.path();
    ASSERT_EQ(kvtest::open_to_other_accounts(dir_), "");
    for (const char* p : {"/camera/broker/KorvanelCameraBroker", "/camera/broker/kv_camera_probe", "/camera/tool/kv-vcam",
                          "/camera/mf/libKorvanelCam.so", "/testing/tools/kv-camclient"})
      ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + p, dir_ + "/"}), 0) << p;
    work_ = dir_ + "/work";
    ::mkdir(work_.c_str(), 0700);
    ASSERT_EQ(::chown(work_.c_str(), user_, user_), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) kvtest::run_program({"/bin/rm", "-rf", dir_});
    lock_.reset();
  }
  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    return kvtest::as_user(user_, std::move(argv));
  }
  static std::vector<std::string> as_user_of(std::uint32_t uid, std::vector<std::string> argv) {
    return kvtest::as_user(uid, std::move(argv));
  }
  // The tool run as U to its end.
  Result vcam(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
    kvtest::TempDir d;
    const std::string err = d.file("err");
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$KV_TOOL_ERR\""};
    std::vector<std::string> tool = {dir_ + "/kv-vcam"};
    tool.insert(tool.end(), args.begin(), args.end());
    for (const auto& a : as_user(tool)) argv.push_back(a);
    std::vector<std::string> all_env = {"KV_TOOL_ERR=" + err};
    all_env.insert(all_env.end(), env.begin(), env.end());
    kvtest::Child c(argv, all_env);
    Result r;
    while (auto l = c.read_line(60000)) r.out.push_back(*l);
    r.code = c.wait(60000);
    r.err = kvtest::read_file(err);
    return r;
  }
  std::unique_ptr<kvtest::Child> start_broker(kvtest::NotifyListener& n) {
    auto c = std::make_unique<kvtest::Child>(std::vector<std::string>{dir_ + "/KorvanelCameraBroker", std::to_string(user_)},
                                             std::vector<std::string>{n.env()});
    EXPECT_EQ(n.next_status(), "START_PENDING");
    EXPECT_EQ(n.next_status(), "RUNNING");
    return c;
  }

  std::uint32_t user_ = 0, other_ = 0;
  std::string dir_, work_;
  kvtest::TempDir own_;
  std::optional<kvtest::MachineLock> lock_;
};

std::string line_starting(kvtest::Child& c, const std::string& prefix) {
  while (auto l = c.read_line(20000))
    if (l->rfind(prefix, 0) == 0) return *l;
  return "";
}

TEST_F(CameraToolWithBroker, WriterProbePatternAndNoBroker) {
  kvtest::NotifyListener n;
  auto broker = start_broker(n);
  BrokerOffer offer;
  ASSERT_TRUE(offer_read_waiting(false, &offer));
  kvos::SharedMapping view;
  ASSERT_TRUE(frame_ring_open(&view, false, offer, false));
  const RingHeader* header = ring_header(view.data());

  // The probe takes the lease and gives it back: the ring is left retired.
  const std::int64_t epoch = ring_load(header->epoch);
  const Result probe = vcam({"--probe-writer"});
  EXPECT_EQ(probe.code, 0) << probe.err;
  ASSERT_EQ(probe.out, std::vector<std::string>{"Writer lease acquired."});
  EXPECT_EQ(probe.err, "");
  EXPECT_GT(ring_load(header->epoch), epoch);
  EXPECT_EQ(ring_load(header->heartbeat_ns), 0);
  EXPECT_EQ(ring_load(header->rate_class), 0);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(ring_load(ring_slot(view.data(), s)->sequence), 0) << s;

  // Another writer holds the lease: refused.
  {
    kvtest::Child holder(as_user({dir_ + "/kv_camera_probe", "writer", "1"}));
    ASSERT_EQ(line_starting(holder, "lease "), "lease " + guid_text(offer.session_guid));
    const Result refused = vcam({"--probe-writer"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_EQ(refused.err, "Camera command failed: 0x80070005\n");
  }

  // The moving pattern, seen by a camera application of U: 90 pictures, the bar 48 pixels of the
  // 640-wide picture (96 in 1280x720) at 8 i, moving 8 a picture (16 here).
  const std::string dump = work_ + "/pattern.nv12";
  kvtest::Child client(as_user({dir_ + "/kv-camclient", "--library", dir_ + "/libKorvanelCam.so", "--mode", "0",
                                "--count", "300", "--dump", dump}));
  // Reading (slates) before the pattern starts.
  ASSERT_EQ(line_starting(client, "sample ").rfind("sample 1280x720 ", 0), 0u);
  const Result pattern = vcam({"--pattern", "3"});
  EXPECT_EQ(pattern.code, 0) << pattern.err;
  // 90 submitted. How many reach the ring depends on how late a busy machine wakes the publisher
  // (it writes only the newest of the pictures due by then), so only the bounds are certain.
  ASSERT_EQ(pattern.out.size(), 1u);
  const std::string published_prefix = "Camera frames published: ";
  ASSERT_EQ(pattern.out[0].rfind(published_prefix, 0), 0u) << pattern.out[0];
  const int published = std::stoi(pattern.out[0].substr(published_prefix.size()));
  EXPECT_GE(published, 1);
  EXPECT_LE(published, 90);
  std::printf("%s\n", pattern.out[0].c_str());
  EXPECT_EQ(pattern.err, "");
  client.kill_now();
  const std::string frames = kvtest::read_file(dump);
  const std::size_t picture = 1280u * 720u * 3u / 2u;
  std::vector<int> edges;
  for (std::size_t at = 0; at + picture <= frames.size(); at += picture) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(frames.data() + at + 360u * 1280u);
    const std::uint8_t* bar = std::find(row, row + 1280, std::uint8_t{220});
    if (bar == row + 1280) continue;  // a slate
    const int left = static_cast<int>(bar - row);
    int width = 0;
    while (left + width < 1280 && row[left + width] == 220) ++width;
    EXPECT_EQ(width, 96) << left;
    EXPECT_EQ(left % 16, 0) << left;
    EXPECT_EQ(row[left == 0 ? 1279 : 0], 112) << left;
    if (edges.empty() || edges.back() != left) edges.push_back(left);
  }
  // Picture after picture the bar moves on to the right, 8 pixels of the picture a step; a camera
  // application that samples on its own clock may see a picture twice or miss some, but never one
  // that was not published, never an earlier one after a later, and no more than the 90 steps of
  // the pattern in all.
  ASSERT_GE(edges.size(), 2u);
  EXPECT_LE(edges.size(), static_cast<std::size_t>(published));
  int steps = 0;
  for (std::size_t i = 1; i < edges.size(); ++i) {
    const int step = ((edges[i] - edges[i - 1]) / 16 + 74) % 74;
    EXPECT_GE(step, 1) << i;
    steps += step;
  }
  EXPECT_LE(steps, 89);

  // Without a broker nothing is published.
  view.reset();
  ASSERT_EQ(kill(broker->pid(), SIGTERM), 0);
  EXPECT_EQ(broker->wait(20000), 0);
  const Result none = vcam({"--pattern", "1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.out.empty());
  EXPECT_EQ(none.err, "Camera command failed: 0x80070015\n");
}

// Another user listening under U's test broker socket: the check makes no broker of its own there
// and trusts no offer from it.
TEST_F(CameraToolWithBroker, VerifyRefusesASquattedTestBrokerSocket) {
  const std::string session = "vcamsquat" + std::to_string(getpid());
  kvtest::Child squatter(as_user_of(other_, {dir_ + "/kv_camera_probe", "squat", std::to_string(user_)}),
                         {"KORVANEL_SESSION=" + session});
  ASSERT_EQ(line_starting(squatter, ""), "listening");
  const Result r = vcam({"--verify"}, {"KORVANEL_SESSION=" + session});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, std::vector<std::string>{"PASS: restricted mapping, mutex and discovery ACL construction"});
  EXPECT_EQ(r.err.rfind("Broker setup Win32 error ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nCamera command failed: 0x80004005\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kvvc
