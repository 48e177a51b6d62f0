// Usage sharing: periods, samples, the queue and the files on injected clocks; the record's JSON;
// the send log; the sender against a scripted local HTTPS endpoint (Python's, with a test CA).
#include "receiver/support/telemetry.h"
#include "receiver/support/telemetry_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kId = "0123456789abcdef0123456789abcdef";

// Waits (generously) until the condition holds under the state mutex.
template <class F>
bool wait_state(Telemetry& t, F f, int timeout_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(t.state()->mutex);
      if (f(*t.state())) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A post that records what it was given and answers the status set.
struct FakePost {
  std::mutex m;
  std::vector<std::string> bodies;
  std::vector<int> limits;
  int status = 200;
  PostFn fn() {
    return [this](const std::string& body, const std::string&, int limit, Abort&) {
      std::lock_guard<std::mutex> l(m);
      bodies.push_back(body);
      limits.push_back(limit);
      return status;
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(m);
    return bodies.size();
  }
};

Options fake(FakePost& p) {
  Options o;
  o.post = p.fn();
  return o;
}

// The record the sender would post, taken off the queue by hand.
std::vector<Telemetry::QueuedRecord> queued(Telemetry& t) {
  std::lock_guard<std::mutex> l(t.state()->mutex);
  return {t.state()->queue.begin(), t.state()->queue.end()};
}

TEST(TelemetryState, PeriodLengthsAndTheQueueLimit) {
  struct Case {
    std::int64_t elapsed;
    int hours;
  };
  for (const Case c : {Case{3600, 1}, Case{3601, 2}, Case{200 * 3600, 168}, Case{7200, 2}}) {
    kvtest::TempDir dir;
    FakePost p;
    p.status = 503;  // nothing leaves the queue
    Telemetry t(dir.path(), k_version, true, fake(p));
    t.roll_period(1000, false);
    t.roll_period(1000 + 3599, false);  // the watcher's last roll before the hour
    EXPECT_TRUE(queued(t).empty()) << c.elapsed;
    t.roll_period(1000 + c.elapsed, false);
    ASSERT_EQ(queued(t).size(), 1u) << c.elapsed;
    EXPECT_EQ(queued(t)[0].record.period_hours, c.hours) << c.elapsed;
  }
  kvtest::TempDir dir;
  FakePost p;
  p.status = 503;
  Telemetry t(dir.path(), k_version, true, fake(p));
  // 25 forced periods: the newest 24 stay.
  for (int i = 0; i < 25; ++i) t.roll_period(10 + i, true);
  const auto q = queued(t);
  ASSERT_EQ(q.size(), 24u);
  EXPECT_EQ(q.front().sequence, 2u);
  EXPECT_EQ(q.back().sequence, 25u);
}

TEST(TelemetryState, SampleRulesAndUpperMiddleMedians) {
  SampleList l{100, {}};
  for (double v : {kNaN, std::numeric_limits<double>::infinity(), -1.0, 250.0, 5.0}) l.add(v);
  EXPECT_EQ(l.values, (std::vector<double>{100, 5}));
  SampleList full{10000, {}};
  for (int i = 0; i < 4096; ++i) full.add(i);
  full.add(9999);
  ASSERT_EQ(full.values.size(), 2049u);
  EXPECT_EQ(full.values.front(), 2048);
  EXPECT_EQ(median({3, 1, 2, 4}), 3);  // the upper of the two middle values
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_TRUE(std::isnan(median({})));

  kvtest::TempDir dir;
  FakePost p;
  p.status = 503;
  Telemetry t(dir.path(), k_version, true, fake(p));
  t.roll_period(0, false);
  t.add_link_samples(25000, -3);  // stored as 10000; the negative loss is ignored
  t.add_link_samples(10.4, 2);
  t.add_send_samples(kNaN, 1.5);
  t.add_crashes(5000);
  t.add_golive();
  t.add_link_drop();
  t.set_mode(true);
  t.roll_period(3600, false);
  const TelemetryRecord r = queued(t).at(0).record;
  EXPECT_EQ(r.link_rtt_ms, 10000);  // upper middle of {10.4, 10000}
  EXPECT_EQ(r.link_loss_pct, 2);
  EXPECT_TRUE(std::isnan(r.send_encode_ms));
  EXPECT_EQ(r.send_late_pct, 1.5);
  EXPECT_EQ(r.crashes, 1000);
  EXPECT_EQ(r.golive_count, 1);
  EXPECT_EQ(r.link_drops, 1);
  EXPECT_EQ(r.mode, "card");
  // The next period starts empty: no round trip, so no link_rtt_ms in its record.
  t.roll_period(7200, false);
  EXPECT_EQ(queued(t).at(1).record.link_rtt_ms, -1);
  EXPECT_EQ(telemetry_record_json(kId, k_version, queued(t).at(1).record).find("link_rtt_ms"), std::string::npos);
}

TEST(TelemetryRecordJson, GoldenOrderNumbersAndAbsentValues) {
  TelemetryRecord r;
  r.mode = "network";
  r.setup_completed = 1;
  r.setup_seconds = 100000;
  r.link_drops = 3;
  r.link_rtt_ms = 25;
  r.link_loss_pct = 12.345;
  r.send_encode_ms = 5000;
  r.send_late_pct = 0.05;
  r.crashes = 2;
  r.golive_count = 20000;
  EXPECT_EQ(telemetry_record_json(kId, "1.1.0", r),
            "{\"install_id\":\"" + kId +
                "\",\"version\":\"1.1.0\",\"telemetry_on\":true,\"period_hours\":1,\"mode\":\"network\","
                "\"setup_completed\":true,\"setup_seconds\":86400,\"link_drops\":3,\"link_rtt_ms\":25,"
                "\"link_loss_pct\":12.35,\"send_encode_ms\":1000.00,\"send_late_pct\":0.05,\"crashes\":2,"
                "\"golive_count\":10000}");
  const TelemetryRecord fresh;
  EXPECT_EQ(telemetry_record_json(kId, "1.1.0", fresh),
            "{\"install_id\":\"" + kId +
                "\",\"version\":\"1.1.0\",\"telemetry_on\":true,\"period_hours\":1,\"link_drops\":0,\"crashes\":0,"
                "\"golive_count\":0}");
  TelemetryRecord off;
  off.telemetry_on = false;
  off.period_hours = 0;
  off.mode = "card";
  EXPECT_EQ(telemetry_record_json(kId, "1.1.0", off),
            "{\"install_id\":\"" + kId + "\",\"version\":\"1.1.0\",\"telemetry_on\":false,\"period_hours\":0}");
  for (const char* v : {"1.1", "1.1.0.0", "1.1.00000", "1234.1.0", "1.1.x", ""})
    EXPECT_EQ(telemetry_record_json(kId, v, fresh), "") << v;
  for (const std::string& id : {std::string(32, 'A'), kId + "0", kId.substr(1)})
    EXPECT_EQ(telemetry_record_json(id, "1.1.0", fresh), "") << id;
}

TEST(TelemetryFiles, IdMarkersAndLinks) {
  kvtest::TempDir dir;
  const std::string id_path = dir.file("telemetry-id");
  EXPECT_EQ(install_id_load(dir.path(), false), "");
  // A stale temporary file from an interrupted write is no obstacle.
  kvtest::write_file(id_path + ".tmp", "junk");
  const std::string made = install_id_load(dir.path(), true);
  ASSERT_TRUE(is_install_id(made));
  EXPECT_EQ(install_id_load(dir.path(), false), made);
  EXPECT_FALSE(kvtest::exists(id_path + ".tmp"));
  // 32 upper-case digits are no id, and one is made in their place; 33 characters likewise.
  for (const std::string& bad : {std::string(32, 'A'), made + "0"}) {
    kvtest::write_file(id_path, bad);
    EXPECT_EQ(install_id_load(dir.path(), false), "") << bad;
    const std::string fresh = install_id_load(dir.path(), true);
    EXPECT_TRUE(is_install_id(fresh));
    EXPECT_EQ(kvtest::read_file(id_path), fresh);
  }
  // A link at telemetry-id is not read through, and a new id replaces the link, not its target.
  kvtest::write_file(dir.file("elsewhere"), kId);
  kvos::remove_file(id_path);
  kvtest::make_symlink(dir.file("elsewhere"), id_path);
  EXPECT_EQ(install_id_load(dir.path(), false), "");
  EXPECT_TRUE(is_install_id(install_id_load(dir.path(), true)));
  EXPECT_EQ(kvtest::read_file(dir.file("elsewhere")), kId);

  const std::string choice = dir.file("telemetry-choice");
  EXPECT_EQ(marker_file_state(choice), 0);
  for (const auto& [text, state] : std::vector<std::pair<std::string, int>>{{"0", 2}, {"1", 3}, {"1\n", 1}, {"yes", 1}}) {
    kvtest::write_file(choice, text);
    EXPECT_EQ(marker_file_state(choice), state) << text;
    EXPECT_EQ(telemetry_choice_on(dir.path()), state == 3) << text;
  }
  kvos::remove_file(choice);
  kvtest::write_file(dir.file("choice-target"), "1");
  kvtest::make_symlink(dir.file("choice-target"), choice);
  EXPECT_FALSE(telemetry_choice_on(dir.path()));

  const std::string marker = dir.file("telemetry-receiver-crash");
  EXPECT_FALSE(max_marker_update(marker, 0));
  EXPECT_TRUE(max_marker_update(marker, 500));
  EXPECT_FALSE(max_marker_update(marker, 500));
  EXPECT_FALSE(max_marker_update(marker, 499));
  EXPECT_TRUE(max_marker_update(marker, 501));
  EXPECT_EQ(kvtest::read_file(marker), "501");
}

TEST(TelemetryFiles, SendLogKeepsTwoHundredLinesAndRestartsAbove64KiB) {
  kvtest::TempDir dir;
  const std::string log = dir.file("telemetry-send.log");
  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "line " + std::to_string(i) + "\r\n";
  kvtest::write_file(log, lines);
  ASSERT_TRUE(telemetry_send_log_tail(dir.path(), "new\r\n"));
  const std::string kept = kvtest::read_file(log);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 200);
  EXPECT_EQ(kept.rfind("line 51\r\n", 0), 0u);
  EXPECT_EQ(kept.substr(kept.size() - 5), "new\r\n");
  // A last line without its end gets one before the new line.
  kvtest::write_file(log, "old");
  ASSERT_TRUE(telemetry_send_log_tail(dir.path(), "new\r\n"));
  EXPECT_EQ(kvtest::read_file(log), "old\r\nnew\r\n");
  // A log above 64 KiB (here 1 MB) is replaced by the new line alone.
  kvtest::write_file(log, std::string(1000000, 'x') + "\r\n");
  ASSERT_TRUE(telemetry_send_log_tail(dir.path(), "new\r\n"));
  EXPECT_EQ(kvtest::read_file(log), "new\r\n");
}

TEST(TelemetryState, OffRecordOwedOnlyAfterAnIdAndNeverTwice) {
  kvtest::TempDir dir;
  FakePost p;
  {
    // Off without an id: nothing is owed.
    kvtest::write_file(dir.file("telemetry-choice"), "0");
    Telemetry t(dir.path(), k_version, false, fake(p));
    t.roll_period(0, false);
    t.flush_wait(1);
  }
  EXPECT_EQ(p.count(), 0u);
  kvtest::write_file(dir.file("telemetry-id"), kId);
  {
    Telemetry t(dir.path(), k_version, false, fake(p));
    t.roll_period(0, false);
    ASSERT_TRUE(wait_state(t, [](const Telemetry::State& s) { return s.off_sent && !s.in_flight; }));
    EXPECT_TRUE(kvtest::exists(dir.file("telemetry-off-sent")));
    t.request_off_record();  // already sent: not owed again
    t.flush_wait(60);
  }
  ASSERT_EQ(p.count(), 1u);
  EXPECT_EQ(p.bodies[0], "{\"install_id\":\"" + kId + "\",\"version\":\"1.1.0\",\"telemetry_on\":false,\"period_hours\":0}");
  EXPECT_FALSE(kvtest::exists(dir.file("telemetry-send.log")));
  {
    Telemetry t(dir.path(), k_version, false, fake(p));
    t.roll_period(0, false);
    t.flush_wait(1);
  }
  EXPECT_EQ(p.count(), 1u);
}

TEST(TelemetryState, ExitFlushSendsTheOpenPeriodWithTheShortLimit) {
  kvtest::TempDir dir;
  FakePost p;
  Telemetry t(dir.path(), k_version, true, fake(p));
  t.roll_period(100, false);
  t.add_link_drop();
  t.flush_wait(100 + 20 * 60);  // 20 minutes of sharing
  ASSERT_EQ(p.count(), 1u);
  EXPECT_EQ(p.limits[0], 3000);
  EXPECT_NE(p.bodies[0].find("\"period_hours\":1,\"link_drops\":1"), std::string::npos) << p.bodies[0];
  const std::string id = kvtest::read_file(dir.file("telemetry-id"));
  EXPECT_NE(p.bodies[0].find(id), std::string::npos);
  // After the flush nothing is recorded and forget refuses.
  t.add_link_drop();
  std::string old;
  EXPECT_FALSE(t.forget(old).second);
}

TEST(TelemetryState, ChangingTheChoiceClearsTheQueueAndForgetRemovesTheId) {
  kvtest::TempDir dir;
  FakePost p;
  p.status = 503;
  Telemetry t(dir.path(), k_version, true, fake(p));
  t.roll_period(0, true);
  ASSERT_TRUE(wait_state(t, [](const Telemetry::State& s) { return s.next_send == 600 && !s.in_flight; }));
  t.changed(false);
  t.changed(true);
  EXPECT_TRUE(queued(t).empty());
  {
    std::lock_guard<std::mutex> l(t.state()->mutex);
    EXPECT_FALSE(t.state()->off_pending);  // never from changed()
  }
  std::string old;
  kvtest::write_file(dir.file("telemetry-id.tmp"), "stale");
  const auto [removed, reset] = t.forget(old);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(reset);
  EXPECT_TRUE(is_install_id(old));
  EXPECT_FALSE(kvtest::exists(dir.file("telemetry-id")));
  EXPECT_FALSE(kvtest::exists(dir.file("telemetry-id.tmp")));
  EXPECT_EQ(t.install_id(), "");
}

TEST(TelemetryState, ACrashLayerDumpCountedOnceOnlyWhenNewerThanTheChoice) {
  kvtest::TempDir dir;
  const std::string folder = dir.file("data");
  // A real dump: the crash layer's probe program crashes in the folder.
  const char* old = std::getenv("ASAN_OPTIONS");
  kvtest::Child probe({KV_CRASH_PROBE, folder, "segv", dir.file("stderr.txt")},
                      {std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : "") +
                       "handle_segv=0:allow_user_segv_handler=1"});
  ASSERT_EQ(probe.read_line(30000).value_or(""), "ready");
  probe.wait(60000);
  const std::vector<kvcore::FileEntry> dumps = kvcore::list_files(folder, "crash-receiver-*.dmp");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string choice = folder + "/telemetry-choice";
  kvtest::write_file(choice, "1");
  const auto dump_time = std::filesystem::last_write_time(folder + "/" + dumps[0].name);
  FakePost p;
  p.status = 503;
  {
    // The user opted in after the crash: it is not counted.
    std::filesystem::last_write_time(choice, dump_time + std::chrono::seconds(60));
    Telemetry t(folder, k_version, true, fake(p));
    EXPECT_FALSE(count_previous_crash(t, folder));
  }
  std::filesystem::last_write_time(choice, dump_time - std::chrono::seconds(60));
  for (bool expect : {true, false}) {  // counted once
    Telemetry t(folder, k_version, true, fake(p));
    EXPECT_EQ(count_previous_crash(t, folder), expect);
    t.roll_period(0, true);
    EXPECT_EQ(queued(t).at(0).record.crashes, expect ? 1 : 0);
  }
  // Sharing off: never counted.
  kvos::remove_file(folder + "/telemetry-receiver-crash");
  Telemetry off(folder, k_version, false, fake(p));
  EXPECT_FALSE(count_previous_crash(off, folder));
}

