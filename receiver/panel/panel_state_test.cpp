/*
 * Checks the JSON text that the panel polls, whole or by fragments. Most tests fill a receiver
 * state and a StateInputs by hand and pass them to the text builders with a fixed time, so results
 * don't depend on a running clock or on OBS. Many fragments span several neighbouring members,
 * which makes the member order part of what is checked. Two tests call panel_state_reply instead,
 * which works on the program's own state and adds the router's members. One of those also changes
 * the process-wide kvrw::live() object and resets it at its end.
 */
#include "receiver/panel/panel_state.h"

#include <gtest/gtest.h>

#include "receiver/link/remote_live.h"

#include <cmath>

namespace {

using kvpanel::StateInputs;

// Compared whole, so adding, moving or reformatting a base member means editing this text. The
// values of "me", "via" and "live_why" come from inputs(). The "prog" group is absent because no
// program snapshot is set.
const std::string kUnpairedBase =
    "{\"paired\":0,\"rx_ok\":0,\"play\":\"\",\"me\":\"studio\",\"pairing\":{\"open\":0,\"code\":\"\",\"wrong\":0},"
    "\"feed\":\"waiting\",\"since_s\":0,\"fps\":0.0,\"nominal\":0,\"kbps\":0,\"w\":0,\"h\":0,\"game_db\":-120.0,"
    "\"link\":\"waiting\",\"delay_ms\":0,\"sound_delay_ms\":null,\"lost\":0,\"hist\":[],\"via\":\"on this PC (test)\","
    "\"live\":\"unknown\",\"live_s\":0,\"service\":\"\",\"live_why\":\"OBS isn't open, or Korvanel isn't loaded in it\","
    "\"obs\":{\"present\":0,\"scene\":\"\",\"has_dorezo\":0,\"has_console\":0,\"shown\":0,\"ack_seq\":0,\"ack_ok\":0,"
    "\"ack_text\":\"\",\"recording\":0,\"extras\":0,\"extras_live\":0,\"dest_err\":\"\"},\"req_seq\":0,"
    "\"test\":{\"running\":0,\"started\":0,\"frames\":0,\"flashes\":0,\"beeps\":0,\"pairs\":0,\"offset_ms\":0,"
    "\"sound_db\":-120},\"clock\":{\"locked\":0,\"ppm\":0.00,\"servo_ms\":0.00,\"head_ms\":0.0,\"target_ms\":0,"
    "\"late_moves\":0,\"gaps\":0,\"holds\":0,\"epoch\":0},\"peers\":[],"
    "\"from_play\":{\"camera\":0,\"camera_in_scene\":-1,\"mic\":0},\"role\":\"obs\",\"role_ready\":0,"
    "\"pair_address\":\"127.0.0.1\",\"pair_net\":\"none\",\"pair_alt\":\"\",\"net_name\":\"\",\"net_busy\":false,"
    "\"fw\":\"unknown\",\"addr_changed\":false,\"restart_hold\":false,\"net_kind\":\"\",\"net_cat\":\"\","
    "\"fixed_refused\":\"\",\"fixed_why\":\"\",\"plats\":[]}";

// The time of 1000 is the reference for the times set in the tests that use this: 990 is ten
// seconds ago and 1500 is still ahead.
StateInputs inputs() {
  StateInputs in;
  in.now_s = 1000;
  in.me = "studio";
  in.via = kvpanel::via_text("127.0.0.1");
  in.obs.reason = kvpanel::k_no_obs_reason;
  return in;
}

// The name is what active_name is compared with, and the kid is what rx_ok_ids lists.
kvrx::PairingRecord record(const std::string& name, const std::string& kid) {
  kvrx::PairingRecord r;
  r.name = name;
  r.kid = kid;
  return r;
}

TEST(PanelState, UnpairedReceiverGivesTheFixedTextExactly) {
  kvrx::State st;
  EXPECT_EQ(kvpanel::panel_state_text(st, inputs()), kUnpairedBase);
}

TEST(PanelState, ViaTellsTheTestAddressTailnetAndHomeNetworkApart) {
  EXPECT_EQ(kvpanel::via_text("127.0.0.1"), "on this PC (test)");
  EXPECT_EQ(kvpanel::via_text("100.64.0.1"), "over the internet");
  EXPECT_EQ(kvpanel::via_text("100.127.255.1"), "over the internet");
  EXPECT_EQ(kvpanel::via_text("100.128.0.1"), "over your network");
  EXPECT_EQ(kvpanel::via_text("192.168.1.20"), "over your network");
}

TEST(PanelState, ReceivingFeedWithPeersObsAndHistory) {
  kvrx::State st;
  // The three names cover escaping and length: the quotes come out backslashed and the newline is
  // dropped, the markup passes through unchanged, and 300 characters arrive uncut.
  st.paired = true;
  st.paired_pcs = {record("Game \"PC\"\nOne", "k1"), record("<img src=x onerror=alert(1)>", "k2"),
                   record(std::string(300, 'a'), "k3")};
  st.active_name = st.paired_pcs[0].name;
  // k2 is left out, so the second PC is expected with "ok" 0 and the other two with 1.
  st.rx_ok_ids = {"k1", "k3"};
  st.pairing_open = true;
  st.pairing_code = "123456";
  // 900 lies before the time of 1000, so the window must read closed with an empty code although
  // pairing_open is still true.
  st.pairing_until = 900;  // past its deadline
  st.feed_state = 1;
  // The values are rounded for display: 59.94 gives 59.9, 8000.4 gives 8000 and 41.6 gives 42. The
  // level -20.25 is an exact tie in binary and is expected as -20.2.
  st.fps = 59.94;
  st.nominal_fps = 60;
  st.kbps = 8000.4;
  st.width = 1280;
  st.height = 720;
  st.game_db = -20.25f;
  st.late_ms = 41.6;
  st.lost_pictures = 3;
  st.last_gap_at = 995;  // lost pictures 5 s ago: weak until 10 s have passed
  st.feed_health = {1.0f, 0.5f, -1.0f};
  st.request_counter = 4;
  // Beep minus flash gives 40 ms, 20 ms and -600 ms. Two pairs remain, and the expected offset is
  // 40, not their mean of 30.
  st.beep_times = {10.0, 20.0, 30.0};
  st.flash_times = {9.96, 19.98, 30.6};  // the last pair is 0.6 s apart and pairs nothing
  st.test_frames = 12;
  StateInputs in = inputs();
  in.obs.block = true;
  in.obs.state = 2;
  in.obs.reason.clear();
  in.obs.live_seconds = 61.4;
  in.obs.service = "Twitch \"x\"";
  in.obs.scene = "Scene\n<b>1</b>";
  in.obs.recording = 1;
  in.obs.extras = 20;  // above 16 counts as none
  // Dropped together with the count above: the 3 is expected as 0.
  in.obs.extras_live = 3;
  // Switches on the members from "prog" onwards. The value 0xabc is written as eight hex digits,
  // 00000abc.
  in.obs.program = true;
  in.obs.prog = 0xabc;
  in.obs.flags = 2 | 4;
  in.obs.camera_in_scene = 1;
  const std::string text = kvpanel::panel_state_text(st, in);
  // Uses EXPECT rather than ASSERT, so one run reports every missing piece, each with the full
  // text.
  auto has = [&](const std::string& piece) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n in " << text;
  };
  has("{\"paired\":1,\"rx_ok\":1,\"play\":\"Game \\\"PC\\\"One\",\"me\":\"studio\",");
  has("\"pairing\":{\"open\":0,\"code\":\"\",\"wrong\":0}");
  has("\"feed\":\"receiving\",\"since_s\":0,\"fps\":59.9,\"nominal\":60,\"kbps\":8000,\"w\":1280,\"h\":720,"
      "\"game_db\":-20.2,\"link\":\"weak\",\"delay_ms\":42,\"sound_delay_ms\":null,\"lost\":3,"
      "\"hist\":[1.00,0.50,-1.00]");
  has("\"live\":\"yes\",\"live_s\":61,\"service\":\"Twitch \\\"x\\\"\",\"live_why\":\"\"");
  has("\"obs\":{\"present\":1,\"scene\":\"Scene<b>1</b>\",");
  has("\"recording\":1,\"extras\":0,\"extras_live\":0,\"dest_err\":\"\",\"prog\":\"00000abc\",");
  has("\"prog_unknown\":0,\"stream_busy\":0,\"card_pic\":1},\"req_seq\":4,");
  has("\"test\":{\"running\":0,\"started\":1,\"frames\":12,\"flashes\":3,\"beeps\":3,\"pairs\":2,\"offset_ms\":40,");
  has("\"peers\":[{\"name\":\"Game \\\"PC\\\"One\",\"active\":1,\"ok\":1},"
      "{\"name\":\"<img src=x onerror=alert(1)>\",\"active\":0,\"ok\":0},{\"name\":\"" + std::string(300, 'a') +
      "\",\"active\":0,\"ok\":1}]");
  has("\"from_play\":{\"camera\":0,\"camera_in_scene\":1,\"mic\":0}");
  // Ten seconds after the loss the link is good again.
  in.now_s = 1006;
  // 1006 - 995 is 11 s, so the loss no longer counts although lost_pictures is still 3.
  EXPECT_NE(kvpanel::panel_state_text(st, in).find("\"link\":\"good\""), std::string::npos);
}

