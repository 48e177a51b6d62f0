// The network watcher: a verified binding is kept only while it stays eligible, this PC only moves
// as soon as something eligible comes up, and a silent network query is waited out for 120 s.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "receiver/core/log.h"
#include "receiver/link/network.h"
#include "receiver/link/rx_process.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace {

// What the user reads did not answer: Windows there, the category sources here.
#ifdef _WIN32
const std::string k_answerer = "Windows";
#else
// This name goes into the exact log lines compared further down, so it must match the watcher's
// wording on each platform.
const std::string k_answerer = "the network category lookup (NetworkManager, firewalld)";
#endif

using kvnet::AdapterInfo;
using kvnet::BindChoice;

// Type, gateway, prefix and network id stay at their defaults: a Tailscale adapter is known by its
// description, its address and being up.
AdapterInfo tailscale(const std::string& address = "100.101.102.103") {
  AdapterInfo a;
  a.address = address;
  a.up = true;
  a.adapter_id = "tailscale0";
  a.description = "Tailscale Tunnel";
  return a;
}

// The network id is a parameter so that a test can keep the address and change only the network
// behind it.
AdapterInfo home(const std::string& address = "192.168.1.20", std::uint32_t prefix = 24, const std::string& network = "{net-1}") {
  AdapterInfo a;
  a.address = address;
  a.if_type = 6;
  a.up = true;
  a.has_gateway = true;
  a.hardware_preferred = true;
  a.adapter_id = "eth0";
  a.description = "eth0";
  a.category = 2;
  a.prefix_len = prefix;
  a.network_id = network;
  return a;
}

class NetworkWatcher : public ::testing::Test {
 protected:
  // The watcher's requests and results live in process-wide variables, so each test starts by
  // resetting those an earlier one may have left set. The directory is made before the
  // listen-address file is written into it; that file is there so that a test can see the watcher
  // remove it.
  NetworkWatcher() : data_env_("XDG_DATA_HOME", dir_.path()) {
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> l(log_mutex_);
      log_ += text;
    });
    kvrx::no_save = false;
    kvnet::recheck_requested = false;
    kvnet::firewall_recheck_requested = false;
    kvnet::restart_deadline = 0;
    kvnet::net_busy = false;
    kvnet::set_refused_address_category("");
    kvnet::publish_choice(BindChoice());
    kvos::make_dirs(dir_.path() + "/Korvanel");
    kvnet::listen_address_file("100.101.102.103");
  }
  // The sink holds a pointer to this fixture, so it is taken out before log_ and its mutex are
  // destroyed.
  ~NetworkWatcher() override {
    kvlog::set_sink(nullptr);
    kvnet::restart_deadline = 0;
    kvnet::net_busy = false;
  }

  // Builds a watch whose surroundings are all fixture members: manual clock, adapter list, choice,
  // flags. The callbacks capture this, so a test changes what the watcher sees next by assigning a
  // member between passes.
  kvnet::NetworkWatch make(kvnet::WatchSetup setup) {
    kvnet::WatchEnv env;
    env.clock = &clock_;
    // Each wait is recorded, so the size of waits_ is the number of checks made so far. A silent
    // query leaves the output list untouched.
    env.refresh = [this](std::vector<AdapterInfo>& out, std::uint32_t wait) {
      waits_.push_back(wait);
      if (!answers_) return false;
      out = adapters_;
      return true;
    };
    env.network_choice = [this] { return choice_; };
    // A grant_ of false plays a restart that is put off; the request is recorded either way.
    env.restart_receiver = [this](const char* who) {
      restarts_.push_back(who);
      return grant_;
    };
    env.stop = &stop_;
    env.restart_requested = &restart_;
    return kvnet::NetworkWatch(std::move(setup), std::move(env));
  }
  // Passes one a second, as the thread makes them, until the watcher is done or `seconds` passed.
  int run_for(kvnet::NetworkWatch& w, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The result is the number of seconds that went by before the pass that ended the watcher,
      // and the clock is not advanced after that pass. A full run of n makes its passes at 0 to
      // n-1 s and leaves the clock at n.
      if (!w.pass()) return i;
      clock_.advance_ms(1000);
    }
    return -1;
  }
  std::string log() {
    std::lock_guard<std::mutex> l(log_mutex_);
    return log_;
  }
  bool listen_file_present() const { return kvos::path_info(dir_.path() + "/Korvanel/listen-address.txt", false, nullptr); }

  kvtest::TempDir dir_;
  kvtest::ScopedEnv data_env_;
  kvtest::ManualClock clock_;
  std::vector<AdapterInfo> adapters_;
  bool answers_ = true;
  int choice_ = kvnet::choice_auto;
  bool grant_ = true;
  std::vector<std::string> restarts_;
  std::vector<std::uint32_t> waits_;
  std::atomic<bool> stop_{false}, restart_{false};
  std::mutex log_mutex_;
  std::string log_;
};

