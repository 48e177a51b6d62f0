/*
 * Checks the network-free decisions of the SRT source by value, mostly as tables of inputs and
 * expected results. The functions keep nothing between calls, so their cases stand alone. The
 * retry schedule, the track check and the waiting count carry state from call to call, so in those
 * tests the order of the calls is part of what is checked, and a step put in between shifts the
 * results after it. Times are written in milliseconds in the tables and turned into nanoseconds
 * where a rule takes them.
 */
#include "plugin/sources/srt_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "plugin/sources/private_networks_test_support.h"
#include "testing/temp_dir.h"

namespace kvsources {
namespace {

// The address has to be the first thing in the bytes and has to end cleanly: a line end, a space
// or the end of the bytes may follow it, but letters run onto it make the whole text no address.
// Whatever does not pass gives loopback, never an error.
TEST(SrtListenAddress, FileBytesTable) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"192.168.1.20\n", "192.168.1.20"},
      {"192.168.1.20\r\n", "192.168.1.20"},
      {"10.1.2.3 trailing", "10.1.2.3"},
      {"172.16.0.9", "172.16.0.9"},
      {"172.32.0.9", "127.0.0.1"},      // outside 172.16/12
      {"100.100.1.2\n", "100.100.1.2"},  // the tailnet range
      {"8.8.8.8\n", "127.0.0.1"},        // public
      {"01.2.3.4", "127.0.0.1"},         // a leading zero is no dotted address
      {"192.168.1.256", "127.0.0.1"},
      {"", "127.0.0.1"},
      {"192.168.1.20" + std::string(28, 'x'), "127.0.0.1"},  // 40 bytes: the first 31 are no address
      {std::string(40, ' '), "127.0.0.1"},
  };
  // Both sides are compared as dotted text, so a failing case prints readable addresses next to
  // the file bytes.
  for (const Case& c : cases) EXPECT_EQ(ipv4_text(listen_address_from_file(c.bytes)), c.want) << c.bytes;
}

TEST(SrtListenAddress, FileIsReadOnlyWhileTheReceiverRuns) {
  kvtest::TempDir dir;
  EXPECT_EQ(read_listen_address(true, dir.path()), kLoopback) << "no file";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(dir.path() + "/listen-address.txt") << "192.168.1.20\n";
  EXPECT_EQ(ipv4_text(read_listen_address(true, dir.path())), "192.168.1.20");
  // The file still holds a usable private address here, so the flag alone must bring loopback
  // back.
  EXPECT_EQ(read_listen_address(false, dir.path()), kLoopback) << "no receiver running";
}

TEST(SrtListenerRetry, DelaysAndLoggedAttempts) {
  ListenerRetry r;
  // The delay doubles from 200 ms and is capped: after 3200 would come 6400, which becomes 5000
  // and stays there.
  const int delays[] = {200, 400, 800, 1600, 3200, 5000, 5000, 5000};
  for (int i = 0; i < 8; ++i) {
    const ListenerRetry::Step s = r.failed();
    EXPECT_EQ(s.attempt, i + 1);
    EXPECT_EQ(s.delay_ms, delays[i]);
    EXPECT_EQ(s.log, i < 5) << s.attempt;
  }
  std::vector<int> logged;
  // Eight failures are behind us, so i starts at 9 to stay equal to the attempt number.
  for (int i = 9; i <= 61; ++i)
    if (r.failed().log) logged.push_back(i);
  EXPECT_EQ(logged, (std::vector<int>{30, 60}));
  // The return value is the number of failures since the last open, here all 61. The same call
  // clears it, which is why the last two lines see 1 after one more failure and then 0.
  EXPECT_EQ(r.succeeded(), 61);
  EXPECT_EQ(r.failed().delay_ms, 200) << "the schedule starts over after an open";
  EXPECT_EQ(r.succeeded(), 1);
  EXPECT_EQ(r.succeeded(), 0);
}

TEST(SrtTrackNames, TitleSentDefaultTable) {
  struct Case {
    int track;
    const char* title;
    const char* sent;
    const char* name;
    const char* caption;
  } cases[] = {
      {1, "Music", "Game", "Music", "Track 1 - Music"},
      {2, "korvanel_audio_2", "", "Mic", "Track 2 - Mic"},
      {2, "korvanel_audio_2", "Voice", "Voice", "Track 2 - Voice"},
      {3, "Chat", "", "Chat", "Track 3 - Chat"},
      {1, "", "", "PC audio", "Track 1 - PC audio"},
      {4, "", "", "", "Track 4"},
      {5, "", "Alerts", "Alerts", "Track 5 - Alerts"},
  };
  for (const Case& c : cases) {
    const std::string name = track_name(c.track, c.title, c.sent);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(track_caption(c.track, name), c.caption);
  }
  // A long title is cut to 63 characters, so a name has a fixed upper length.
  EXPECT_EQ(track_name(3, std::string(100, 'a'), "").size(), 63u);
}

