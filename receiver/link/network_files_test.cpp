// The network choice's files in the data folder, and the start-up choice that reads them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/link/link_test_support.h"
#include "receiver/link/network.h"
#include "receiver/link/rx_process.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace {

using kvnet::AdapterInfo;

// Each test runs against its own temporary data folder, and everything logged is collected in
// log_. The code under test reads and writes real files there, so tests check bytes on disk as
// well as return values.
class NetworkFiles : public ::testing::Test {
 protected:
  NetworkFiles() : env_("XDG_DATA_HOME", dir_.path()) {
    // The sink captures this, so it must not outlive the fixture. Text is appended whatever the
    // bool says, and under the mutex, so a line logged from another thread cannot tear the string.
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> l(log_mutex_);
      log_ += text;
    });
    // These globals outlive a test. A no_save left at true would make the next test's writes fail,
    // and a stale addr_changed would hide whether the choice set it.
    kvrx::no_save = false;
    kvnet::addr_changed = false;
  }
  ~NetworkFiles() override {
    // The destructor body runs before the members are destroyed, so the sink is gone while log_
    // and log_mutex_ still exist.
    kvlog::set_sink(nullptr);
    kvrx::no_save = false;
  }
  std::string file(const std::string& name) const { return kvcore::data_dir() + "/" + name; }
  // The data folder may not exist yet when a test writes its first file, so it is made first. The
  // bytes go in as given, line ends and NULs included.
  void put(const std::string& name, const std::string& bytes) {
    kvos::make_dirs(kvcore::data_dir());
    kvtest::write_file(file(name), bytes);
  }
  std::string log() {
    std::lock_guard<std::mutex> l(log_mutex_);
    return log_;
  }

  // dir_ must stay declared before env_: members are built in this order, and env_ is given
  // dir_.path(). On the way out env_ is destroyed first, while the folder is still there.
  kvtest::TempDir dir_;
  kvtest::ScopedEnv env_;
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(NetworkFiles, NetworkChoiceWords) {
  EXPECT_EQ(kvnet::read_network_choice(), kvnet::choice_auto);  // missing file
  // The numbers are 0 for auto, 1 for Tailscale, 2 for lan. Trailing blanks and line ends are
  // ignored, but case, a leading space or a second line make the word unknown, which gives 1. An
  // empty file also gives 1, unlike a missing one, which gives auto.
  struct Case {
    const char* bytes;
    int choice;
  } cases[] = {
      {"auto\r\n", 0}, {"auto", 0},      {"auto  \n", 0}, {"lan\r\n", 2}, {"tailscale\r\n", 1},
      {"LAN\r\n", 1},  {"Auto\r\n", 1},  {"", 1},         {" lan", 1},    {"lan\r\nx", 1},
  };
  for (const Case& c : cases) {
    put("network.txt", c.bytes);
    EXPECT_EQ(kvnet::read_network_choice(), c.choice) << '"' << c.bytes << '"';
  }
  // The padding would be trimmed, so only the length separates these two files: 4 + 27 = 31 bytes
  // still reads as auto, 4 + 28 = 32 falls to Tailscale although the word is the same.
  put("network.txt", "auto" + std::string(27, ' '));  // 31 bytes
  EXPECT_EQ(kvnet::read_network_choice(), kvnet::choice_auto);
  put("network.txt", "auto" + std::string(28, ' '));  // 32 bytes: too long
  EXPECT_EQ(kvnet::read_network_choice(), kvnet::choice_tailscale);
  // Unreadable (here: a folder in its place) means Tailscale only.
  ASSERT_TRUE(kvos::remove_file(file("network.txt")));
  // The folder makes the path exist without being readable as a file, so this case cannot be
  // mistaken for the missing file that means auto.
  ASSERT_TRUE(kvos::make_dir(file("network.txt")));
  EXPECT_EQ(kvnet::read_network_choice(), kvnet::choice_tailscale);
}

TEST_F(NetworkFiles, WritingTheChoice) {
  ASSERT_TRUE(kvnet::write_network_choice("lan"));
  EXPECT_EQ(kvtest::read_file(file("network.txt")), "lan\r\n");
  // The text passes through a temporary neighbour, which must be gone once the write has
  // succeeded.
  EXPECT_FALSE(kvtest::exists(file("network.txt.tmp")));
  EXPECT_EQ(kvnet::read_network_choice(), kvnet::choice_lan);
  // With no_save the call reports failure and the earlier choice stays in the file untouched.
  kvrx::no_save = true;
  EXPECT_FALSE(kvnet::write_network_choice("auto"));
  EXPECT_EQ(kvtest::read_file(file("network.txt")), "lan\r\n");
}