// Makes a setup already bound to the adapter. The watcher compares later adapter lists with the
// id, network and prefix taken over here.
kvnet::WatchSetup bound_to(const AdapterInfo& a, std::int32_t kind) {
  kvnet::WatchSetup s;
  s.bound = kvnet::choice_from_adapter(a, kind, "test");
  return s;
}

TEST_F(NetworkWatcher, VerifiedBindingEndsWhenItsAdapterChanges) {
  struct Case {
    const char* what;
    AdapterInfo bound;
    std::int32_t kind;
    std::vector<AdapterInfo> later;
    int choice;
  } cases[] = {
      {"tailscale gone", tailscale(), kvnet::kind_tailscale, {}, kvnet::choice_auto},
      {"tailscale renamed", tailscale(), kvnet::kind_tailscale,
       {[] { AdapterInfo a = tailscale(); a.adapter_id = "tailscale1"; return a; }()}, kvnet::choice_auto},
      {"address on two adapters", tailscale(), kvnet::kind_tailscale,
       {tailscale(), [] { AdapterInfo a = tailscale(); a.adapter_id = "wg0"; return a; }()}, kvnet::choice_auto},
      {"other home network", home(), kvnet::kind_lan, {home("192.168.1.20", 24, "{net-2}")}, kvnet::choice_auto},
      {"prefix changed", home(), kvnet::kind_lan, {home("192.168.1.20", 16)}, kvnet::choice_auto},
      {"network turned public", home(), kvnet::kind_lan,
       {[] { AdapterInfo a = home(); a.category = 1; return a; }()}, kvnet::choice_auto},
      {"home network under tailscale only", home(), kvnet::kind_lan, {home()}, kvnet::choice_tailscale},
  };
  for (const Case& c : cases) {
    // The case before ended with both flags set and its listen-address file removed, so all three
    // are set up anew.
    stop_ = false;
    restart_ = false;
    kvnet::listen_address_file(c.bound.address);
    adapters_ = {c.bound};
    choice_ = kvnet::choice_auto;
    kvnet::NetworkWatch w = make(bound_to(c.bound, c.kind));
    ASSERT_TRUE(w.pass()) << c.what;  // the first pass checks at once and finds it eligible
    adapters_ = c.later;
    choice_ = c.choice;
    // Verified bindings are checked every 10 s.
    EXPECT_EQ(run_for(w, 20), 10) << c.what;
    // Both flags belong together: stop ends the receiver and restart has it come back. Nine
    // seconds of passes find nothing due; the check at 10 s ends it.
    EXPECT_TRUE(stop_.load()) << c.what;
    EXPECT_TRUE(restart_.load()) << c.what;
    // The address that no longer holds must not stay on disk for others to read.
    EXPECT_FALSE(listen_file_present()) << c.what;
  }
  EXPECT_NE(log().find("Network binding is no longer eligible; stopping the Receiver.\n"), std::string::npos);
  EXPECT_TRUE(restarts_.empty());  // its own stop, not a restart request that could be deferred
}