TEST(SrtTrackCheck, AppliesOnChangeAndWaitsForEmptyNames) {
  // The hash covers the count and each name with its terminating zero.
  EXPECT_NE(track_list_hash(2, {"ab", "c"}), track_list_hash(2, {"a", "bc"}));
  EXPECT_NE(track_list_hash(2, {"a", "b"}), track_list_hash(3, {"a", "b", ""}));
  TrackCheck c;
  // No tracks means nothing to apply, even on the very first check.
  EXPECT_FALSE(c.check(0, {}));
  EXPECT_TRUE(c.check(2, {"PC audio", "Mic"}));
  EXPECT_FALSE(c.check(2, {"PC audio", "Mic"})) << "the same list again";
  // The list differs from the applied one, but its third name is still empty and may yet arrive
  // over the control link. Five checks hold it back; the sixth applies it.
  for (int i = 0; i < kTrackNameRetries; ++i) EXPECT_FALSE(c.check(3, {"PC audio", "Mic", ""})) << i;
  EXPECT_TRUE(c.check(3, {"PC audio", "Mic", ""})) << "after five checks an empty name is taken as it is";
  EXPECT_TRUE(c.check(2, {"PC audio", "Mic"}));
  // Without the reset the next check would return false, since this list was applied just above.
  c.reset();
  EXPECT_TRUE(c.check(2, {"PC audio", "Mic"})) << "a new setup applies again";
}

TEST(SrtOffsetCorrection, MeanGainDeadbandAndLimit) {
  const std::int64_t interval = 16'666'667;
  struct Case {
    double mean_ms;
    std::int64_t count;
    double offset_ms;
    bool pass;
    double want_ms;
  } cases[] = {
      {6, 50, 0, true, 3.6},           // +6 ms over 50 samples: 0.6 x 6
      {1.5, 50, 0, true, 0},           // inside the 2 ms dead band
      {-6, 60, 1, true, 1 - 3.6},
      {6, 49, 0, false, 0},            // too few samples
      {40, 100, 0, true, 16.666667},   // at most one frame interval
      {-40, 100, -10, true, -16.666667},
  };
  for (const Case& c : cases) {
    OffsetPass p;
    // The rule takes the sum of the samples, so the mean is multiplied by the count first. Third
    // case: -6 ms x 60 is a sum of -360 ms, the mean is -6 again, 0.6 of it is -3.6, and the old
    // offset of 1 ends at -2.6. Fifth case: 0.6 x 40 = 24 ms is cut to the 16.67 ms interval.
    const bool pass = offset_correction(c.mean_ms * 1e6 * static_cast<double>(c.count), c.count, c.offset_ms * 1e6,
                                        interval, &p);
    EXPECT_EQ(pass, c.pass) << c.mean_ms;
    if (pass) {
      EXPECT_NEAR(p.offset_ns / 1e6, c.want_ms, 1e-5) << c.mean_ms;
      EXPECT_NEAR(p.mean_ns / 1e6, c.mean_ms, 1e-9);
    }
  }
  EXPECT_TRUE(render_delay_kept(199'999'999));
  EXPECT_FALSE(render_delay_kept(200'000'000));
  EXPECT_FALSE(render_delay_kept(-200'000'000));
}

TEST(SrtStatistics, WaitingLineAtEveryMinuteOnly) {
  WaitingCount w;
  std::vector<int> logged;
  // Twelve passes of 10 s are 120 s, so the line is due at passes 6 and 12. Reaching a minute does
  // not restart the count: it shows the whole wait until a sender connects.
  for (int pass = 1; pass <= 12; ++pass)
    if (w.pass_waiting()) logged.push_back(w.seconds());
  EXPECT_EQ(logged, (std::vector<int>{60, 120}));
  w.connected();
  EXPECT_EQ(w.seconds(), 0);
}

TEST(SrtStatistics, LineTracksAndWarnings) {
  StatsLine s;
  s.video = 600;
  s.audio = 470;
  s.drift_ppm = 12.34;
  s.locked = true;
  s.buffer_ms = 40;
  s.target_ms = 40;
  s.tracks = 2;
  s.gaps[1] = 3;
  s.residual_ms[1] = -0.5;
  s.last_packet_ms = 5;
  const std::string line = stats_line(s);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind("10 s: 600 video, 470 audio frames, 0 start-up drops | drift +12.3 ppm LOCKED, buffer 40 ms", 0),
            0u)
      << line;
  EXPECT_NE(line.find("| tracks 1:g0/r0/+0.00ms 2:g3/r0/-0.50ms | last packet 5 ms ago | OBS CPU 0.0%"),
            std::string::npos)
      << line;
  EXPECT_TRUE(stats_warnings(s).empty());
  s.locked = false;
  EXPECT_NE(stats_line(s).find("ppm learning"), std::string::npos);

  s.last_packet_ms = 4500;
  auto w = stats_warnings(s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "WARNING: connected but no data for 4.5 s (sender stalled or network down)");
  // A fresh packet ends the stall warning; zero video beside 470 audio frames then raises the
  // other one alone.
  s.last_packet_ms = 10;
  s.video = 0;
  w = stats_warnings(s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("audio but NO video decoded in 10 s"), std::string::npos);
  s.tracks = 6;
  // Ten digits make the entries long while the value still fits a 32-bit long, as on Windows.
  for (auto& g : s.gaps) g = 1234567890;
  EXPECT_LE(tracks_text(s).size(), 199u);
}