TEST(PanelState, FiftyPairedPCsWithLongNamesAreNotCut) {
  kvrx::State st;
  st.paired = true;
  // The shared kid is in no rx_ok_ids entry, so the peers read "ok" 0. The number in front keeps
  // the names distinct, so only the first matches active_name.
  for (int i = 0; i < 50; ++i) st.paired_pcs.push_back(record(std::to_string(i) + std::string(200, 'n'), "k"));
  st.active_name = st.paired_pcs[0].name;
  const std::string text = kvpanel::panel_state_text(st, inputs());
  // Fifty names of over 200 characters pass 10000 bytes. The last peer and the closing members are
  // then checked, since a cut would show there first.
  EXPECT_GT(text.size(), 10000u);
  EXPECT_NE(text.find("{\"name\":\"49" + std::string(200, 'n') + "\",\"active\":0,\"ok\":0}]"), std::string::npos);
  // 26 is the length of the expected ending, so the two must change together.
  EXPECT_EQ(text.substr(text.size() - 26), "\"fixed_why\":\"\",\"plats\":[]}");
}

TEST(PanelState, StaleOrBusyBlockIsUnknownWithItsReason) {
  kvrx::State st;
  for (const char* why : {"OBS state busy", "OBS stopped answering"}) {
    StateInputs in = inputs();
    in.obs.block = true;
    in.obs.reason = why;
    // With a reason set and state 0, the scene must be blanked and "present" must be 0 even though
    // the block exists. The ack members below still come through.
    in.obs.scene = "kept out";
    in.obs.ack_text = "done";
    in.obs.ack_seq = 9;
    const std::string text = kvpanel::panel_state_text(st, in);
    EXPECT_NE(text.find(std::string("\"live\":\"unknown\",\"live_s\":0,\"service\":\"\",\"live_why\":\"") + why),
              std::string::npos);
    EXPECT_NE(text.find("\"present\":0,\"scene\":\"\","), std::string::npos);
    EXPECT_NE(text.find("\"ack_seq\":9,\"ack_ok\":0,\"ack_text\":\"done\""), std::string::npos);
    EXPECT_EQ(text.find("\"prog\""), std::string::npos);
  }
}