// --- the sender against a local HTTPS endpoint ---

class TelemetryEndpoint : public ::testing::Test {
 protected:
  void start(const std::string& statuses) {
    server_ = std::make_unique<kvtest::Child>(std::vector<std::string>{
        "/usr/bin/python3", kvtest::source_dir() + "/receiver/support/testdata/telemetry_server.py", kvtest::peer_path(pki_.path()),
        "--statuses", statuses});
    const std::optional<std::string> line = server_->read_line(60000);
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0) << "the HTTPS endpoint did not start";
    endpoint_.host = "127.0.0.1";
    endpoint_.port = std::stoi(line->substr(5));
    endpoint_.ca_file = pki_.file("ca.pem");
  }
  Options real() {
    Options o;
    const kvtel::Endpoint e = endpoint_;
    o.post = [this, e](const std::string& body, const std::string& ua, int limit, Abort& abort) {
      const int status = telemetry_post(body, ua, limit, abort, e);
      returned_at_ = std::chrono::steady_clock::now();
      return status;
    };
    return o;
  }
  std::string next_request() {
    const std::optional<std::string> line = server_->read_line(30000);
    return line ? *line : std::string();
  }

  kvtest::TempDir pki_, dir_;
  std::unique_ptr<kvtest::Child> server_;
  kvtel::Endpoint endpoint_;
  std::atomic<std::chrono::steady_clock::time_point> returned_at_{};
};