TEST_F(NetworkWatcher, EligibleBindingIsKeptAndPublished) {
  adapters_ = {tailscale(), home()};
  // The choice is auto and Tailscale is up as well, yet an eligible home binding is not given up
  // for it. Tailscale only shows as alt_kind in the published choice.
  kvnet::NetworkWatch w = make(bound_to(home(), kvnet::kind_lan));
  EXPECT_EQ(run_for(w, 65), -1);
  EXPECT_FALSE(stop_.load());
  EXPECT_EQ(waits_.size(), 7u);  // at 0, 10, ..., 60 s
  const BindChoice shown = kvnet::published_choice();
  EXPECT_EQ(shown.address, "192.168.1.20");
  EXPECT_EQ(shown.kind, kvnet::kind_lan);
  EXPECT_EQ(shown.alt_kind, kvnet::kind_tailscale);
}

TEST_F(NetworkWatcher, ThisPcOnlyMovesWhenAnEligibleAddressComesUp) {
  kvnet::WatchSetup s;  // 127.0.0.1, chosen automatically
  kvnet::NetworkWatch w = make(s);
  ASSERT_EQ(run_for(w, 40), -1);
  EXPECT_EQ(waits_.size(), 2u);  // every 30 s
  EXPECT_TRUE(restarts_.empty());

  adapters_ = {tailscale()};
  grant_ = false;  // an OBS request is in flight: the restart waits for the next check
  // The clock stands at 40 s and the next check would come at 60 s; the request brings it forward
  // to this pass.
  kvnet::recheck_requested = true;
  ASSERT_TRUE(w.pass());
  EXPECT_TRUE(kvnet::firewall_recheck_requested.load());
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], "Network address changed");
  // Deferred: the panel's copy already shows where the next start goes.
  EXPECT_EQ(kvnet::published_choice().address, "100.101.102.103");

  grant_ = true;
  // The check at 40 s was put off, so the next one is due at 70 s, which is 30 passes on. This
  // time the restart is granted and the watcher ends.
  EXPECT_EQ(run_for(w, 40), 30);
  EXPECT_EQ(restarts_.size(), 2u);
}

TEST_F(NetworkWatcher, FixedAddressIsNeverMovedButARefusedOneIsTakenOnceEligible) {
  kvnet::WatchSetup s;
  s.fixed_address = true;
  s.refused_fixed_address = "100.101.102.103";
  adapters_ = {home()};  // something eligible, but the address is fixed
  kvnet::NetworkWatch w = make(s);
  // Passes at 0 to 30 s hold two checks. The list has a usable home adapter, but with a fixed
  // address it is no reason to move.
  ASSERT_EQ(run_for(w, 31), -1);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_EQ(kvnet::refused_address_category(), "missing");
  EXPECT_EQ(kvnet::published_choice().address, "127.0.0.1");  // never published

  // The address is present now, but the description is not Tailscale's, so the category changes
  // from "missing" to "unknown" and the address stays refused.
  adapters_ = {home(), [] { AdapterInfo a = tailscale(); a.description = "wg"; return a; }()};
  ASSERT_EQ(run_for(w, 30), -1);
  EXPECT_EQ(kvnet::refused_address_category(), "unknown");

  adapters_ = {home(), tailscale()};
  // The clock starts at 61 s and checks fall on multiples of 30, so the one at 90 s, 29 s later,
  // finds the address eligible.
  EXPECT_EQ(run_for(w, 31), 29);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], "Fixed address allowed again");
}

TEST_F(NetworkWatcher, RefusedHomeAddressWaitsWhileTheChoiceIsTailscaleOnly) {
  kvnet::WatchSetup s;
  s.fixed_address = true;
  s.refused_fixed_address = "192.168.1.20";
  adapters_ = {home()};
  // The adapter itself would qualify; it is the choice that keeps a home address out.
  choice_ = kvnet::choice_tailscale;
  kvnet::NetworkWatch w = make(s);
  ASSERT_TRUE(w.pass());
  EXPECT_TRUE(restarts_.empty());
  choice_ = kvnet::choice_lan;
  // Without this request the new choice would be noticed only at the next check, 30 s on.
  kvnet::recheck_requested = true;
  EXPECT_FALSE(w.pass());
  EXPECT_EQ(restarts_, std::vector<std::string>{"Fixed address allowed again"});
}

