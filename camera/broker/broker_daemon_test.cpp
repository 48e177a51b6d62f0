// The KorvanelCameraBroker daemon as the service manager runs it (as root, with a notify socket),
// and the chain's other sides as other users in processes of their own (setpriv). Needs root to
// add the two accounts and switch to them; skipped otherwise.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/broker/broker.h"
#include "camera/broker/testdata/offer_wait.h"
#include "receiver/bridge/camera_ring.h"
#include "platform/service.h"
#include "testing/machine_lock.h"
#include "testing/accounts.h"
#include "testing/child.h"
#include "testing/notify_listener.h"
#include "testing/temp_dir.h"

namespace kvvc {
namespace {

using kvtest::Child;
using kvtest::NotifyListener;

class CameraBrokerDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add accounts and run the chain's sides as them";
    // The service-mode names are the machine's: one of these tests at a time.
    lock_.emplace(kvtest::k_camera_lock);
    ASSERT_TRUE(lock_->held());
    user_ = kvtest::ensure_user("kvcamuser", false);
    cam_ = kvtest::ensure_user("korvanel-cam", true);
    ASSERT_TRUE(kvos::ordinary_account(user_)) << user_;
    ASSERT_NE(cam_, 0u);
    // The programs, where the other users can run them.
    dir_ = own_.path();
    ASSERT_EQ(kvtest::open_to_other_accounts(dir_), "");
    broker_ = dir_ + "/KorvanelCameraBroker";
    probe_ = dir_ + "/kv_camera_probe";
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + "/camera/broker/KorvanelCameraBroker", broker_}), 0);
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::build_dir() + "/camera/broker/kv_camera_probe", probe_}), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) kvtest::run_program({"/bin/rm", "-rf", dir_});
    lock_.reset();
  }
  std::vector<std::string> as(std::uint32_t uid, std::vector<std::string> argv) {
    return kvtest::as_user(uid, std::move(argv));
  }
  std::unique_ptr<Child> start_broker(NotifyListener& n) {
    auto c = std::make_unique<Child>(std::vector<std::string>{broker_, std::to_string(user_)},
                                     std::vector<std::string>{n.env()});
    EXPECT_EQ(n.next_status(), "START_PENDING");
    EXPECT_EQ(n.next_status(), "RUNNING");
    return c;
  }
  // A connection that got its 24-byte offer, connecting again while the broker shuts it out (it
  // still serves a turn that began before); invalid when none came by `until`. `asked_at`: when
  // the connection that got it was made.
  static kvos::MessageSocket take_turn(std::chrono::steady_clock::time_point until,
                                       std::chrono::steady_clock::time_point* asked_at) {
    while (std::chrono::steady_clock::now() < until) {
      kvos::MessageSocket::Connect how;
      *asked_at = std::chrono::steady_clock::now();
      kvos::MessageSocket s = kvos::MessageSocket::connect(broker_pipe_name(false), &how);
      char buf[32];
      std::size_t got = 0;
      if (s && s.receive(buf, sizeof buf, 20000, &got) == kvos::MessageSocket::Receive::message) {
        EXPECT_EQ(got, 24u);
        return s;
      }
      kvos::sleep_ms(10);
    }
    return {};
  }
  // The next line that starts with `prefix`.
  static std::string line_starting(Child& c, const std::string& prefix, int timeout_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      auto l = c.read_line(timeout_ms);
      if (!l) return "";
      if (l->rfind(prefix, 0) == 0) return *l;
    }
    return "";
  }

  std::uint32_t user_ = 0, cam_ = 0;
  std::string dir_, broker_, probe_;
  kvtest::TempDir own_;
  std::optional<kvtest::MachineLock> lock_;
};

std::string shm_file(const BrokerOffer& o, const char* suffix) {
  return kvos::object_name(camera_object_name(false, o.session_guid, suffix));
}

TEST_F(CameraBrokerDaemon, ArgumentsAndServiceManager) {
  const std::vector<std::vector<std::string>> bad = {
      {broker_}, {broker_, "1000", "1001"}, {broker_, "0"}, {broker_, "abc"}, {broker_, "65534"},
      {broker_, std::to_string(user_) + ")(A;;GA;;;WD"}};
  for (const auto& argv : bad) EXPECT_EQ(kvtest::run_program(argv), 2) << argv.size();
  // Started by hand: no notify socket.
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(kvtest::run_program({broker_, std::to_string(user_)}), 1);
  // Not root: nothing is created, the service stops with 5.
  NotifyListener n;
  Child c(as(user_, {broker_, std::to_string(user_)}), {n.env()});
  EXPECT_EQ(n.next_status(), "START_PENDING");
  EXPECT_EQ(n.next_status(), "STOPPED 5");
  EXPECT_EQ(c.wait(20000), 5);
}