TEST(PanelState, FollowingMembersComeBeforeFromPlay) {
  kvrx::State st;
  st.pairing_open = true;
  st.pairing_code = "654321";
  st.pairing_until = 1500;
  st.attempts_by_address[1].wrong_codes = 3;
  st.attempts_by_address[2].started = 1;
  // Already JSON text, inserted as it stands after "peers". It has to start with a comma and must
  // not end with one.
  st.drop_check = ",\"dc_live_min\":59";
  st.sound_only = true;
  st.feed_state = 1;
  st.game_track_failed = true;
  // Nanoseconds on the same clock as now_s. The remaining 1.2 s is rounded up, so 2 is expected.
  st.restart_mute_until_ns = 1'001'200'000'000;  // 1.2 s left
  const std::string text = kvpanel::panel_state_text(st, inputs());
  EXPECT_NE(text.find("\"pairing\":{\"open\":1,\"code\":\"654321\",\"wrong\":0}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"peers\":[],\"dc_live_min\":59,\"restart_mute_s\":2,\"pair_blocked\":1,\"audio_only\":1,"
                      "\"sound_only\":1,\"game_sound_error\":\"decoder\",\"from_play\":"),
            std::string::npos)
      << text;
}

TEST(PanelState, LostFeedHasNoLink) {
  kvrx::State st;
  st.feed_state = 2;
  st.last_feed_end_at = 990;
  const std::string text = kvpanel::panel_state_text(st, inputs());
  EXPECT_NE(text.find("\"feed\":\"lost\",\"since_s\":10,"), std::string::npos);
  EXPECT_NE(text.find("\"link\":\"none\""), std::string::npos);
}