TEST(SrtStatistics, GameDelayBreakdown) {
  // 150 ms measured, rtt 4 ms, SRT latency 120, headroom 10, decode 5, 60 fps.
  GameDelay g = game_delay(150, 5, 4, 120, 10, 60);
  EXPECT_TRUE(g.valid);
  EXPECT_DOUBLE_EQ(g.network, 2);
  EXPECT_DOUBLE_EQ(g.srt, 118);
  EXPECT_DOUBLE_EQ(g.sync, 10);
  EXPECT_DOUBLE_EQ(g.decode, 5);
  // What the other parts leave of the total: 150 - 2 - 118 - 10 - 5 = 15. The network part is half
  // the round trip, and it is taken out of the SRT latency (120 - 2) so that it is not counted
  // twice.
  EXPECT_DOUBLE_EQ(g.encode_send, 15);
  EXPECT_NEAR(g.added, 150 - 16.6667, 1e-3);
  EXPECT_EQ(game_delay_line(g, 4),
            "game delay 150 ms (Korvanel adds 133): encode+send 15, network 2.0, SRT 118, sync 10, decode 5 | clock "
            "rtt 4.00 ms");
  // Half of the 400 ms round trip is more than the 120 ms latency, so the SRT part would be
  // negative and is held at 0, as are the others. A frame rate of 0 is taken as 60, which the
  // 16.6667 ms below shows.
  g = game_delay(20, -3, 400, 120, -5, 0);  // nothing below zero
  EXPECT_DOUBLE_EQ(g.srt, 0);
  EXPECT_DOUBLE_EQ(g.sync, 0);
  EXPECT_DOUBLE_EQ(g.decode, 0);
  EXPECT_DOUBLE_EQ(g.encode_send, 0);
  EXPECT_NEAR(g.added, 20 - 16.6667, 1e-3);
}

TEST(SrtBeacon, TextAndPrivateBroadcastAddresses) {
  EXPECT_EQ(beacon_text(9000), "KORVANEL-RX 9000 v=1 ver=0.6.10");
  EXPECT_EQ(ipv4_text(broadcast_of(0xC0A80117u, 24)), "192.168.1.255");
  EXPECT_EQ(ipv4_text(broadcast_of(0x0A000005u, 8)), "10.255.255.255");
  // A /32 prefix has no host bits, so the address is its own broadcast address.
  EXPECT_EQ(ipv4_text(broadcast_of(0x0A000005u, 32)), "10.0.0.5");
  std::vector<kvos::AdapterAddress> list;
  auto add = [&](const char* name, std::uint32_t a, std::uint32_t prefix, bool up, std::uint32_t type) {
    kvos::AdapterAddress x;
    x.if_name = name;
    x.address = a;
    x.prefix_len = prefix;
    x.up = up;
    x.type = type;
    list.push_back(x);
  };
  add("lo", kLoopback, 8, true, kvos::if_type::loopback);
  add("wlan0", 0xC0A80117u, 24, true, kvos::if_type::wifi);   // private Wi-Fi
  add("eth0", 0x0A000005u, 8, true, kvos::if_type::ethernet);  // public
  add("wlan1", 0xC0A80217u, 24, false, kvos::if_type::wifi);  // down
  // Of the four adapters only wlan0 is both up and private, so one address is left.
  const auto got = beacon_addresses(list, kvtest::PrivateByName("wl"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ipv4_text(got[0]), "192.168.1.255");
  // The default profile source knows no private network: no beacon at all.
  EXPECT_TRUE(beacon_addresses(list, *kvos::network_profile_source()).empty());
  for (int i = 0; i < 40; ++i) add("wlx", 0xC0A80001u + (static_cast<std::uint32_t>(i) << 8), 24, true, 71);
  EXPECT_EQ(beacon_addresses(list, kvtest::PrivateByName("wl")).size(), 16u);

  EXPECT_TRUE(beacon_due(false, true));
  EXPECT_TRUE(beacon_due(true, false)) << "unpaired: the gaming PC still has to find us";
  EXPECT_FALSE(beacon_due(true, true));
}

TEST(SrtSlates, WaitingThenHoldThenReconnecting) {
  EXPECT_EQ(slate_due(false, false, 0), Slate::waiting);
  EXPECT_EQ(slate_due(true, true, 0), Slate::none);
  // After a lost connection the last picture stays up for a while; the two times pin the change to
  // between 2.9 s and 3.1 s. A source that never connected shows the waiting slate from the start.
  EXPECT_EQ(slate_due(false, true, 2'900'000'000), Slate::none) << "the last picture held";
  EXPECT_EQ(slate_due(false, true, 3'100'000'000), Slate::reconnecting);
  EXPECT_TRUE(control_file_wants_report("please report\n"));
  EXPECT_FALSE(control_file_wants_report("nothing"));
}

}  // namespace
}  // namespace kvsources