TEST_F(CameraBrokerDaemon, CreatesTheRingServesOffersAndStopsClean) {
  // What the receiver asks: installed and running.
  const std::string unit = "/etc/systemd/system/KorvanelCameraBroker@.service";
  const bool had_unit = access(unit.c_str(), F_OK) == 0;
  if (!had_unit) {
    mkdir("/etc/systemd", 0755);
    mkdir("/etc/systemd/system", 0755);
    EXPECT_EQ(broker_service_state(), 1);
    ASSERT_EQ(kvtest::run_program({"/bin/cp", kvtest::source_dir() + "camera/broker/KorvanelCameraBroker@.service", unit}), 0);
  }
  EXPECT_EQ(broker_service_state(), 2);
  NotifyListener n;
  auto broker = start_broker(n);
  EXPECT_EQ(broker_service_state(), 3);
  if (!had_unit) unlink(unit.c_str());
  BrokerOffer offer;
  std::uint32_t stage = 0, error = 0;
  ASSERT_TRUE(offer_read_waiting(false, &offer, &stage, &error)) << stage << " " << error;

  // The ring: exact size, header, zeros; owned by root, the user may read and write, the camera
  // service account read, nobody else anything.
  const std::string frames = shm_file(offer, "-Frames");
  struct stat st {};
  ASSERT_EQ(stat(frames.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kRingBytes));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07, 0u);
  acl_t acl = acl_get_file(frames.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(acl, nullptr);
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  const std::string acl_text = text;
  acl_free(text);
  acl_free(acl);
  EXPECT_NE(acl_text.find("user:" + std::to_string(user_) + ":rw-"), std::string::npos) << acl_text;
  EXPECT_NE(acl_text.find("user:" + std::to_string(cam_) + ":r--"), std::string::npos) << acl_text;
  EXPECT_NE(acl_text.find("group::---"), std::string::npos) << acl_text;
  EXPECT_NE(acl_text.find("other::---"), std::string::npos) << acl_text;
  kvos::SharedMapping view;
  ASSERT_TRUE(frame_ring_open(&view, false, offer, false));
  const auto* bytes = static_cast<const std::uint8_t*>(view.data());
  EXPECT_EQ(std::memcmp(bytes, &offer, 24), 0);
  EXPECT_EQ(ring_header(view.data())->ring_bytes, kRingBytes);
  std::size_t nonzero = 0;
  for (std::size_t i = 28; i < kRingBytes; ++i) nonzero += bytes[i] != 0;
  EXPECT_EQ(nonzero, 0u);

  // One client at a time: while one holds its turn, the next is shut out at once. A test held off
  // the processor past the turn's 150 ms comes after the turn instead and is served; then the
  // broker must have let the earlier one go first, and the test holds a new turn and tries again.
  kvos::MessageSocket::Connect how;
  char buf[32];
  std::size_t got = 0;
  bool shut_out = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shut_out && std::chrono::steady_clock::now() < until) {
    // The broker's 150 ms start after it took the connection, so never before this moment.
    std::chrono::steady_clock::time_point asked_at;
    kvos::MessageSocket first = take_turn(until, &asked_at);
    ASSERT_TRUE(first) << "no turn within 30 s";
    kvos::MessageSocket second = kvos::MessageSocket::connect(broker_pipe_name(false), &how);
    // Whole milliseconds of the broker's tick: the turn lasts at least 149 ms from here.
    const bool during_turn = std::chrono::steady_clock::now() - asked_at < std::chrono::milliseconds(149);
    if (!second) {
      ASSERT_EQ(how, kvos::MessageSocket::Connect::busy);
      shut_out = true;
    } else {
      const auto r = second.receive(buf, sizeof buf, 20000, &got);
      ASSERT_NE(r, kvos::MessageSocket::Receive::nothing);
      shut_out = r == kvos::MessageSocket::Receive::closed;
      // However late the broker looks, a client that came during a turn never gets the next one.
      if (during_turn) {
        ASSERT_TRUE(shut_out) << "a client that came during another's turn was served after it";
      }
      if (!shut_out) {
        ASSERT_EQ(r, kvos::MessageSocket::Receive::message);
        EXPECT_EQ(got, 24u);
        ASSERT_EQ(first.receive(buf, sizeof buf, 0, &got), kvos::MessageSocket::Receive::closed)
            << "two clients held a turn at once";
        continue;
      }
    }
    // A silent client is cut off 150 ms after its offer.
    EXPECT_EQ(first.receive(buf, sizeof buf, 20000, &got), kvos::MessageSocket::Receive::closed);
    EXPECT_GE(std::chrono::steady_clock::now() - asked_at, std::chrono::milliseconds(149));
  }
  ASSERT_TRUE(shut_out) << "no client came during another's turn within 30 s";
  // The turn is over, so the next client is served at once.
  auto asked_at = std::chrono::steady_clock::now();
  kvos::MessageSocket writes = kvos::MessageSocket::connect(broker_pipe_name(false), &how);
  ASSERT_TRUE(writes);
  ASSERT_EQ(writes.receive(buf, sizeof buf, 20000, &got), kvos::MessageSocket::Receive::message);
  // A client that writes is let go without its 150 ms. A test held off the processor may write
  // only after its turn is over, or see the broker's answer late: it takes a new turn and writes
  // again.
  bool let_go_early = false;
  const auto write_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const bool sent = writes.send("x", 1);
    EXPECT_EQ(writes.receive(buf, sizeof buf, 20000, &got), kvos::MessageSocket::Receive::closed);
    let_go_early = sent && std::chrono::steady_clock::now() - asked_at < std::chrono::milliseconds(149);
    if (let_go_early || std::chrono::steady_clock::now() >= write_until) break;
    writes = take_turn(write_until, &asked_at);
    ASSERT_TRUE(writes) << "no turn within 30 s";
  }
  EXPECT_TRUE(let_go_early) << "a client that wrote kept its turn for 150 ms";

  // Clients that come and go before their offer leave the broker listening.
  for (int i = 0; i < 3; ++i) kvos::MessageSocket::connect(broker_pipe_name(false), &how);

  // Other signals are logged and ignored; SIGTERM stops it and every name goes.
  ASSERT_EQ(kill(broker->pid(), SIGHUP), 0);
  ASSERT_TRUE(offer_read_waiting(false, &offer, &stage, &error)) << stage << " " << error;
  view.reset();
  ASSERT_EQ(kill(broker->pid(), SIGTERM), 0);
  EXPECT_EQ(n.next_status(), "STOP_PENDING");
  EXPECT_EQ(n.next_status(), "STOPPED 0");
  EXPECT_EQ(broker->wait(20000), 0);
  for (const char* suffix : {"-Frames", "-Writer"}) EXPECT_NE(stat(shm_file(offer, suffix).c_str(), &st), 0) << suffix;
  EXPECT_NE(stat(kvos::object_name(broker_running_name(false)).c_str(), &st), 0);
  EXPECT_FALSE(broker_offer_read(false, &offer, &stage, &error));
  EXPECT_EQ(stage, 1u);
}