TEST_F(NetworkWatcher, SilentNetworkQueryIsWaitedOutForTwoMinutesWhenVerified) {
  adapters_ = {tailscale()};
  kvnet::NetworkWatch w = make(bound_to(tailscale(), kvnet::kind_tailscale));
  // The clock is not moved here, so the run below starts at 0 s: the check at 10 s is the first
  // without an answer, and 10 + 120 gives 130.
  ASSERT_TRUE(w.pass());
  answers_ = false;
  // Stops 120 s after the first unanswered check (at 10 s), asking again every 5 s meanwhile.
  EXPECT_EQ(run_for(w, 200), 130);
  EXPECT_TRUE(stop_.load());
  EXPECT_TRUE(restart_.load());
  EXPECT_FALSE(listen_file_present());
  const std::string text = log();
  const std::string first =
      "Network check: " + k_answerer + " did not answer within 10 s; keeping the verified network and checking again.\n";
  EXPECT_EQ(text.find(first), text.rfind(first));  // said once
  EXPECT_NE(text.find("Network check: " + k_answerer + " has not confirmed the network for 120 s; stopping the Receiver (it "
                      "starts again on this PC only until " + k_answerer + " answers).\n"),
            std::string::npos);
#ifndef _WIN32
  // On other systems the user must not read that Windows failed to answer.
  EXPECT_EQ(text.find("Windows"), std::string::npos);
#endif
  // However long the silence lasts, a single query may block the watcher for no more than 10 s.
  for (std::uint32_t wait : waits_) EXPECT_LE(wait, 10000u);
}

TEST_F(NetworkWatcher, NetworkQueryAnsweringAgainInTimeKeepsTheBinding) {
  adapters_ = {tailscale()};
  kvnet::NetworkWatch w = make(bound_to(tailscale(), kvnet::kind_tailscale));
  // The silence begins with the very first check, so the binding would be given up at 120 s.
  answers_ = false;
  ASSERT_EQ(run_for(w, 100), -1);
  answers_ = true;
  // Answers return at 100 s, and the run goes on far past 120 s. That it survives shows that an
  // answer clears the time counted so far.
  ASSERT_EQ(run_for(w, 200), -1);
  EXPECT_FALSE(stop_.load());
  EXPECT_NE(log().find("Network check: " + k_answerer + " answered again.\n"), std::string::npos);
}

TEST_F(NetworkWatcher, SilentNetworkQueryNeverStopsThisPcOnly) {
  answers_ = false;
  kvnet::NetworkWatch w = make(kvnet::WatchSetup());
  // This is more than three times the limit for a verified binding. Without one there is nothing
  // to withdraw, so the watcher neither stops nor writes to the log.
  EXPECT_EQ(run_for(w, 400), -1);
  EXPECT_FALSE(stop_.load());
  EXPECT_EQ(log(), "");
}

TEST_F(NetworkWatcher, RestartProtectionEndsAfterTenMinutes) {
  kvnet::WatchSetup s;
  s.fixed_address = true;
  s.hold_this_pc = true;
  grant_ = false;
  kvnet::NetworkWatch w = make(s);
  // Passes at 0 to 599 s: the hold lasts 600 s and nothing is asked before it is over.
  ASSERT_EQ(run_for(w, 600), -1);
  EXPECT_TRUE(restarts_.empty());
  ASSERT_EQ(run_for(w, 3), -1);  // deferred: asked again on every pass
  EXPECT_EQ(restarts_, (std::vector<std::string>{"Network hold over", "Network hold over", "Network hold over"}));
  grant_ = true;
  // The first pass after the grant ends the watcher, hence 0 seconds.
  EXPECT_EQ(run_for(w, 3), 0);
}