TEST(PanelState, NetworkMembersForAHomeNetwork) {
  kvrx::State st;
  StateInputs in = inputs();
  in.net.bound.address = "192.168.1.20";
  in.net.bound.kind = kvnet::kind_lan;
  in.net.bound.network_name = "Home \"5G\"";
  in.net.bound.if_type = 71;
  // Only the current choice gets an alternative, so "pair_alt" can't have come from the bound one.
  in.net.current = in.net.bound;
  in.net.current.alt_kind = kvnet::kind_tailscale;
  in.net.addr_changed = true;
  in.net.restart_pending = true;
  const std::string text = kvpanel::panel_state_text(st, in);
  EXPECT_NE(text.find("\"pair_address\":\"192.168.1.20\",\"pair_net\":\"lan\",\"pair_alt\":\"tailscale\","
                      "\"net_name\":\"Home \\\"5G\\\"\",\"net_busy\":true,\"fw\":\"unknown\",\"addr_changed\":true,"
                      "\"restart_hold\":false,\"net_kind\":\"wifi\",\"net_cat\":\"\""),
            std::string::npos)
      << text;
}

// Also the expected text after a change of PC below, where stored feed data must no longer show.
const std::string kNoFeed =
    "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"link\":\"waiting\",\"feed\":\"waiting\","
    "\"last_frame_age_ms\":null,\"audio_tracks_seen\":{\"count\":0,\"roles\":[]},\"drift_estimate_ms\":null,"
    "\"setup_test_armed\":false}";

TEST(StatusRo, NoFeedTextExactly) {
  kvrx::State st;
  EXPECT_EQ(kvpanel::status_ro_text(st, 100), kNoFeed);
}

TEST(StatusRo, FeedWithGameTwoAppsAndMicThenAnotherPC) {
  kvrx::State st;
  st.feed_state = 1;
  st.fps = 60;
  st.nominal_fps = 60;
  // The stored feed counts as the active PC's while these two generations are equal.
  st.pairing_generation = 3;
  st.feed_pc_generation = 3;
  // 100 - 99.9876 is 12.4 ms, written as 12.
  st.picture_at = 99.9876;
  st.has_game_track = true;
  // Each app track adds its own "app" role: one game, two apps and one mic make a count of 4.
  st.app_track_count = 2;
  st.has_mic_track = true;
  st.feed_clock_locked = true;
  // Rounded to the nearest whole number, so -2.6 gives -3 and not -2.
  st.servo_ms = -2.6;
  st.test_until = 101;
  EXPECT_EQ(kvpanel::status_ro_text(st, 100),
            "{\"schema_version\":1,\"build_id\":\"1.1.0+status-ro.1\",\"link\":\"good\",\"feed\":\"receiving\","
            "\"last_frame_age_ms\":12,\"audio_tracks_seen\":{\"count\":4,\"roles\":[\"game\",\"app\",\"app\",\"mic\"]},"
            "\"drift_estimate_ms\":-3,\"setup_test_armed\":true}");
  // A servo value that is no number gives null.
  st.servo_ms = std::nan("");
  EXPECT_NE(kvpanel::status_ro_text(st, 100).find("\"drift_estimate_ms\":null"), std::string::npos);
  // Another PC made active while the old inventory is still stored.
  st.pairing_generation = 4;
  st.test_until = 0;
  // feed_state is still 1 and the tracks are still stored, but generation 4 against 3 makes link
  // and feed read "waiting".
  EXPECT_EQ(kvpanel::status_ro_text(st, 100), kNoFeed);
  // A lost feed is still reported as lost under the new generation, while the picture age and
  // tracks stay empty.
  st.feed_state = 2;
  EXPECT_NE(kvpanel::status_ro_text(st, 100).find("\"link\":\"none\",\"feed\":\"lost\",\"last_frame_age_ms\":null,"
                                                   "\"audio_tracks_seen\":{\"count\":0,\"roles\":[]}"),
            std::string::npos);
}

}  // namespace