TEST_F(CameraBrokerDaemon, WritersAndReadersAcrossUsers) {
  NotifyListener n;
  auto broker = start_broker(n);
  BrokerOffer offer;
  ASSERT_TRUE(offer_read_waiting(false, &offer));

  // The camera service account reads but can neither write nor lease.
  Child access(as(cam_, {probe_, "access"}));
  EXPECT_EQ(line_starting(access, "offer "), "offer " + guid_text(offer.session_guid));
  EXPECT_EQ(line_starting(access, "read "), "read ok");
  EXPECT_EQ(line_starting(access, "write "), "write 5");
  EXPECT_EQ(line_starting(access, "lease "), "lease 5");

  Child reader(as(cam_, {probe_, "reader"}));
  Child writer(as(user_, {probe_, "writer", "4"}));
  EXPECT_EQ(line_starting(writer, "lease "), "lease " + guid_text(offer.session_guid));
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(line_starting(writer, "wrote "), "wrote " + std::to_string(2 * k));
  // Slots 0, 2, 1, 0: final sequences 8, 4, 6.
  kvos::SharedMapping view;
  ASSERT_TRUE(frame_ring_open(&view, false, offer, false));
  EXPECT_EQ(ring_slot(view.data(), 0)->sequence, 8);
  EXPECT_EQ(ring_slot(view.data(), 2)->sequence, 4);
  EXPECT_EQ(ring_slot(view.data(), 1)->sequence, 6);
  EXPECT_EQ(line_starting(reader, "guid "), "guid " + guid_text(offer.session_guid));
  EXPECT_EQ(line_starting(reader, "frame 8"), "frame 8 4");

  // A second writer is refused (stage 6, 258) every 250 ms; the first killed hands the lease on.
  Child second(as(user_, {probe_, "writer", "1"}));
  const std::string f1 = line_starting(second, "fail ");
  const std::string f2 = line_starting(second, "fail ");
  ASSERT_EQ(f1.rfind("fail 6 258 ", 0), 0u) << f1;
  ASSERT_EQ(f2.rfind("fail 6 258 ", 0), 0u) << f2;
  EXPECT_GE(std::stoll(f2.substr(11)) - std::stoll(f1.substr(11)), 249);
  writer.kill_now();
  EXPECT_EQ(line_starting(second, "lease "), "lease " + guid_text(offer.session_guid));
  EXPECT_EQ(line_starting(reader, "frame 2"), "frame 2 1");

  // A broker restart: writer and reader move to the new GUID.
  ASSERT_EQ(kill(broker->pid(), SIGTERM), 0);
  EXPECT_EQ(broker->wait(20000), 0);
  NotifyListener n2;
  broker = start_broker(n2);
  BrokerOffer offer2;
  ASSERT_TRUE(offer_read_waiting(false, &offer2));
  EXPECT_NE(guid_text(offer2.session_guid), guid_text(offer.session_guid));
  EXPECT_EQ(line_starting(second, "lease "), "lease " + guid_text(offer2.session_guid));
  EXPECT_EQ(line_starting(reader, "guid "), "guid " + guid_text(offer2.session_guid));

  // The broker killed: its names stay, but its creator mark is gone. The writer goes on for half a
  // second, then releases and retries every 33.3 ms; the next broker sweeps the dead names.
  ASSERT_EQ(kill(broker->pid(), SIGKILL), 0);
  broker->wait(20000);
  struct stat st {};
  EXPECT_EQ(stat(shm_file(offer2, "-Frames").c_str(), &st), 0);
  const std::string f = line_starting(second, "fail 1 ");
  const std::string released = line_starting(second, "released ");
  ASSERT_FALSE(f.empty());
  ASSERT_FALSE(released.empty());
  // The first failed check comes 250 ms after the last good one; the lease goes 0.5 s after that one.
  EXPECT_GE(std::stoll(released.substr(9)) - std::stoll(f.substr(f.rfind(' ') + 1)), 200);
  const std::string r1 = line_starting(second, "fail 1 ");
  const std::string r2 = line_starting(second, "fail 1 ");
  ASSERT_FALSE(r2.empty());
  EXPECT_GE(std::stoll(r2.substr(r2.rfind(' ') + 1)) - std::stoll(r1.substr(r1.rfind(' ') + 1)), 33);
  NotifyListener n3;
  broker = start_broker(n3);
  EXPECT_NE(stat(shm_file(offer2, "-Frames").c_str(), &st), 0);
  EXPECT_NE(stat(shm_file(offer2, "-Writer").c_str(), &st), 0);
  ASSERT_EQ(kill(broker->pid(), SIGTERM), 0);
  EXPECT_EQ(broker->wait(20000), 0);
}