TEST_F(NetworkFiles, SavedAddressIsKeptOnlyWhenEligible) {
  EXPECT_EQ(kvnet::read_bind_address(), "");
  struct Case {
    // This is a std::string because one row holds a NUL: 8 address bytes, the NUL and 4 of junk
    // make the 13 given, and the address ends at the NUL. In the last row 60 spaces leave room for
    // only "10." within 63 bytes, which is no address.
    std::string bytes;
    const char* address;
  } cases[] = {
      {"192.168.1.20\r\n", "192.168.1.20"}, {"100.64.1.2\r\n", "100.64.1.2"}, {"10.0.0.1 \n", "10.0.0.1"},
      {"8.8.8.8\r\n", ""},                  {"0.0.0.0\r\n", ""},              {"01.2.3.4\r\n", ""},
      {"127.0.0.1\r\n", ""},                {std::string("10.0.0.1\0junk", 13), "10.0.0.1"},
      {std::string(60, ' ') + "10.0.0.1", ""},  // only 63 bytes are read
  };
  for (const Case& c : cases) {
    put("bind.txt", c.bytes);
    EXPECT_EQ(kvnet::read_bind_address(), c.address) << c.bytes;
  }
}

TEST_F(NetworkFiles, SavingTheAddress) {
  // Only the address changes between the calls below, so it alone decides what is saved.
  kvnet::BindChoice c;
  c.address = "8.8.8.8";
  kvnet::save_bind_address(c);  // public: never saved
  EXPECT_FALSE(kvtest::exists(file("bind.txt")));
  c.address = "192.168.1.20";
  kvnet::save_bind_address(c);
  EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.1.20\r\n");
  EXPECT_NE(log().find("Address saved for next time: 192.168.1.20\n"), std::string::npos);
  // Emptied so that the next check sees only what the repeated save logs.
  log_.clear();
  kvnet::save_bind_address(c);  // the same again: nothing written, nothing logged
  EXPECT_EQ(log(), "");
  kvrx::no_save = true;
  // A different address is needed here: the saved one would be skipped as unchanged and would
  // prove nothing about no_save.
  c.address = "10.0.0.1";
  kvnet::save_bind_address(c);
  EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.1.20\r\n");
}

// An address writes the file and an empty one removes it. Under no_save the removal is held back
// too, so the same empty call is made twice, first without effect and then with it.
TEST_F(NetworkFiles, ListenAddressFileMirrorsTheAddress) {
  kvnet::listen_address_file("192.168.1.20");
  EXPECT_EQ(kvtest::read_file(file("listen-address.txt")), "192.168.1.20\r\n");
  EXPECT_FALSE(kvtest::exists(file("listen-address.txt.tmp")));
  kvrx::no_save = true;
  kvnet::listen_address_file("");
  EXPECT_TRUE(kvtest::exists(file("listen-address.txt")));
  kvrx::no_save = false;
  kvnet::listen_address_file("");
  EXPECT_FALSE(kvtest::exists(file("listen-address.txt")));
}

// The start-up choice with a clock that moves only when it sleeps, and adapters given by the test.
class ChooseAtStartup : public NetworkFiles {
 protected:
  // Waiting costs no real time: a sleep only advances clock_, so a 90 s wait ends at once. The
  // lambdas and the clock pointer refer to the fixture, so the result must be used while the test
  // is running.
  kvnet::ChooseEnv env() {
    kvnet::ChooseEnv e;
    e.clock = &clock_;
    e.sleep = [this](std::uint32_t ms) { clock_.advance_ms(ms); };
    // The pass is counted before the list is picked, so the first pass is number 1 and appears_at_
    // = 3 shows later_ from the third call on. Returning false stands for adapters that gave no
    // answer, which differs from answering with an empty list.
    e.refresh = [this](std::vector<AdapterInfo>& out, std::uint32_t) {
      ++passes_;
      if (!answers_) return false;
      out = passes_ >= appears_at_ ? later_ : adapters_;
      return true;
    };
    return e;
  }
  static AdapterInfo home(const std::string& address) { return kvlinktest::home_adapter(address); }
  static AdapterInfo tailscale() { return kvlinktest::tailscale_adapter("100.64.0.7"); }

