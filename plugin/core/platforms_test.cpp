// Classifying stream destinations: every platform row, the URL's parts, private and public hosts.
#include "plugin/core/platforms.h"

#include <gtest/gtest.h>

#include "testing/obs/fake_frontend.h"
#include "testing/obs/obs_host.h"
#include "testing/obs/test_sources.h"

namespace {

using kvplugin::classify_destination;
constexpr int kPriv = kvplugin::kDestinationPrivate;
constexpr int kPub = kvplugin::kDestinationPublic;

// One classification: the two inputs, then the expected kind, label and protocol. Null is not
// allowed in any of the strings.
struct Case {
  const char* service;
  const char* server;
  int kind;
  const char* label;
  const char* protocol;
};

// Every row is checked even after one fails, and each message carries the row's inputs, since the
// line number of a failure in this loop is the same for all rows.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    const kvplugin::DestinationClass d = classify_destination(c->service, c->server);
    EXPECT_EQ(d.kind, c->kind) << c->service << " | " << c->server;
    EXPECT_EQ(d.label, c->label) << c->service << " | " << c->server;
    EXPECT_EQ(d.protocol, c->protocol) << c->service << " | " << c->server;
  }
}

TEST(ClassifyDestination, EveryPlatformRowByHostAndByServiceName) {
  // The first 21 rows follow the platform table in order with an empty service name, so that the
  // host alone has to match. A platform added to the table needs a row here. In the last rows
  // "kick twitch" gives Twitch although its host is YouTube's: the name is searched before the
  // host, and "twitch" stands before "kick" in the table.
  const Case cases[] = {
      {"", "rtmp://live.twitch.tv/app", kPub, "Twitch", "rtmp"},
      {"", "rtmps://fa723fc1b171.global-contribute.live-video.net/app", kPub, "Twitch/Kick", "rtmps"},
      {"", "rtmp://a.rtmp.youtube.com/live2", kPub, "YouTube", "rtmp"},
      {"", "rtmp://youtu.be/x", kPub, "YouTube", "rtmp"},
      {"", "rtmp://push.tiktokcdn.com/live", kPub, "TikTok", "rtmp"},
      {"", "rtmps://ingest.kick.com/app", kPub, "Kick", "rtmps"},
      {"", "rtmps://live-api-s.facebook.com:443/rtmp/", kPub, "Facebook", "rtmps"},
      {"", "rtmp://edge.fbcdn.net/x", kPub, "Facebook", "rtmp"},
      {"", "rtmps://edgetee-upload.instagram.com:443/rtmp/", kPub, "Instagram", "rtmps"},
      {"", "rtmp://live.restream.io/live", kPub, "Restream", "rtmp"},
      {"", "rtmp://ingest.twitter.com/x", kPub, "X", "rtmp"},
      {"", "rtmp://ca.pscp.tv:80/x", kPub, "X", "rtmp"},
      {"", "rtmp://live.periscope.tv/x", kPub, "X", "rtmp"},
      {"", "rtmp://livepush.trovo.live/live/", kPub, "Trovo", "rtmp"},
      {"", "rtmps://x.linkedin.com/live", kPub, "LinkedIn", "rtmps"},
      {"", "rtmp://rtmp.rumble.com/live", kPub, "Rumble", "rtmp"},
      {"", "rtmp://stream.dlive.tv/live", kPub, "DLive", "rtmp"},
      {"", "rtmp://live.streamlabs.com/x", kPub, "Streamlabs", "rtmp"},
      {"", "rtmp://live.castr.io/static", kPub, "Castr", "rtmp"},
      {"", "rtmps://rtmp-global.cloud.vimeo.com:443/live", kPub, "Vimeo", "rtmps"},
      {"", "rtmp://publish.dailymotion.com/publish-dm", kPub, "Dailymotion", "rtmp"},
      // The service name is looked at first, and in table order ("twitch" before "kick").
      {"Twitch", "rtmp://192.168.1.5/live", kPub, "Twitch", "rtmp"},
      {"YouTube - RTMPS", "", kPub, "YouTube", ""},
      {"kick twitch", "rtmp://x.youtube.com/", kPub, "Twitch", "rtmp"},
      {"", "RTMP://LIVE.TWITCH.TV/app", kPub, "Twitch", "rtmp"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(ClassifyDestination, PrivateHostsAndTheUrlsParts) {
  const Case cases[] = {
      {"", "rtmp://user@host:1935/app", kPriv, "host", "rtmp"},
      {"", "rtmp://a@b@media.lan:1935/app", kPriv, "media.lan", "rtmp"},
      {"", "srt://[fd00::1]:9000", kPriv, "fd00::1", "srt"},
      {"", "srt://[2001:db8::1]:9000", kPub, "2001:db8::1", "srt"},
      {"", "srt://[::1]:9000?latency=20", kPriv, "::1", "srt"},
      {"", "rtmp://fe80::1/x", kPriv, "fe80::1", "rtmp"},
      {"", "rtmp://10.0.0.1/live", kPriv, "10.0.0.1", "rtmp"},
      {"", "rtmp://127.0.0.1:1935/live", kPriv, "127.0.0.1", "rtmp"},
      {"", "rtmp://100.64.0.1/live", kPriv, "100.64.0.1", "rtmp"},
      {"", "rtmp://100.128.0.1/live", kPub, "100.128.0.1", "rtmp"},
      {"", "rtmp://169.254.9.9/live", kPriv, "169.254.9.9", "rtmp"},
      {"", "rtmp://172.31.255.255/live", kPriv, "172.31.255.255", "rtmp"},
      {"", "rtmp://172.32.0.1/live", kPub, "172.32.0.1", "rtmp"},
      {"", "rtmp://192.168.0.9#x", kPriv, "192.168.0.9", "rtmp"},
      {"", "rtmp://192.168.0.256/live", kPub, "192.168.0.256", "rtmp"},
      {"", "rtmp://8.8.8.8/live", kPub, "8.8.8.8", "rtmp"},
      {"", "localhost:1935/live", kPriv, "localhost", "rtmp"},
      {"", "rtmp://obsbox/live", kPriv, "obsbox", "rtmp"},
      {"", "rtmp://box.local/live", kPriv, "box.local", "rtmp"},
      {"", "rtmp://box.home/live", kPriv, "box.home", "rtmp"},
      {"", "rtmp://box.internal/live", kPriv, "box.internal", "rtmp"},
      {"", "rtmp://box.home.arpa/live", kPriv, "box.home.arpa", "rtmp"},
      {"", "rtmp://desk.tail1234.ts.net/live", kPriv, "desk.tail1234.ts.net", "rtmp"},
      {"", "rtmp://example.com/live", kPub, "example.com", "rtmp"},
      {"", "verylongscheme://example.com/", kPub, "example.com", "verylon"},
      {"My server", "", kPub, "My server", ""},
      {"", "", kPub, "a custom server", ""},
      {"", "rtmp:///live", kPub, "a custom server", "rtmp"},
  };
  check(std::begin(cases), std::end(cases));
  // The host has 202 characters and is first cut to 127, then the label to 47: "x." and 45 times
  // 'a'. It stays public because the cut host still has its dot and ends in none of the private
  // suffixes.
  const std::string long_host(200, 'a');
  const auto d = classify_destination("", "rtmp://x." + long_host + "/x");
  EXPECT_EQ(d.label, "x." + std::string(45, 'a'));
  EXPECT_EQ(d.kind, kPub);
}

}  // namespace

namespace {

// The "out" summary from OBS's outputs: none active with a service set up for later, and OBS
// reporting a stream that no output shows (unknown); a summary of 1000 ms or more is stale.
class OutSummary : public kvtest::ObsHostTest {};

TEST_F(OutSummary, NextServiceUnknownStreamsAndStaleness) {
  kvtest::FakeFrontend frontend;
  obs_data_t* settings = obs_data_create_from_json(R"({"server":"rtmp://192.168.1.5/live","key":"k"})");
  obs_service_t* service = kvtest::make_service(settings);
  // The test gives up only its own reference to the settings; the service goes on using them.
  obs_data_release(settings);
  frontend.service = service;
  kvplugin::out_summary_tick(frontend, 10'000, false);
  // The first closing brace ends "next", the second the whole "out" object. The same ending fits
  // both summaries below because the service does not change between them.
  const std::string next = R"(,"next":{"kind":"private","label":"192.168.1.5","proto":"rtmp"}})";
  EXPECT_EQ(kvplugin::out_summary_latest(10'000), R"(,"out":{"dests":[],"live":false,"public":false)" + next);
  EXPECT_EQ(kvplugin::out_summary_latest(10'999), kvplugin::out_summary_latest(10'000));
  EXPECT_EQ(kvplugin::out_summary_latest(11'000), "") << "stale";
  // The fake frontend now reports a stream although no output is active. The summary then assumes
  // the worst, live and public, and marks itself as not known.
  frontend.streaming = true;
  kvplugin::out_summary_tick(frontend, 20'000, false);
  EXPECT_EQ(kvplugin::out_summary_latest(20'000),
            R"(,"out":{"dests":[],"live":true,"public":true,"known":false)" + next);
  frontend.streaming = false;
  // Taken from the frontend before the tick, which must then leave out "next". With streaming
  // false as well, the transition argument alone makes this summary unknown.
  frontend.service = nullptr;
  kvplugin::out_summary_tick(frontend, 30'000, true);
  EXPECT_EQ(kvplugin::out_summary_latest(30'000), R"(,"out":{"dests":[],"live":true,"public":true,"known":false})")
      << "a stream starting or stopping";
  // The service belongs to the test, and the frontend no longer points to it by now.
  obs_service_release(service);
}

}  // namespace

namespace {

// The outputs behind the summary come from an enumeration kept for 2000 ms as weak references: a
// new output shows at the next enumeration, one removed meanwhile makes that summary unknown and
// brings the enumeration forward, and more than 64 outputs can never be known.
TEST_F(OutSummary, OutputsComeFromAnEnumerationKeptForTwoSeconds) {
  kvtest::register_dummy_output();
  kvtest::FakeFrontend frontend;
  // The cache and the summary are shared by the whole process and outlast a test, so anything left
  // by an earlier one is dropped first.
  kvplugin::out_summary_stop();
  std::vector<obs_output_t*> outputs;
  std::vector<obs_service_t*> services;
  // Makes an output with its own service and starts it, because the summary lists only active
  // outputs. The two vectors own the references until the end of the test; the returned pointer is
  // not an extra one.
  auto add = [&](const char* server) {
    obs_data_t* settings = obs_data_create_from_json((std::string(R"({"server":")") + server + R"(","key":"k"})").c_str());
    obs_service_t* service = kvtest::make_service(settings);
    obs_data_release(settings);
    obs_output_t* out =
        obs_output_create(kvtest::kDummyOutput, ("kv-out-" + std::to_string(outputs.size())).c_str(), nullptr, nullptr);
    obs_output_set_service(out, service);
    EXPECT_TRUE(obs_output_start(out));
    outputs.push_back(out);
    services.push_back(service);
    return out;
  };
  // "main" is false in both texts, since neither output is the one the frontend gives as its
  // streaming output.
  const std::string home = R"({"kind":"private","label":"192.168.1.5","proto":"rtmp","main":false})";
  const std::string web = R"({"kind":"public","label":"live.example.com","proto":"rtmps","main":false})";
  add("rtmp://192.168.1.5/live");
  kvplugin::out_summary_tick(frontend, 10'000, false);
  EXPECT_EQ(kvplugin::out_summary_latest(10'000), R"(,"out":{"dests":[)" + home + R"(],"live":true,"public":false})");

  obs_output_t* second = add("rtmps://live.example.com/app");
  // The enumeration at 10000 holds until 12000. One millisecond before that the second output is
  // already active but not yet in the list; the next tick, at 12000, finds it.
  kvplugin::out_summary_tick(frontend, 11'999, false);
  EXPECT_EQ(kvplugin::out_summary_latest(11'999), R"(,"out":{"dests":[)" + home + R"(],"live":true,"public":false})")
      << "not enumerated again yet";
  kvplugin::out_summary_tick(frontend, 12'000, false);
  EXPECT_EQ(kvplugin::out_summary_latest(12'000),
            R"(,"out":{"dests":[)" + web + "," + home + R"(],"live":true,"public":true})")
      << "in OBS's order, the newest first";

  obs_output_stop(second);
  // This gives up the test's last reference, so the weak one in the cache no longer resolves. The
  // pointer also leaves the vector, or the cleanup below would release it twice. The service stays
  // in its own vector until the end.
  obs_output_release(second);
  outputs.pop_back();
  // Well before the next enumeration, due at 14000. The missing output makes the summary unknown
  // and sets the next enumeration to 12250, so the tick at 12500 lists the outputs afresh and
  // "known":false is gone.
  kvplugin::out_summary_tick(frontend, 12'250, false);
  EXPECT_EQ(kvplugin::out_summary_latest(12'250),
            R"(,"out":{"dests":[)" + home + R"(],"live":true,"public":false,"known":false})")
      << "an output went away since the enumeration";
  kvplugin::out_summary_tick(frontend, 12'500, false);
  EXPECT_EQ(kvplugin::out_summary_latest(12'500), R"(,"out":{"dests":[)" + home + R"(],"live":true,"public":false})")
      << "enumerated again at once";

  std::size_t count = 0;
  // Counts all of OBS's outputs, not just this test's, since the limit applies to all of them. The
  // comma expression raises the count and returns true to go on.
  obs_enum_outputs([](void* p, obs_output_t*) { return ++*static_cast<std::size_t*>(p), true; }, &count);
  std::vector<obs_output_t*> idle;
  // Fills up to 65 outputs, one more than the cache holds: with one present, 64 are added. They
  // are never started, which shows that idle outputs use up places too.
  for (; count <= kvplugin::kOutSummaryOutputs; ++count)
    idle.push_back(obs_output_create(kvtest::kDummyOutput, ("kv-idle-" + std::to_string(count)).c_str(), nullptr,
                                     nullptr));
  // Exactly 2000 ms after the enumeration at 12500, so the outputs are listed again and the idle
  // ones are met.
  kvplugin::out_summary_tick(frontend, 14'500, false);
  EXPECT_NE(kvplugin::out_summary_latest(14'500).find(R"("known":false)"), std::string::npos)
      << "more than 64 outputs: " << kvplugin::out_summary_latest(14'500);

  kvplugin::out_summary_stop();
  // Asked at the very time of the last summary, so an empty answer means that it was dropped and
  // not that it grew stale.
  EXPECT_EQ(kvplugin::out_summary_latest(14'500), "");
  for (obs_output_t* o : idle) obs_output_release(o);
  // The cache has let go of its weak references by now. An active output is stopped before its
  // last reference goes, and the services are released after the outputs that use them.
  for (obs_output_t* o : outputs) {
    obs_output_stop(o);
    obs_output_release(o);
  }
  for (obs_service_t* s : services) obs_service_release(s);
}

}  // namespace