TEST_F(TelemetryEndpoint, AnswersDecideWhetherTheRecordStaysAndWhenItIsTriedAgain) {
  // 201, 404 and 301 remove the record; 429, 503 and no answer keep it for ten minutes.
  start("201,404,301,429,503,close,503,200");
  Telemetry t(dir_.path(), k_version, true, real());
  std::int64_t now = 1000;
  t.roll_period(now, false);
  struct Step {
    const char* answer;
    bool removed;
  };
  const Step steps[] = {{"201", true}, {"404", true}, {"301", true}, {"429", false}, {"503", false}, {"close", false}};
  for (const Step& s : steps) {
    now += 3600;
    t.roll_period(now, false);
    const std::string request = next_request();
    EXPECT_EQ(request.rfind("POST /functions/v1/korvanel-beta/telemetry ua=Korvanel-Receiver/1.1.0 "
                            "type=application/json cookie=None body={\"install_id\":", 0),
              0u)
        << s.answer << ": " << request;
    ASSERT_TRUE(wait_state(t, [](const Telemetry::State& st) { return !st.in_flight && !st.wake; })) << s.answer;
    std::lock_guard<std::mutex> l(t.state()->mutex);
    EXPECT_EQ(t.state()->queue.empty(), s.removed) << s.answer;
    EXPECT_EQ(t.state()->next_send, s.removed ? 0 : now + 600) << s.answer;
    if (!s.removed) t.state()->queue.clear();  // one record at a time keeps the steps apart
  }
  // A kept record leaves again only once ten minutes have passed on the period clock.
  now += 3600;
  t.roll_period(now, false);
  EXPECT_NE(next_request().find("body={"), std::string::npos);  // answered 503
  ASSERT_TRUE(wait_state(t, [](const Telemetry::State& st) { return !st.in_flight && !st.wake; }));
  t.roll_period(now + 599, false);
  {
    std::lock_guard<std::mutex> l(t.state()->mutex);
    EXPECT_FALSE(t.state()->wake);
    EXPECT_EQ(t.state()->queue.size(), 1u);
  }
  t.roll_period(now + 600, false);
  EXPECT_NE(next_request().find("body={"), std::string::npos);  // answered 200
  ASSERT_TRUE(wait_state(t, [](const Telemetry::State& st) { return st.queue.empty() && !st.in_flight; }));
  // One log line per attempt, with the status or the error.
  const std::string log = kvtest::read_file(dir_.file("telemetry-send.log"));
  for (const char* part : {" status=201 records=1 waiting=1\r\n", " status=404 ", " status=301 ", " status=429 ",
                           " status=503 ", " error=network records=1 waiting=1\r\n", " status=200 "})
    EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

TEST_F(TelemetryEndpoint, AHangingEndpointIsLeftAtOnceWhenSharingIsTurnedOff) {
  start("hang");
  kvtest::write_file(dir_.file("telemetry-choice"), "1");
  TelemetryApi api;
  telemetry_api_start(api, dir_.path(), Telemetry::make(dir_.path(), k_version, true, real()));
  Telemetry& t = *api.telemetry;
  t.roll_period(0, true);
  ASSERT_NE(next_request().find("body={"), std::string::npos);  // the request is out; no answer comes
  ASSERT_TRUE(wait_state(t, [](const Telemetry::State& s) { return s.in_flight != nullptr; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(api_telemetry(api, "POST", "{\"on\":0}").first, 200);
  // The hanging POST's own return: the "off" record that follows may be in flight again at once,
  // so the state's in-flight word is no sign of it.
  const auto deadline = asked + std::chrono::seconds(30);
  while (returned_at_.load() == std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(returned_at_.load(), std::chrono::steady_clock::time_point{});
  const double ms = std::chrono::duration<double, std::milli>(returned_at_.load() - asked).count();
  std::printf("the POST ended %.2f ms after {\"on\":0}\n", ms);
  // Looked at every 5 ms (bench/telemetry_abort_bench times it); here only far below the 10 s
  // limit, which holds on a loaded machine too.
  EXPECT_LT(ms, 1000.0);
  // An aborted attempt leaves no log line.
  EXPECT_FALSE(kvtest::exists(dir_.file("telemetry-send.log")));
}

}  // namespace
}  // namespace kvtel