  kvtest::ManualClock clock_;
  std::vector<AdapterInfo> adapters_, later_;
  int passes_ = 0;
  // Far above the passes a test makes, so later_ stays unseen unless a test lowers it.
  int appears_at_ = 1 << 30;
  bool answers_ = true;
};

TEST_F(ChooseAtStartup, ForegroundWithoutSavedAddressDecidesOnTheFirstPass) {
  adapters_ = {home("192.168.1.20")};
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(passes_, 1);
  EXPECT_EQ(c.address, "192.168.1.20");
  EXPECT_NE(log().find("Address: 192.168.1.20 (home network)\n"), std::string::npos);
  EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.1.20\r\n");
  // There was no saved address to move away from, so a first choice does not count as a change.
  EXPECT_FALSE(kvnet::addr_changed);
}

TEST_F(ChooseAtStartup, NothingEligibleListensOnThisPcOnly) {
  // adapters_ is empty here, so the refresh succeeds with no adapter at all. The loopback fallback
  // is not written to bind.txt, so it cannot become the saved address of the next start.
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_NE(log().find("Address: 127.0.0.1 (this PC only: no Tailscale or verified Private home network): to let the gaming PC "
                        "in, mark your home network in the panel, or use Tailscale\n"),
            std::string::npos);
  EXPECT_FALSE(kvtest::exists(file("bind.txt")));
}

TEST_F(ChooseAtStartup, BackgroundStartWaitsNinetySecondsForTheSavedAddress) {
  put("network.txt", "lan\r\n");
  put("bind.txt", "192.168.1.20\r\n");
  adapters_ = {home("192.168.1.30")};
  const kvnet::BindChoice c = kvnet::choose_listen_address(true, env());
  EXPECT_EQ(c.address, "192.168.1.30");
  EXPECT_EQ(passes_, 91);  // one pass a second from 0 s to 90 s
  EXPECT_NE(log().find("Address: 192.168.1.30 (home network; the saved one is gone)\n"), std::string::npos);
  EXPECT_TRUE(kvnet::addr_changed);
  EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.1.30\r\n");
}

TEST_F(ChooseAtStartup, SavedAddressComingUpIsTakenWithoutRewritingIt) {
  put("bind.txt", "192.168.1.20\r\n");
  put("network.txt", "lan\r\n");
  adapters_ = {};
  later_ = {home("192.168.1.20")};
  // Passes 1 and 2 see no adapter and the third, 2 s in, sees the saved address, well within the
  // foreground wait.
  appears_at_ = 3;
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(c.address, "192.168.1.20");
  EXPECT_EQ(passes_, 3);
  EXPECT_NE(log().find("Address: 192.168.1.20 (saved) on lan\n"), std::string::npos);
  // bind.txt already holds this address, so no save may be logged.
  EXPECT_EQ(log().find("Address saved"), std::string::npos);
}

TEST_F(ChooseAtStartup, AutoTakesTailscaleAtOnceOverAMissingSavedHomeAddress) {
  put("bind.txt", "192.168.1.20\r\n");
  adapters_ = {tailscale()};
  // No network.txt means auto. Even a background start, which could wait 90 s, settles on
  // Tailscale in the first pass.
  const kvnet::BindChoice c = kvnet::choose_listen_address(true, env());
  EXPECT_EQ(c.kind, kvnet::kind_tailscale);
  EXPECT_EQ(passes_, 1);
  EXPECT_NE(log().find("; the saved one is gone)"), std::string::npos);
  EXPECT_FALSE(kvnet::addr_changed);  // a move to Tailscale is not a moved home address
}

TEST_F(ChooseAtStartup, SavedAddressOfTheOtherKindIsDropped) {
  put("network.txt", "tailscale\r\n");
  put("bind.txt", "192.168.1.20\r\n");
  // The saved address is up, yet the Tailscale choice rules out a home address, so the result is
  // loopback.
  adapters_ = {home("192.168.1.20")};
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(passes_, 1);  // no saved address is left to wait for
}