TEST_F(NetworkWatcher, PanelChoiceRestartsAtItsTimeAndRetriesEveryPassWhenDeferred) {
  adapters_ = {home()};
  kvnet::NetworkWatch w = make(bound_to(home(), kvnet::kind_lan));
  kvnet::net_busy = true;
  // Passes come at whole seconds, so a time of 1500 ms is missed at 0 and 1000 ms and first met at
  // 2000 ms.
  kvnet::restart_deadline = clock_.tick_ms() + 1500;
  grant_ = false;  // OBS is busy: the restart waits
  ASSERT_EQ(run_for(w, 2), -1);
  EXPECT_TRUE(restarts_.empty());
  EXPECT_TRUE(kvnet::net_busy.load());
  ASSERT_EQ(run_for(w, 3), -1);  // due from the third pass on, asked on every pass
  EXPECT_EQ(restarts_, (std::vector<std::string>{"Network choice", "Network choice", "Network choice"}));
  EXPECT_FALSE(kvnet::net_busy.load());  // the panel may be used again
  // The deadline stays set while the restart is put off, and that is what makes the next pass ask
  // again; net_busy is released without waiting for it.
  EXPECT_NE(kvnet::restart_deadline.load(), 0u);
  grant_ = true;
  EXPECT_EQ(run_for(w, 3), 0);
  EXPECT_EQ(restarts_.size(), 4u);
}

TEST_F(NetworkWatcher, HomeNetworkUnderTailscaleOnlyStaysOnlyWhileThePanelRestartIsOnItsWay) {
  struct Case {
    const char* what;
    int choice;
    // Becomes a nonzero restart_deadline. Such a pending restart is the one difference between the
    // two rows with the Tailscale choice, and it alone keeps the home binding through the check.
    bool panel_restart_pending;
    bool eligible;
  } cases[] = {
      {"auto", kvnet::choice_auto, false, true},
      {"lan", kvnet::choice_lan, false, true},
      {"tailscale by hand", kvnet::choice_tailscale, false, false},
      {"tailscale from the panel", kvnet::choice_tailscale, true, true},
      {"auto with a panel restart", kvnet::choice_auto, true, true},
  };
  for (const Case& c : cases) {
    stop_ = false;
    restart_ = false;
    restarts_.clear();
    adapters_ = {home()};
    choice_ = c.choice;
    // A deadline far ahead: pending, not yet due.
    kvnet::restart_deadline = c.panel_restart_pending ? clock_.tick_ms() + 3'600'000 : 0;
    kvnet::NetworkWatch w = make(bound_to(home(), kvnet::kind_lan));
    EXPECT_EQ(w.pass(), c.eligible) << c.what;
    EXPECT_EQ(stop_.load(), !c.eligible) << c.what;
    // When the binding ends, it ends through the stop flags; and a deadline that is an hour away
    // must not be acted on yet.
    EXPECT_TRUE(restarts_.empty()) << c.what;
  }
}

TEST_F(NetworkWatcher, ThreadLeavesAtTheStopFlagOrWhenStopped) {
  answers_ = false;
  {
    kvnet::NetworkWatcher watcher;
    kvnet::WatchEnv env;
    // Clock, network choice and restart callback are left unset, so the thread has to run with
    // just a query and the two flags.
    env.refresh = [](std::vector<AdapterInfo>&, std::uint32_t) { return false; };
    env.stop = &stop_;
    env.restart_requested = &restart_;
    ASSERT_TRUE(watcher.start(kvnet::WatchSetup(), env));
    // This test uses the real clock, since it measures a real thread. Less than 900 ms shows that
    // stop() did not sit out the full second of the wait.
    const auto asked = std::chrono::steady_clock::now();
    watcher.stop();  // wakes its one-second wait
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
    EXPECT_FALSE(watcher.running());
  }
  kvnet::NetworkWatcher watcher;
  kvnet::WatchEnv env;
  env.refresh = [](std::vector<AdapterInfo>&, std::uint32_t) { return false; };
  env.stop = &stop_;
  env.restart_requested = &restart_;
  // The flag is up before the thread starts: start() still succeeds and the thread leaves by
  // itself.
  stop_ = true;
  ASSERT_TRUE(watcher.start(kvnet::WatchSetup(), env));
  watcher.stop();
  // A stop that came from elsewhere must not turn into a restart.
  EXPECT_FALSE(restart_.load());
}

}  // namespace
