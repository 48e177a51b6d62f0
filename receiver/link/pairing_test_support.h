/*
 * Runs the receiver side of pairing inside the test process and a Python sender outside it, joined
 * by a loopback connection. The constructor installs process-wide pairing hooks and a log sink,
 * then starts the server thread, whose sessions hand a p2.start message to the pairing exchange. A
 * test usually opens the window, reads the code, runs the sender with it and compares both sides.
 * Sessions and the test thread share the state record under its own mutex, and the log and
 * revocation list under a second one.
 */
#pragma once
// A receiver for pairing tests: its own state record and pairing store over a temporary data
// folder, a control server whose sessions run the pairing exchange, and the independent sender
// (tests/peers/pair_sender.py) started as a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "receiver/core/json_flat.h"
#include "receiver/core/log.h"
#include "receiver/link/control_server.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_exchange.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/pairing_window.h"
#include "receiver/link/rx_state.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvlinktest {

inline std::string pair_sender_script() {
  return kvtest::source_dir() + "tests/peers/pair_sender.py";
}

struct SenderRun {
  std::vector<std::string> received;  // lines the sender got, without "recv "
  std::string result;                 // the text after "result "
  // "key=..." style fields of a done result.
  std::string field(const std::string& name) const {
    // Splits the result at white space and matches each word from its start, so for "done key=ab"
    // the name "key" gives "ab". A missing name gives the empty string, the same as a field with
    // no value.
    std::istringstream in(result);
    for (std::string w; in >> w;)
      if (w.rfind(name + "=", 0) == 0) return w.substr(name.size() + 1);
    return {};
  }
};

class PairingHarness {
 public:
  explicit PairingHarness(bool with_server = true) {
    data_env_ = std::make_unique<kvtest::ScopedEnv>("XDG_DATA_HOME", dir.file("data"));
    config_env_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", dir.file("config"));
    labels = dir.file("labels.json");
    kvtest::Child gen({kvtest::helper_program("kv_link_labels"), labels});
    EXPECT_EQ(gen.wait(), 0);
    auto& s = kvlink::pairing_services();
    // The services object is shared by the process, so it is reset before the hooks are set. Two
    // harnesses alive at once would replace each other's hooks.
    s = {};
    s.pc_name = [] { return std::string("Streaming PC"); };
    s.revoke_edit_grant = [this](const std::string& kid) {
      std::lock_guard<std::mutex> l(mutex_);
      revoked.push_back(kid);
    };
    s.capture_sender_changed = [this](bool) { ++sender_changes; };
    // The sink takes mutex_ and not st.mutex, because functions such as close_pairing_window log
    // while their caller holds the state lock.
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> l(mutex_);
      log_ += text;
    });
    if (with_server) start_server();
  }
  ~PairingHarness() {
    // The order matters: stop ends the accept thread, the join waits for it, and wait_idle then
    // lets running sessions finish. Those sessions use st, store and this harness.
    stop = true;
    if (thread_.joinable()) thread_.join();
    if (server_) {
      EXPECT_TRUE(server_->wait_idle(5000));
    }
    // The sink and the hooks capture this, so they are removed before the members go away.
    kvlog::set_sink(nullptr);
    kvlink::pairing_services() = {};
  }

  static double now() { return static_cast<double>(kvos::system_clock().mono_ns()) / 1e9; }
  void open_window() {
    std::lock_guard<std::mutex> l(st.mutex);
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(kvlink::open_pairing_window_new_code(st, now()));
  }
  std::string code() {
    std::lock_guard<std::mutex> l(st.mutex);
    return st.pairing_code;
  }
  std::string log() {
    std::lock_guard<std::mutex> l(mutex_);
    return log_;
  }
  std::vector<std::string> revoked_kids() {
    std::lock_guard<std::mutex> l(mutex_);
    return revoked;
  }
  std::uint16_t port() const { return server_->port(); }

  SenderRun run_sender(const std::string& code, std::vector<std::string> extra = {},
                       const std::string& source = "127.0.0.1") {
    std::vector<std::string> argv = {"/usr/bin/python3", pair_sender_script(), "--port", std::to_string(port()),
                                     "--code", code, "--labels", kvtest::peer_path(labels), "--source", source};
    argv.insert(argv.end(), extra.begin(), extra.end());
    kvtest::Child child(argv);
    EXPECT_TRUE(child.started()) << "/usr/bin/python3 with python3-cryptography is needed";
    SenderRun run;
    // Reads until the child has no more lines or one takes longer than 30 s. Lines with neither
    // prefix are dropped, and a later result line replaces an earlier one.
    while (auto line = child.read_line(30000)) {
      if (line->rfind("recv ", 0) == 0) run.received.push_back(line->substr(5));
      if (line->rfind("result ", 0) == 0) run.result = line->substr(7);
    }
    EXPECT_EQ(child.wait(10000), 0);
    return run;
  }

  // Declared first and so destroyed last: the environment overrides that point into this folder
  // are gone before it is.
  kvtest::TempDir dir;
  std::string labels;
  kvrx::State st;
  kvlink::PairingStore store;
  std::atomic<bool> stop{false};
  std::atomic<int> sender_changes{0};
  std::atomic<int> stored{0};
  // Written under mutex_ by the revoke hook; while sessions may run, read it through
  // revoked_kids().
  std::vector<std::string> revoked;

 private:
  void start_server() {
    kvlink::ControlServerConfig config;
    config.stop = &stop;
    config.session = [this](kvlink::Session& s) {
      std::string first;
      if (!s.conn.recv_message(first, 5000)) return;
      std::int32_t n = 0;
      {
        std::lock_guard<std::mutex> l(st.mutex);
        // Each connection that delivers a first message gets its own number, even when that
        // message is not p2.start. The exchange receives this number as n.
        n = ++st.connection_counter;
      }
      if (kvcore::json_scan_string(first, "t") != "p2.start") return;
      kvlink::PairingExchangeEnv env;
      env.state = &st;
      env.stop = &stop;
      env.store = &store;
      if (kvlink::pair_exchange(s.conn, first, n, s.peer, env)) ++stored;
    };
    server_.emplace(config);
    // Port 0 lets the system pick a free port, so the wait below polls for up to 5 s until the
    // server publishes the real one.
    thread_ = std::thread([this] { server_->run("127.0.0.1", 0); });
    const auto t0 = std::chrono::steady_clock::now();
    while (server_->port() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(server_->port(), 0);
  }

  std::unique_ptr<kvtest::ScopedEnv> data_env_, config_env_;
  std::mutex mutex_;
  std::string log_;
  std::optional<kvlink::ControlServer> server_;
  std::thread thread_;
};

}  // namespace kvlinktest
