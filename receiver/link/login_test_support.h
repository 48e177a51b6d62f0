#pragma once
// A receiver for login tests: its own state record with one paired gaming PC over a temporary
// data folder, a control server whose sessions run control_session, and the independent sender
// (tests/peers/login_sender.py) started as a child process with a script of link commands.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"
#include "receiver/link/control_session.h"
#include "receiver/link/pairing_keys.h"
#include "receiver/link/pairing_test_support.h"
#include "testing/manual_clock.h"

namespace kvlinktest {

inline std::string login_sender_script() {
  const std::string pair = pair_sender_script();
  return pair.substr(0, pair.rfind('/')) + "/login_sender.py";
}

struct LoginRun {
  std::vector<std::string> lines;  // everything the sender printed
  std::string result;
  // The text after the first line that starts with "<prefix> ", or nullopt.
  std::optional<std::string> first(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix + " ", 0) == 0) return l.substr(prefix.size() + 1);
    return std::nullopt;
  }
  std::vector<std::string> all(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind(prefix + " ", 0) == 0) out.push_back(l.substr(prefix.size() + 1));
    return out;
  }
};

class LoginHarness {
 public:
  LoginHarness() {
    data_env_ = std::make_unique<kvtest::ScopedEnv>("XDG_DATA_HOME", dir.file("data"));
    config_env_ = std::make_unique<kvtest::ScopedEnv>("XDG_CONFIG_HOME", dir.file("config"));
    labels = dir.file("labels.json");
    kvtest::Child gen({kvtest::helper_program("kv_link_labels"), labels});
    EXPECT_EQ(gen.wait(), 0);
    kvlink::pairing_services() = {};
    kvlink::pairing_services().pc_name = [] { return std::string("Streaming PC"); };
    kvlog::set_sink([this](bool, std::string_view text) {
      std::lock_guard<std::mutex> l(mutex_);
      log_ += text;
    });
    // 2026-06-01: before the version-2 cut-off.
    clock.set_unix_ms(1'780'272'000'000ll);
    kid = add_pairing("Gaming Rig", &key_hex);
    {
      std::lock_guard<std::mutex> l(st.mutex);
      st.paired = true;
      st.pairing_generation = 7;
    }
    svc.state = &st;
    svc.clock = &clock;
    svc.stop = &stop;
    svc.status_reply = [](const kvlink::StatusInputs&) {
      return std::string("{\"t\":\"status\",\"feed\":\"waiting\",\"x\":1}");
    };
    svc.on_session_end = [this](std::int32_t) { ++ended; };
  }
  ~LoginHarness() {
    stop = true;
    if (thread_.joinable()) thread_.join();
    if (server_) {
      EXPECT_TRUE(server_->wait_idle(5000));
    }
    kvlog::set_sink(nullptr);
    kvlink::pairing_services() = {};
  }

  // Adds a pairing record at the end of the list; its key id.
  std::string add_pairing(const std::string& name, std::string* hex_key) {
    kvrx::PairingRecord r;
    r.name = name;
    EXPECT_TRUE(kvcore::random_bytes(r.key.data(), 32));
    r.kid = kvlink::key_id_text(r.key.data());
    *hex_key = kvcore::hex_encode(r.key.data(), 32);
    std::lock_guard<std::mutex> l(st.mutex);
    st.paired_pcs.push_back(r);
    return r.kid;
  }

  void set_link_v4(bool on) {
    std::string v(4, '\0');
    v[0] = on ? 1 : 0;
    ASSERT_TRUE(kvos::Registry::set("HKCU\\Software\\Korvanel", "LinkV4", kvos::reg::dword, v));
  }

  // Starts the server; with `injected`, the connection deadlines run on conn_clock, which only
  // the test moves.
  void start(bool injected = false) {
    kvlink::ControlServerConfig config;
    config.stop = &stop;
    config.clock = injected ? static_cast<const kvos::Clock*>(&conn_clock) : &kvos::system_clock();
    config.session = [this](kvlink::Session& s) { kvlink::control_session(s, svc); };
    // The server admits peers of the network the sessions are told they are bound to.
    if (svc.bound) config.bound = svc.bound();
    server_.emplace(config);
    thread_ = std::thread([this] { server_->run(address, 0); });
    const auto t0 = std::chrono::steady_clock::now();
    while (server_->port() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(server_->port(), 0);
  }

  LoginRun run(int version, const std::vector<std::string>& script, std::vector<std::string> extra = {},
               const std::string& key = "") {
    const std::string path = dir.file("script" + std::to_string(++runs_) + ".txt");
    {
      std::ofstream f(path, std::ios::binary);
      for (const auto& l : script) f << l << "\n";
    }
    std::vector<std::string> argv = {"/usr/bin/python3", login_sender_script(), "--host", address, "--port",
                                     std::to_string(server_->port()),
                                     "--labels", kvtest::peer_path(labels), "--key", key.empty() ? key_hex : key,
                                     "--version", std::to_string(version), "--script", kvtest::peer_path(path)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    kvtest::Child child(argv);
    EXPECT_TRUE(child.started()) << "/usr/bin/python3 with python3-cryptography is needed";
    LoginRun r;
    while (auto line = child.read_line(60000)) {
      r.lines.push_back(*line);
      if (line->rfind("result ", 0) == 0) r.result = line->substr(7);
    }
    EXPECT_EQ(child.wait(10000), 0);
    return r;
  }

  std::uint16_t port() const { return server_->port(); }
  std::string log() {
    std::lock_guard<std::mutex> l(mutex_);
    return log_;
  }
  std::int32_t link_status() {
    std::lock_guard<std::mutex> l(st.mutex);
    return st.link_status_code;
  }
  bool wait_ended(int n) {
    const auto t0 = std::chrono::steady_clock::now();
    while (ended.load() < n && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended.load() >= n;
  }

  kvtest::TempDir dir;
  std::string labels;
  kvrx::State st;
  kvtest::ManualClock clock;       // the session's clock (Unix time of the cut-off)
  kvtest::ManualClock conn_clock;  // the connection deadlines with start(true)
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  kvlink::SessionServices svc;
  std::string address = "127.0.0.1";  // where the server listens and the sender connects
  std::string kid, key_hex;

 private:
  std::unique_ptr<kvtest::ScopedEnv> data_env_, config_env_;
  std::mutex mutex_;
  std::string log_;
  std::optional<kvlink::ControlServer> server_;
  std::thread thread_;
  int runs_ = 0;
};

}  // namespace kvlinktest