// "role" says what runs: without OBS, or beside it with or without the virtual camera ready.
TEST(PanelState, TheRoleSaysWhetherThisPcRunsWithoutObs) {
  struct Case {
    bool standalone, ready;
    const char* text;
  };
  // "role" follows standalone alone, and readiness changes only "role_ready".
  for (const Case& c : {Case{false, false, ",\"role\":\"obs\",\"role_ready\":0,"},
                        Case{false, true, ",\"role\":\"obs\",\"role_ready\":1,"},
                        Case{true, true, ",\"role\":\"standalone\",\"role_ready\":1,"}}) {
    kvrx::State st;
    StateInputs in = inputs();
    in.standalone = c.standalone;
    in.role_ready = c.ready;
    const std::string text = kvpanel::panel_state_text(st, in);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// The Remote code window shows as "invite" only while Remote lanes are served.
TEST(PanelState, TheInviteMemberShowsTheRemoteCodeWindow) {
  kvrx::State st;
  kvrw::Live& live = kvrw::live();
  live.load_remote_pairings({});  // the switch off, as the receiver configures it
  ASSERT_TRUE(live.open_invite(nullptr));
  EXPECT_EQ(kvpanel::panel_state_text(st, inputs()).find("\"invite\""), std::string::npos);
  kvrw::EndpointConfig on;
  on.network_kind = 1;
  on.remote_switch = true;
  on.link_v4 = true;
  live.load_remote_pairings(on);
  kvrw::InviteTicket t;
  ASSERT_TRUE(live.open_invite(&t));
  // The router adds it to the base object, after the members that close the state's fixed part.
  EXPECT_EQ(kvpanel::panel_state_text(st, inputs()).find("\"invite\""), std::string::npos);
  const std::string text = kvpanel::panel_state_reply();
  // The piece stops before the value of "left_s", which depends on the time that has passed.
  const std::size_t invite = text.find(",\"invite\":{\"open\":true,\"code\":\"" + t.code + "\",\"left_s\":");
  EXPECT_NE(invite, std::string::npos) << text;
  EXPECT_LT(text.find("\"autostart_available\":"), invite) << text;
  // live is shared by the whole process, so the remote switch is turned off again for tests that
  // run later.
  live.load_remote_pairings({});
}

// The router's members follow the base object in their one order, whatever is present.
TEST(PanelState, TheRoutersMembersFollowTheBaseInOrder) {
  const std::string text = kvpanel::panel_state_reply();
  // "plats" closes the base object, so the search for the router's members starts there.
  std::size_t at = text.find(",\"plats\":");
  ASSERT_NE(at, std::string::npos) << text;
  for (const char* member : {",\"previous_crash\":", ",\"livestudio\":1,", ",\"update\":{", ",\"capture\":{",
                             ",\"autostart\":", ",\"autostart_available\":", ",\"music_check\":"}) {
    // Each search starts at the previous hit, so a member that comes too early isn't found. The
    // closing quote and colon keep "autostart" from matching "autostart_available".
    const std::size_t next = text.find(member, at);
    ASSERT_NE(next, std::string::npos) << member << " after " << at << "\n" << text;
    at = next;
  }
  EXPECT_EQ(text.back(), '}');
}
