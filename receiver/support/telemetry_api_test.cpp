// The usage-sharing choice endpoint, the status poll's measurements and epoch, first-setup timing
// and the link's telemetry requests, on an injected clock with a recording post.
#include "receiver/support/telemetry_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/file.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace kvtel {
namespace {

struct Fixture {
  kvtest::TempDir dir;
  kvtest::ManualClock clock;
  TelemetryApi api;
  std::mutex m;
  std::vector<std::string> bodies;

  explicit Fixture(bool on = false, bool with_object = true) {
    if (on) kvtest::write_file(dir.file("telemetry-choice"), "1");
    std::unique_ptr<Telemetry> t;
    if (with_object) {
      Options o;
      o.post = [this](const std::string& body, const std::string&, int, Abort&) {
        std::lock_guard<std::mutex> l(m);
        bodies.push_back(body);
        return 200;
      };
      t = Telemetry::make(dir.path(), k_version, telemetry_choice_on(dir.path()), o);
    }
    telemetry_api_start(api, dir.path(), std::move(t), &clock);
  }
  std::pair<int, std::string> post(const std::string& body) { return api_telemetry(api, "POST", body); }
  Telemetry::State& state() { return *api.telemetry->state(); }
};

TEST(TelemetryApi, BodiesAndAnswers) {
  Fixture f;
  const std::string bad = "{\"error\":\"Expected on, notice or forget\"}";
  for (const char* body : {"{\"on\":1,\"notice\":1}", "{\"on\":2}", "[1]", "not json", "{\"forget\":true}", "{}",
                           "{\"on\":-1}", "{\"on\":\"1\"}", "{\"on\":1.0}", "{\"notice\":0}", "{\"other\":1}", ""})
    EXPECT_EQ(f.post(body), std::make_pair(400, bad)) << body;
  EXPECT_EQ(api_telemetry(f.api, "PUT", "{}"), std::make_pair(405, std::string("{\"error\":\"method\"}")));
  EXPECT_EQ(api_telemetry(f.api, "GET", ""), std::make_pair(200, std::string("{\"on\":0,\"notice\":1}")));

  EXPECT_EQ(f.post("{\"notice\":1}"), std::make_pair(200, std::string("{\"on\":0,\"notice\":0}")));
  EXPECT_EQ(kvtest::read_file(f.dir.file("telemetry-notice")), "1");
  const std::uint64_t epoch = f.api.epoch;
  EXPECT_EQ(f.post("{\"on\":1}"), std::make_pair(200, std::string("{\"on\":1,\"notice\":0}")));
  EXPECT_EQ(f.api.epoch, epoch + 1);
  EXPECT_EQ(kvtest::read_file(f.dir.file("telemetry-choice")), "1");
  EXPECT_EQ(f.post("{\"on\":1}").first, 200);
  EXPECT_EQ(f.api.epoch, epoch + 1);  // no change, no new epoch

  // A record makes the id; turning off owes the "off" record once.
  f.api.telemetry->roll_period(0, true);
  f.api.telemetry->flush_wait(1);  // the sender ends: what is owed stays in the state
  Fixture g(true);
  g.api.telemetry->roll_period(0, true);
  auto posted = [&g](std::size_t n) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard<std::mutex> l(g.m);
        if (g.bodies.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(posted(1));  // the period record, which made the id
  EXPECT_TRUE(is_install_id(kvtest::read_file(g.dir.file("telemetry-id"))));
  EXPECT_EQ(g.post("{\"on\":0}"), std::make_pair(200, std::string("{\"on\":0,\"notice\":1}")));
  EXPECT_EQ(kvtest::read_file(g.dir.file("telemetry-choice")), "0");
  // The off record is posted once (its marker is written first).
  ASSERT_TRUE(posted(2));
  EXPECT_TRUE(kvtest::exists(g.dir.file("telemetry-off-sent")));
  EXPECT_EQ(g.post("{\"on\":0}").first, 200);
  g.api.telemetry->flush_wait(2);
  std::lock_guard<std::mutex> l(g.m);
  ASSERT_EQ(g.bodies.size(), 2u);
  EXPECT_NE(g.bodies[1].find("\"telemetry_on\":false,\"period_hours\":0}"), std::string::npos) << g.bodies[1];
}

TEST(TelemetryApi, ForgetAnswersAndTheTexts) {
  Fixture f(true);
  kvtest::write_file(f.dir.file("telemetry-id"), "0123456789abcdef0123456789abcdef");
  const std::uint64_t epoch = f.api.epoch;
  EXPECT_EQ(f.post("{\"forget\":1}"),
            std::make_pair(200, std::string("{\"on\":1,\"notice\":1,\"old_id\":\"0123456789abcdef0123456789abcdef\"}")));
  EXPECT_EQ(f.api.epoch, epoch + 1);
  EXPECT_FALSE(kvtest::exists(f.dir.file("telemetry-id")));
  // An id file that cannot be removed (a folder in its place).
  kvos::make_dir(f.dir.file("telemetry-id"));
  kvtest::write_file(f.dir.file("telemetry-id") + "/x", "");
  EXPECT_EQ(f.post("{\"forget\":1}"),
            std::make_pair(500, std::string("{\"error\":\"Unsent usage records were cleared, but the installation ID file "
                                            "could not be removed. Try again.\",\"old_id\":\"\"}")));
  // A choice that cannot be saved while turning off: off for this run, and said so.
  kvos::remove_file(f.dir.file("telemetry-choice"));
  kvos::make_dir(f.dir.file("telemetry-choice"));
  kvtest::write_file(f.dir.file("telemetry-choice") + "/x", "");
  EXPECT_EQ(f.post("{\"on\":0}"),
            std::make_pair(500, std::string("{\"error\":\"Usage sharing is off for now, but the setting could not be "
                                            "saved. Try again.\"}")));
  EXPECT_EQ(api_telemetry(f.api, "GET", ""), std::make_pair(200, std::string("{\"on\":0,\"unsaved\":1,\"notice\":1}")));
  EXPECT_EQ(f.post("{\"on\":1}"),
            std::make_pair(500, std::string("{\"error\":\"Could not save the usage sharing setting\"}")));
  // A notice that cannot be saved.
  kvos::make_dir(f.dir.file("telemetry-notice"));
  kvtest::write_file(f.dir.file("telemetry-notice") + "/x", "");
  EXPECT_EQ(f.post("{\"notice\":1}"),
            std::make_pair(500, std::string("{\"error\":\"Could not save the usage sharing notice\"}")));
  // Once the telemetry object has stopped, nothing is reset or removed.
  f.api.telemetry->flush_wait(10);
  EXPECT_EQ(f.post("{\"forget\":1}"),
            std::make_pair(500, std::string("{\"error\":\"Could not remove the installation ID. Try again.\","
                                            "\"old_id\":\"\"}")));
  Fixture none(false, false);
  EXPECT_EQ(api_telemetry(none.api, "GET", ""),
            std::make_pair(404, std::string("{\"error\":\"Usage sharing is unavailable\"}")));
  EXPECT_EQ(telemetry_state_member(none.api), "");
  EXPECT_EQ(telemetry_status_fields(none.api, "{}", "pc"), "");
}

TEST(TelemetryApi, StatusPollsCountOnlyInTheirEpoch) {
  Fixture f(true);
  f.api.telemetry->roll_period(0, false);
  const std::uint64_t e0 = f.api.epoch;
  const std::string first = telemetry_status_fields(f.api, "{\"telemetry_epoch\":0,\"rtt_cs\":900}", "pc-a");
  EXPECT_EQ(first, ",\"telemetry_epoch\":" + std::to_string(e0 + 1));  // a new identity: measurements ignored
  const std::string e = std::to_string(e0 + 1);
  telemetry_status_fields(f.api, "{\"telemetry_epoch\":" + e + ",\"rtt_cs\":2500,\"late_bp\":12345,\"encode_cs\":150,"
                                  "\"link_drop\":1,\"capture_card\":1}\r\n",
                          "pc-a");
  // Another epoch, a negative or text epoch, and a poll that is not JSON count for nothing.
  for (const std::string& poll : {std::string("{\"telemetry_epoch\":") + std::to_string(e0) + ",\"rtt_cs\":100}",
                                  std::string("{\"telemetry_epoch\":-1,\"rtt_cs\":100}"),
                                  "{\"telemetry_epoch\":\"" + e + "\",\"rtt_cs\":100}", std::string("rtt_cs=100")})
    EXPECT_EQ(telemetry_status_fields(f.api, poll, "pc-a"), ",\"telemetry_epoch\":" + e) << poll;
  {
    std::lock_guard<std::mutex> l(f.state().mutex);
    EXPECT_EQ(f.state().rtt.values, std::vector<double>{25});
    EXPECT_TRUE(f.state().late.values.empty());
    EXPECT_EQ(f.state().encode.values, std::vector<double>{1.5});
    EXPECT_EQ(f.state().current.link_drops, 1);
    EXPECT_EQ(f.state().current.mode, "card");
  }
  // Another gaming PC: a new epoch, and its first poll's numbers are ignored.
  EXPECT_EQ(telemetry_status_fields(f.api, "{\"telemetry_epoch\":" + e + ",\"rtt_cs\":100}", "pc-b"),
            ",\"telemetry_epoch\":" + std::to_string(e0 + 2));
  // The loss sample of the media loop skips the first second after an epoch change.
  telemetry_loss_sample(f.api, 10);
  telemetry_loss_sample(f.api, 20);
  {
    std::lock_guard<std::mutex> l(f.state().mutex);
    EXPECT_EQ(f.state().rtt.values, std::vector<double>{25});
    EXPECT_EQ(f.state().loss.values, std::vector<double>{20});
  }
  // A busy telemetry lock (the panel writing a file) skips the sample instead of waiting.
  {
    std::lock_guard<std::mutex> busy(f.api.lock);
    std::thread([&f] { telemetry_loss_sample(f.api, 30); }).join();
  }
  std::lock_guard<std::mutex> l(f.state().mutex);
  EXPECT_EQ(f.state().loss.values, std::vector<double>{20});
}

TEST(TelemetryApi, SettingsPromptAtMostEvery15sAndLinkRequests) {
  Fixture f(true);
  EXPECT_FALSE(telemetry_settings_request(f.api, false));  // no panel
  EXPECT_TRUE(telemetry_settings_request(f.api, true));
  f.clock.advance_ms(14999);
  EXPECT_FALSE(telemetry_settings_request(f.api, true));
  f.clock.advance_ms(1);
  EXPECT_TRUE(telemetry_settings_request(f.api, true));

  EXPECT_EQ(telemetry_link_id(f.api), "");
  kvtest::write_file(f.dir.file("telemetry-id"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(telemetry_link_id(f.api), "0123456789abcdef0123456789abcdef");
  const std::uint64_t epoch = f.api.epoch;
  EXPECT_EQ(telemetry_link_forget(f.api), std::make_pair(true, std::string("0123456789abcdef0123456789abcdef")));
  EXPECT_EQ(f.api.epoch, epoch + 1);
  Fixture none(false, false);
  EXPECT_FALSE(telemetry_settings_request(none.api, true));
  const std::uint64_t before = none.api.epoch;
  EXPECT_EQ(telemetry_link_forget(none.api), std::make_pair(true, std::string()));
  EXPECT_EQ(none.api.epoch, before + 1);
}

TEST(TelemetryApi, FirstSetupTimedOnceWhileTheEpochHolds) {
  Fixture f(true);
  telemetry_setup_arm(f.api);
  f.clock.advance_ms(42000);
  telemetry_setup_passed(f.api);
  {
    std::lock_guard<std::mutex> l(f.state().mutex);
    EXPECT_EQ(f.state().current.setup_seconds, 42);
    EXPECT_EQ(f.state().current.setup_completed, 1);
  }
  EXPECT_EQ(kvtest::read_file(f.dir.file("telemetry-setup")), "1");
  // Reported once ever: a later run's pass adds nothing.
  Fixture g(true);
  kvtest::write_file(g.dir.file("telemetry-setup"), "1");
  telemetry_setup_arm(g.api);
  telemetry_setup_passed(g.api);
  std::lock_guard<std::mutex> l(g.state().mutex);
  EXPECT_EQ(g.state().current.setup_seconds, -1);
}

TEST(TelemetryApi, EndpointSetting) {
  Endpoint e;
  EXPECT_TRUE(telemetry_endpoint_parse("https://127.0.0.1:8443", e));
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 8443);
  EXPECT_TRUE(telemetry_endpoint_parse("https://usage.example", e));
  EXPECT_EQ(e.port, 443);
  for (const char* bad : {"", "http://127.0.0.1:80", "https://", "https://h:0", "https://h:70000", "https://h/path",
                          "https://user@h", "https://h:x"})
    EXPECT_FALSE(telemetry_endpoint_parse(bad, e)) << bad;
}

}  // namespace
}  // namespace kvtel