TEST_F(ChooseAtStartup, AdaptersThatNeverAnswerEndOnThisPcAfterTheLimit) {
  put("bind.txt", "192.168.1.20\r\n");
  // Each refresh fails, so the wait must end by the clock and not by an adapter list.
  answers_ = false;
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(passes_, 6);  // 0 s .. 5 s
#ifdef _WIN32
  // The adapter tables and the Network List Manager are Windows' own there.
  EXPECT_NE(log().find("Network check: Windows did not answer within 10 s\n"), std::string::npos);
#else
  EXPECT_NE(log().find("Network check: the network category lookup (NetworkManager, firewalld) did not answer within 10 s\n"),
            std::string::npos);
  EXPECT_EQ(log().find("Windows"), std::string::npos);
#endif
  EXPECT_NE(log().find("Address: 127.0.0.1 for now: the saved address 192.168.1.20 did not come up within 5 s "
                       "(no Tailscale or verified Private home network)\n"),
            std::string::npos);
}

// After "Forget", the saved address is still up but its network is no longer trusted: that is said
// on the first pass, foreground or background, and bind.txt is kept for when the network is marked
// again. Without the network's identity the address may still become trusted, so it is waited for.
TEST_F(ChooseAtStartup, SavedAddressUpButNoLongerTrustedIsSaidAtOnce) {
  // Category 0 with an identity is a known network without a mark, so waiting cannot help and one
  // pass is enough, even in the background. Without an identity the foreground wait runs its
  // course: 0 s to 5 s, 6 passes.
  struct Case {
    const char* name;
    bool background;
    std::int32_t category;
    bool identity;
    int passes;
    const char* line;
  };
  const std::string no_longer =
      "Address: 127.0.0.1 for now: the saved address 192.168.1.20 is up, but its network is no longer marked as your "
      "home network: to let the gaming PC in, mark it in the panel (\"Yes, this is my home network\"), or use "
      "Tailscale\n";
  const Case cases[] = {
      {"forgotten, foreground", false, 0, true, 1, no_longer.c_str()},
      {"forgotten, background", true, 0, true, 1, no_longer.c_str()},
      {"public", false, 1, true, 1, no_longer.c_str()},
      {"no identity yet", false, 0, false, 6,
       "Address: 127.0.0.1 for now: the saved address 192.168.1.20 did not come up within 5 s (the home network "
       "could not be verified as Private)\n"},
  };
  for (const Case& c : cases) {
    // One fixture serves all rows, so the file, the pass count and the log are set afresh for
    // each. The clock is not, and runs on from row to row.
    put("bind.txt", "192.168.1.20\r\n");
    AdapterInfo a = home("192.168.1.20");
    a.category = c.category;
    if (!c.identity) a.network_id.clear();
    adapters_ = {a};
    passes_ = 0;
    log_.clear();
    const kvnet::BindChoice got = kvnet::choose_listen_address(c.background, env());
    EXPECT_EQ(got.address, "127.0.0.1") << c.name;
    EXPECT_EQ(passes_, c.passes) << c.name;
    // The whole log is compared, so one extra line would fail the row.
    EXPECT_EQ(log(), c.line) << c.name;
    EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.1.20\r\n") << c.name;
  }
}

// Another home address is taken at once when the saved one's network is no longer trusted.
TEST_F(ChooseAtStartup, AnotherHomeAddressIsTakenAtOnceOverAnUntrustedSavedOne) {
  put("network.txt", "lan\r\n");
  put("bind.txt", "192.168.1.20\r\n");
  AdapterInfo forgotten = home("192.168.1.20");
  forgotten.category = 0;
  AdapterInfo other = home("192.168.7.30");
  // The helper is given only an address, so the second adapter gets its own adapter and network
  // ids here to count as a different network.
  other.adapter_id = "{other}";
  other.network_id = "gw=02:00:00:00:00:07";
  adapters_ = {forgotten, other};
  const kvnet::BindChoice c = kvnet::choose_listen_address(false, env());
  EXPECT_EQ(c.address, "192.168.7.30");
  EXPECT_EQ(passes_, 1);
  EXPECT_NE(log().find("Address: 192.168.7.30 (home network; the saved one's network is no longer marked as your "
                       "home network)\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(kvtest::read_file(file("bind.txt")), "192.168.7.30\r\n");
}

TEST_F(ChooseAtStartup, NoSaveWritesNothing) {
  kvrx::no_save = true;
  adapters_ = {home("192.168.1.20")};
  // A first choice of a home address normally writes bind.txt, so its absence afterwards shows
  // that no_save was obeyed.
  kvnet::choose_listen_address(false, env());
  kvnet::listen_address_file("192.168.1.20");
  EXPECT_FALSE(kvtest::exists(file("bind.txt")));
  EXPECT_FALSE(kvtest::exists(file("listen-address.txt")));
  EXPECT_FALSE(kvtest::exists(file("network.txt")));
}

}  // namespace