TEST_F(CameraBrokerDaemon, SquattersOfTheUserAreRefused) {
  // A socket of the service name held by the user: clients refuse it, the broker cannot start.
  {
    Child squat(as(user_, {probe_, "squat"}));
    ASSERT_EQ(line_starting(squat, ""), "listening");
    BrokerOffer offer;
    std::uint32_t stage = 0, error = 0;
    EXPECT_FALSE(broker_offer_read(false, &offer, &stage, &error));
    EXPECT_EQ(stage, 2u);
    EXPECT_EQ(error, camera_error::invalid_owner);
    NotifyListener n;
    Child broker({broker_, std::to_string(user_)}, {n.env()});
    EXPECT_EQ(n.next_status(), "START_PENDING");
    EXPECT_EQ(n.next_status(), "STOPPED " + std::to_string(kvos::err::already_exists));
  }
  // A ring of a made-up session made by the user is refused by the owner check.
  BrokerOffer fake;
  fake.magic = kRingMagic;
  fake.version = 1;
  for (int i = 0; i < 16; ++i) fake.session_guid[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string path = shm_file(fake, "-Frames");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kRingBytes)), 0);
  ASSERT_EQ(pwrite(fd, &fake, sizeof fake, 0), static_cast<ssize_t>(sizeof fake));
  ASSERT_EQ(fchown(fd, user_, user_), 0);
  close(fd);
  kvos::SharedMapping view;
  kvos::ErrorCode e = 0;
  EXPECT_FALSE(frame_ring_open(&view, false, fake, false, &e));
  EXPECT_EQ(e, kvos::err::invalid_owner);
  unlink(path.c_str());
}

}  // namespace
}  // namespace kvvc
