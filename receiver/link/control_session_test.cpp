/*
 * Runs whole control sessions: each test starts a receiver through a `LoginHarness`, lets a
 * scripted sender log in at a chosen link version, and compares the lines that sender printed with
 * exact reply texts. In the scripts "seal" sends one message, "recv" prints the next answer,
 * "status" polls, and "eof" waits for the receiver to close, which shows up as the line "closed".
 * Behaviour is varied through `h.svc`, the clocks and the marker files, and what a session left
 * behind is read from the log and from `h.st`, whose mutex has to be held while the receiver is
 * running. Where a check depends on sessions being over, `wait_ended` comes first with the number
 * of sessions started so far. Marker files and failed-login counts carry over between runs on one
 * harness, so the order of runs within a test matters.
 */
#include "receiver/link/control_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>

#include "platform/file.h"
#include "platform/named_objects.h"
#include "receiver/link/status_block_test_support.h"
#include "receiver/bridge/obs_state_block.h"
#include "receiver/core/files.h"
#include "receiver/core/json_flat.h"
#include "receiver/link/link_versions.h"
#include "receiver/link/login_test_support.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/pairing_test_support.h"
#include "receiver/link/pairing_window.h"
#include "testing/child.h"

namespace {

using kvlinktest::test_obs_block;

using kvlinktest::LoginHarness;

// Only the success of the lookup counts; what it fills in is dropped.
bool exists(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info);
}

// One row of expected results for a link version. `ok_tail` is the text between the closing quote
// of "mac" and the final brace, so it is either empty or begins with a comma. The two flags say
// which marker files the login must leave: version 4 leaves both, version 3 only its own, version
// 2 none.
struct VersionCase {
  int version;
  const char* ok_tail;  // what auth2.ok carries after "mac"
  bool v3_marker, v4_marker;
};

class LoginVersions : public ::testing::TestWithParam<VersionCase> {};

// The sender prints one "status" line for the whole "status 3" step, the answer to the last poll.
// That is why version 2 shows counter 3 there and counter 4 for the poll sealed by hand after it.
TEST_P(LoginVersions, LogsInAndPollsStatusWithMarkers) {
  const VersionCase c = GetParam();
  LoginHarness h;
  h.start();
  const auto r = h.run(c.version, {"status 3", "seal {\"t\":\"status\",\"n2\":1}", "recv"});
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.first("proof").value_or(""), "ok");
  const std::string login = r.first("login").value_or("");
  // The opening text is 23 characters, then come 64 digits of "mac" and its closing quote, so the
  // tail compared next starts at 23 + 64 + 1 = 88. An answer shorter than that makes the second
  // `substr` throw, which fails the case instead of passing it by.
  EXPECT_EQ(login.substr(0, 23), "{\"t\":\"auth2.ok\",\"mac\":\"");
  EXPECT_EQ(login.substr(23 + 64 + 1), std::string(c.ok_tail) + "}");
  // v4c is offered on every link below version 4 of a receiver that offered version 4.
  const std::string tail = c.version == 4 ? "\"x\":1}" : (c.version == 3 ? "\"x\":1,\"v4c\":1}" : "\"x\":1}");
  // A version-2 message keeps its counter after opening.
  const std::string n3 = c.version == 2 ? "\"n\":3," : "", n4 = c.version == 2 ? "\"n\":4," : "";
  EXPECT_EQ(r.first("status").value_or(""), "{\"t\":\"status\"," + n3 + "\"feed\":\"waiting\"," + tail);
  EXPECT_EQ(r.first("recv").value_or(""), "{\"t\":\"status\"," + n4 + "\"feed\":\"waiting\"," + tail);
  EXPECT_EQ(exists(kvlink::link_marker_path(3, h.kid)), c.v3_marker);
  EXPECT_EQ(exists(kvlink::link_marker_path(4, h.kid)), c.v4_marker);
  EXPECT_EQ(h.link_status(), 0) << "a positive link status goes back to 0 when its session ends";
  EXPECT_TRUE(h.wait_ended(1));
  EXPECT_NE(h.log().find(c.version == 4 ? "Gaming PC logged in (link v4, encrypted, forward secret)"
                         : c.version == 3 ? "Gaming PC logged in (link v3, encrypted)"
                                          : "Gaming PC logged in (link v2)"),
            std::string::npos);
}

// Each row is a test with a receiver of its own. They could not share one in this order, because
// the version-4 login would make the pairing refuse the two older ones.
INSTANTIATE_TEST_SUITE_P(All, LoginVersions,
                         ::testing::Values(VersionCase{4, ",\"v3\":1,\"v4\":1", true, true},
                                           VersionCase{3, ",\"v3\":1", true, false},
                                           VersionCase{2, "", false, false}));

// The minute summary's login count: each login counts once, and taking the counts clears them.
TEST(ControlSession, LoginsAreCountedUntilTaken) {
  // The counts are shared by the whole process, so whatever earlier tests left is thrown away
  // first. Null for both results clears them without handing them out.
  kvlink::take_link_counts(nullptr, nullptr);
  LoginHarness h;
  h.start();
  EXPECT_EQ(h.run(4, {"status 1"}).result, "done");
  EXPECT_EQ(h.run(4, {"status 1"}).result, "done");
  // Both sessions have to be over before the counts are taken, or a later end could still change
  // the quiet figure.
  EXPECT_TRUE(h.wait_ended(2));
  std::int64_t logins = -1, quiet = -1;
  kvlink::take_link_counts(&logins, &quiet);
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(quiet, 0) << "sessions the gaming PC ended are not quiet ones";
  kvlink::take_link_counts(&logins, &quiet);
  EXPECT_EQ(logins, 0);
}

// Checks the member order of the hello as well as its content: "v4" and "er" appear together or
// not at all, and "nr" is there in both forms.
TEST(ControlSession, HelloOffersVersionFourUnlessLinkV4IsZero) {
  LoginHarness h;
  h.start();
  auto r = h.run(3, {});
  const std::string hello = r.first("hello").value_or("");
  EXPECT_TRUE(hello.starts_with("{\"t\":\"hello\",\"v\":2,\"v3\":1,\"v4\":1,\"er\":\"")) << hello;
  EXPECT_EQ(kvcore::json_scan_string(hello, "er").size(), 128u);
  EXPECT_NE(hello.find("\",\"nr\":\""), std::string::npos);
  // The last 12 characters are exactly the "pairing" member with its one-digit value and the
  // closing brace, so nothing may follow it.
  EXPECT_EQ(hello.substr(hello.size() - 12), "\"pairing\":0}");

  // The setting is changed on the running receiver and counts from the next connection on; no
  // restart is needed.
  h.set_link_v4(false);
  r = h.run(3, {});
  const std::string plain = r.first("hello").value_or("");
  EXPECT_EQ(plain.find("v4"), std::string::npos);
  EXPECT_EQ(plain.find("\"er\""), std::string::npos);
  EXPECT_TRUE(plain.starts_with("{\"t\":\"hello\",\"v\":2,\"v3\":1,\"nr\":\"")) << plain;
  // A version-4 claim is then unoffered.
  r = h.run(4, {});
  EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"auth2.fail\"}");
  EXPECT_NE(h.log().find("control: a login with a broken or unoffered v4 claim was refused"), std::string::npos);
}

// Each poll has one reply, so 4100 polls carry both directions past message 4096, and each side
// must then report that it has stepped once.
TEST(ControlSession, EpochStepsAtMessage4097EachWay) {
  LoginHarness h;
  h.start();
  const auto r = h.run(4, {"status 4100", "epochs"});
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.first("epochs").value_or(""), "send=1 recv=1");
}

// The steps run on one receiver and their order matters: the version-3 login comes last because it
// shuts version 2 out of this pairing from then on. The cut-off second itself still counts as
// allowed; one second more is refused.
TEST(ControlSession, VersionTwoRules) {
  LoginHarness h;
  h.start();
  // From 2027 on version 2 is refused once the proof holds; a wrong proof fails first.
  h.clock.set_unix_ms((kvlink::k_v2_cutoff_unix + 1) * 1000);
  auto r = h.run(2, {});
  EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"upgrade\",\"min\":3,\"why\":\"Update Korvanel on this PC\"}");
  r = h.run(2, {}, {"--bad-mac"});
  EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"auth2.fail\"}");
  // The last second of 2026 still lets it in.
  h.clock.set_unix_ms(kvlink::k_v2_cutoff_unix * 1000);
  r = h.run(2, {"status 1"});
  EXPECT_EQ(r.result, "done");
  // On the home network it is refused.
  h.svc.bound = [] {
    // The kind of network alone decides here; no address or prefix is filled in.
    kvnet::BindChoice b;
    b.kind = kvnet::kind_lan;
    return b;
  };
  r = h.run(2, {});
  EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"upgrade\",\"min\":3,\"why\":\"Update Korvanel on this PC\"}");
  // And so once the pairing has used version 3.
  h.svc.bound = nullptr;
  // The clock still stands at the last allowed second and no network is bound, the same conditions
  // under which version 2 got in above. The refusal that follows can therefore only come from this
  // login.
  EXPECT_EQ(h.run(3, {}).result, "done");
  r = h.run(2, {});
  EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"upgrade\",\"min\":3,\"why\":\"Update Korvanel on this PC\"}");
}

// The refusal carries a "mac" that the sender checks, reported as "proof ok", so it can tell that
// the demand to upgrade comes from its paired receiver.
TEST(ControlSession, VersionFourPairingRefusesOlderLoginWithUpgradeProof) {
  LoginHarness h;
  h.start();
  EXPECT_EQ(h.run(4, {}).result, "done");
  auto r = h.run(3, {});
  EXPECT_EQ(r.result, "upgrade");
  EXPECT_EQ(r.first("proof").value_or(""), "ok");
  EXPECT_TRUE(r.first("login").value_or("").starts_with(
      "{\"t\":\"upgrade\",\"min\":4,\"why\":\"Update Korvanel on this PC\",\"mac\":\""));
  // A negative link status stays after the session has ended, unlike a positive one, so it can be
  // read here without keeping a connection open.
  EXPECT_EQ(h.link_status(), -1);
  EXPECT_NE(h.log().find("Gaming PC Gaming Rig refused: it uses an older link than this pairing did before."),
            std::string::npos);
  // With version 4 switched off, the same older login leaves -7 instead of -1, which keeps the two
  // situations apart for whoever shows the status.
  h.set_link_v4(false);
  r = h.run(3, {});
  EXPECT_EQ(r.first("proof").value_or(""), "ok");
  EXPECT_EQ(h.link_status(), -7);
}

// A marker that is a folder, or a file with the wrong content, must not reopen the pairing to
// older links. It reads as -1, which refuses version 3 just as a good marker does, and the next
// version-4 login moves it aside and writes a proper one that reads as 1.
TEST(ControlSession, BadMarkersCountAsPresentAndAreReplaced) {
  for (bool folder : {false, true}) {
    LoginHarness h;
    h.start();
    const std::string marker = kvlink::link_marker_path(4, h.kid);
    if (folder)
      ASSERT_TRUE(kvos::make_dir(marker));
    else
      kvtest::write_file(marker, "v4\n");
    EXPECT_EQ(kvlink::read_v4_marker(h.kid), -1);
    EXPECT_EQ(h.run(3, {}).result, "upgrade") << folder;
    EXPECT_EQ(h.run(4, {"status 1"}).result, "done") << folder;
    EXPECT_EQ(kvlink::read_v4_marker(h.kid), 1);
    std::vector<kvos::DirEntry> entries;
    ASSERT_TRUE(kvos::list_dir(kvcore::data_dir(), &entries));
    // Exactly one item set aside shows that the bad marker was renamed and not deleted, and that
    // it happened once. No ".tmp" name may remain from writing the new marker.
    int set_aside = 0, temporary = 0;
    for (const auto& e : entries) {
      if (kvcore::wildcard_match("link-v4-rx-" + h.kid + ".ok.bad-*", e.name)) ++set_aside;
      if (kvcore::wildcard_match("*.tmp", e.name)) ++temporary;
    }
    EXPECT_EQ(set_aside, 1) << folder;
    EXPECT_EQ(temporary, 0) << folder;
  }
}

// One login that must fail; `args` go to the sender's command line and spoil a single thing about
// an otherwise normal login.
struct BadLogin {
  const char* name;
  int version;
  std::vector<std::string> args;
};

TEST(ControlSession, BrokenLoginsFailAndAreCounted) {
  // The length of this list is part of the test. All six must be counted failures: with a seventh
  // in front, the last case would get no hello and so no login answer, and with only five the run
  // after the loop would still be let in.
  const std::vector<BadLogin> cases = {
      {"es of 127 digits", 4, {"--es-digits", "127"}},
      {"es without v4", 3, {"--es-without-v4"}},
      {"25 members", 3, {"--members", "25"}},
      {"kid of 15", 3, {"--kid", "0123456789abcde"}},
      {"unknown kid", 3, {"--kid", "0123456789abcdef"}},
      {"wrong proof", 4, {"--bad-mac"}},
  };
  // One receiver serves all the cases so that their failures add up for the same address.
  LoginHarness h;
  h.start();
  for (const auto& c : cases) {
    const auto r = h.run(c.version, {}, c.args);
    EXPECT_EQ(r.first("login").value_or(""), "{\"t\":\"auth2.fail\"}") << c.name;
  }
  // The sixth counted failure within a minute shut the address out: no hello at all.
  const auto r = h.run(3, {});
  EXPECT_EQ(r.result, "eof");
}

// One way of spoiling a sealed message, with the link version it is tried on; `how` is passed to
// the sender's "mutate" step as it stands.
struct BadFrame {
  int version;
  const char* how;
};

// A good poll goes first in each session, so the link is known to work and the close can only come
// from the spoiled message. Versions 3 and 4 go through seven such sessions in a row and still get
// in each time: unlike six failed logins, bad messages after a login do not shut the address out.
TEST(ControlSession, FaultyEnvelopesEndTheSessionWithoutReply) {
  const std::vector<BadFrame> cases = {
      {2, "replay"}, {2, "skip"}, {2, "zero"}, {2, "flip"},
      {3, "replay"}, {3, "skip"}, {3, "zero"}, {3, "wrongkind"}, {3, "short"}, {3, "nokind"}, {3, "flip"},
      {4, "replay"}, {4, "skip"}, {4, "zero"}, {4, "wrongkind"}, {4, "short"}, {4, "nokind"}, {4, "flip"},
  };
  // One receiver per version: a version-4 login makes the pairing refuse older ones.
  for (int version : {2, 3, 4}) {
    LoginHarness h;
    h.start();
    // Counts the sessions of this version only, 4 for version 2 and 7 for each of the others,
    // which is the number `wait_ended` has to see.
    int sessions = 0;
    for (const auto& c : cases) {
      if (c.version != version) continue;
      const auto r = h.run(c.version, {"status 1", std::string("mutate ") + c.how + " {\"t\":\"status\"}", "eof"});
      EXPECT_TRUE(r.first("status").value_or("").starts_with("{\"t\":\"status\",")) << c.version << " " << c.how;
      EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "closed"), r.lines.end()) << c.version << " " << c.how;
      ++sessions;
    }
    EXPECT_TRUE(h.wait_ended(sessions));
  }
}

TEST(ControlSession, ImportKindsAreRefusedOverTheLink) {
  LoginHarness h;
  h.start();
  // Every kind of the "obs.import." family gets the one refusal; "obs.import" itself is no member
  // of it and ends the session as any unknown kind does.
  const auto r = h.run(4, {"seal {\"t\":\"obs.import.begin\",\"id\":\"00000000000000000000000000000000\",\"v\":1}",
                           "recv", "seal {\"t\":\"obs.import.x\"}", "recv", "seal {\"t\":\"obs.import\"}", "eof"});
  // Two answers and no third: a refused kind leaves the link up for the next message, while the
  // unknown one closes it without a reply.
  EXPECT_EQ(r.all("recv"), (std::vector<std::string>{"{\"t\":\"obs.import.failed\"}", "{\"t\":\"obs.import.failed\"}"}));
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "closed"), r.lines.end());
}

TEST(ControlSession, UnknownKindAndForgottenPairingEndTheSession) {
  LoginHarness h;
  h.start();
  auto r = h.run(4, {"seal {\"t\":\"ping\"}", "eof"});
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "closed"), r.lines.end());
  // Forgotten between two polls: the next message ends it.
  h.svc.handler = [&h](std::string_view kind, const std::string&, const kvlink::MessageContext&) {
    if (kind == "cam.state") {
      // The session does not hold the state mutex while a handler runs, so the handler takes it
      // itself. The lock ends with this block, before the answer is built.
      std::lock_guard<std::mutex> l(h.st.mutex);
      h.st.paired_pcs.clear();
    }
    return std::optional<std::string>("{\"t\":\"cam.ack\",\"seq\":1,\"ok\":1}");
  };
  r = h.run(4, {"seal {\"t\":\"cam.state\"}", "recv", "seal {\"t\":\"status\"}", "eof"});
  EXPECT_EQ(r.first("recv").value_or(""), "{\"t\":\"cam.ack\",\"seq\":1,\"ok\":1}");
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "closed"), r.lines.end());
  EXPECT_TRUE(h.wait_ended(2));
}

// The harness's own pairing is the active one, and the login uses the key of the second. No
// handler decides these answers, and all nine arrive on one connection, so a refusal for
// inactivity never ends the link.
TEST(ControlSession, InactivePcGetsFixedAnswers) {
  LoginHarness h;
  std::string other_key;
  const std::string other = h.add_pairing("Second Rig", &other_key);
  h.start();
  const auto r = h.run(3,
                       {"seal {\"t\":\"status\"}", "recv", "seal {\"t\":\"dest.set\"}", "recv", "seal {\"t\":\"golive\"}",
                        "recv", "seal {\"t\":\"check.start\"}", "recv", "seal {\"t\":\"card.sync.ack\"}", "recv",
                        "seal {\"t\":\"dest.get\"}", "recv", "seal {\"t\":\"brbpic.Begin\"}", "recv",
                        "seal {\"t\":\"brbpic.begin\"}", "recv", "seal {\"t\":\"obs.import.x\"}", "recv"},
                       {}, other_key);
  const auto got = r.all("recv");
  const std::string refusal = "\"why\":\"This PC isn't the active gaming PC on your streaming PC. Switch to it there first.\"}";
  // One answer for each request, in the order sent. "dest.get" gets an empty list marked inactive
  // rather than a failure. The "op" of a brbpic answer is empty for "brbpic.Begin" because of its
  // capital letter, and "begin" for the all lower-case kind.
  const std::vector<std::string> want = {
      "{\"t\":\"status\",\"feed\":\"inactive\",\"x\":1,\"v4c\":1}",
      "{\"t\":\"dest.fail\"," + refusal,
      "{\"t\":\"req.fail\"," + refusal,
      "{\"t\":\"check.result\",\"id\":0,\"code\":9,\"deadline_ns\":0,\"context\":0,\"feed\":0,\"why\":\"The active Gaming PC "
      "changed. Start again.\"}",
      "{\"t\":\"card.sync.ack\",\"ok\":0,\"why\":\"inactive\"}",
      "{\"t\":\"dest\",\"list\":[],\"inactive\":1}",
      "{\"t\":\"brbpic.ack\",\"op\":\"\",\"ok\":0,\"why\":\"inactive\",\"pic\":\"\"}",
      "{\"t\":\"brbpic.ack\",\"op\":\"begin\",\"ok\":0,\"why\":\"inactive\",\"pic\":\"\"}",
      "{\"t\":\"obs.import.failed\"}",
  };
  EXPECT_EQ(got, want);
  (void)other;
}

TEST(ControlSession, StatusPollsForAMinuteOfInjectedTimeStayConnected) {
  LoginHarness h;
  h.start(true);
  // The sender marks each step with a file; the test moves the connection clock 5 s and lets it
  // go on, so no poll can come late however the two processes are scheduled.
  std::vector<std::string> script;
  // Twelve steps of 5 s make 60 s of connection time, twice the 30 s limit, while no single gap
  // exceeds 5 s. The session survives only if each message starts the wait afresh. With the
  // closing poll there are 13 answers.
  for (int i = 0; i < 12; ++i) {
    script.push_back("status 1");
    script.push_back("touch " + kvtest::peer_path(h.dir.file("at-" + std::to_string(i))));
    script.push_back("waitfile " + kvtest::peer_path(h.dir.file("go-" + std::to_string(i))));
  }
  script.push_back("status 1");
  std::thread mover([&h] {
    for (int i = 0; i < 12; ++i) {
      // The clock moves only while the sender is held between two polls: it writes "at", waits for
      // "go", and "go" is written after the step. Giving up after a minute keeps the join below
      // from hanging.
      if (!kvtest::wait_for_file(h.dir.file("at-" + std::to_string(i)), 60000)) return;
      h.conn_clock.advance_ms(5000);
      kvtest::write_file(h.dir.file("go-" + std::to_string(i)), "");
    }
  });
  const auto r = h.run(4, script);
  mover.join();
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.all("status").size(), 13u);

  // A sender silent for longer than 30 s of it is dropped: the clock moves a second at a time
  // once the sender has gone quiet, until the receiver has closed the connection.
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> moved_ms{0};
  std::thread quiet_clock([&] {
    if (!kvtest::wait_for_file(h.dir.file("quiet"), 60000)) return;
    // The bound allows at most 6000 s of moved time in about a minute of real time. The short
    // sleep after each step lets the receiver notice the new time before the next one.
    for (int i = 0; i < 6000 && !ended.load(); ++i) {
      h.conn_clock.advance_ms(1000);
      moved_ms += 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto quiet = h.run(4, {"status 1", "touch " + kvtest::peer_path(h.dir.file("quiet")), "eof"});
  // Set only after the sender has seen the close, so the clock keeps moving until then; the join
  // has to come after it.
  ended = true;
  quiet_clock.join();
  EXPECT_NE(std::find(quiet.lines.begin(), quiet.lines.end(), "closed"), quiet.lines.end());
  // This can only be a lower bound: the clock goes on stepping until the sender process has
  // finished, so the total runs past the moment of the drop. Less than 30 s would mean that the
  // receiver hung up too early.
  EXPECT_GE(moved_ms.load(), 30000u);
}

// The first poll carries 300 separators, which is 301 empty names, and an instance name of 40
// characters; it must still be answered and leave the link up. The second poll has no "cast" or
// "ko", so the values checked below also show that a poll without them does not clear what an
// earlier one set.
TEST(ControlSession, HostileStatusMembersAreBounded) {
  LoginHarness h;
  h.start();
  const std::string apps(300, '|');
  const std::string sinst(40, 's');
  const auto r = h.run(4, {"seal {\"t\":\"status\",\"apps\":\"" + apps + "\",\"sinst\":\"" + sinst +
                               "\",\"cast\":5,\"ko\":1}",
                           "recv", "seal {\"t\":\"status\",\"sinst\":\"abc\",\"sstop\":1}", "recv"});
  EXPECT_EQ(r.result, "done");
  std::lock_guard<std::mutex> l(h.st.mutex);
  EXPECT_EQ(h.st.sending_instance, "abc");
  EXPECT_EQ(h.st.stopped_instance, "abc");
  EXPECT_EQ(h.st.cast_id, 5);
  EXPECT_GT(h.st.ko_at, 0);
}

// A version-3 sender that sends "v4c" back makes the receiver remember version 4 for this pairing
// as if it had been used. The session ends with status -5, and the marker then turns the next
// version-3 login away.
TEST(ControlSession, DowngradeMarkOnVersionThreeEndsTheSession) {
  LoginHarness h;
  h.start();
  const auto r = h.run(3, {"seal {\"t\":\"status\",\"v4c\":1}", "eof"});
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "closed"), r.lines.end());
  EXPECT_EQ(kvlink::read_v4_marker(h.kid), 1);
  EXPECT_EQ(h.link_status(), -5);
  EXPECT_EQ(h.run(3, {}).result, "upgrade");
}

TEST(ControlSession, FirstMessagesOtherThanALogin) {
  LoginHarness h;
  h.start();
  // The expected `answer` is what the sender prints as its login line, where "none" stands for a
  // connection closed without a reply.
  struct Case {
    const char* first;
    const char* answer;  // "none" for no reply
  } cases[] = {
      {"{\"t\":\"auth\",\"kid\":\"x\"}", "{\"t\":\"upgrade\",\"min\":2}"},
      {"{\"t\":\"pair.start\"}", "{\"t\":\"upgrade\",\"min\":2}"},
      {"{\"t\":\"rlogin\"}", "none"},
      {"{\"t\":\"inv.hello\"}", "none"},
      {"{\"t\":\"what\"}", "none"},
  };
  for (const auto& c : cases) {
    const auto r = h.run(3, {}, {"--first", c.first});
    const std::string hello = r.first("hello").value_or("");
    EXPECT_EQ(hello.find("\"rv\""), std::string::npos);
    EXPECT_EQ(r.first("login").value_or(""), c.answer) << c.first;
  }
  EXPECT_TRUE(h.wait_ended(5));
  // None of them counted as a failed login: the next login still gets in.
  EXPECT_EQ(h.run(3, {"status 1"}).result, "done");
}

// Failing to save the marker must not cost the user the connection: the login and the poll
// succeed, the failure is only logged, and the next login writes the marker.
TEST(ControlSession, FailedVersionThreeMarkerIsLoggedAndWrittenAtTheNextLogin) {
  LoginHarness h;
  h.start();
  {
    // No data folder for this login: the marker cannot be written.
#ifdef _WIN32
    // The shell's LocalAppData cannot be pointed elsewhere (the test runs in a Wine prefix of its
    // own): a file takes the data folder's place meanwhile.
    const std::string data = kvcore::data_dir();
    // The whole folder is moved away and later moved back, so its contents survive. The plain file
    // in its place makes it impossible to create anything below that path.
    ASSERT_TRUE(kvos::move_no_replace(data, data + ".aside", false));
    kvtest::write_file(data, "x");
    EXPECT_EQ(h.run(3, {"status 1"}).result, "done");
    ASSERT_TRUE(kvos::remove_file(data));
    ASSERT_TRUE(kvos::move_no_replace(data + ".aside", data, false));
#else
    kvtest::write_file(h.dir.file("not-a-folder"), "x");
    // The changed variable lasts until the end of this block, so the login after it finds the real
    // data folder again.
    kvtest::ScopedEnv broken("XDG_DATA_HOME", h.dir.file("not-a-folder"));
    EXPECT_EQ(h.run(3, {"status 1"}).result, "done");
#endif
  }
  EXPECT_NE(h.log().find("could not save the link setting (v3) in the data folder; trying again at the next login"),
            std::string::npos);
  EXPECT_FALSE(kvlink::has_v3_marker(h.kid));
  EXPECT_EQ(h.run(3, {"status 1"}).result, "done");
  EXPECT_TRUE(kvlink::has_v3_marker(h.kid));
}

TEST(ControlSession, StatusReplyFromTheLiveStateBlock) {
  LoginHarness h;
  // Without the harness's short fixed reply the session builds the real one from the state record
  // and the live-state block.
  h.svc.status_reply = nullptr;
  // The block below is stamped with the system's monotonic time, so the session has to judge its
  // age by the same clock.
  h.svc.clock = &kvos::system_clock();
  kvos::SharedMapping m = kvos::SharedMapping::create(test_obs_block(), sizeof(kvbridge::ObsStateBlock),
                                                      kvos::SharedMapping::IfLive::take_over);
  ASSERT_TRUE(m.valid());
  auto* b = static_cast<kvbridge::ObsStateBlock*>(m.data());
  // Everything not set below stays zero or empty, which is where "recording":0 and the empty
  // "live_why" in the reply come from.
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->magic = kvbridge::kObsStateMagic;
  b->version = kvbridge::kObsStateVersion;
  b->publish_ns = kvos::system_clock().mono_ns() + 500'000'000ull;  // fresh for the next seconds
  b->streaming = 1;
  b->streaming_since_ns = kvos::system_clock().mono_ns();
  std::strcpy(b->service_name, "Twitch");
  h.start();
  const auto r = h.run(4, {"status 2"});
  // Our own view is released before the object is removed by name, so later tests do not find this
  // block as live state.
  m = kvos::SharedMapping();
  kvos::remove_shared_object(test_obs_block());
  const std::string reply = r.first("status").value_or("");
  // The comparison stops at "live_s" because its value depends on how long the run took.
  EXPECT_TRUE(reply.starts_with("{\"t\":\"status\",\"feed\":\"waiting\",\"since_s\":0,\"fps\":0,\"kbps\":0,"
                                "\"game_db\":-120.0,\"w\":0,\"h\":0,\"test\":0,\"live\":\"yes\",\"live_s\":"))
      << reply;
  EXPECT_NE(reply.find(",\"service\":\"Twitch\",\"recording\":0,\"live_why\":\"\",\"name\":\"Streaming PC\","),
            std::string::npos)
      << reply;
  EXPECT_TRUE(reply.ends_with(",\"plats\":[]}")) << "no v4c on a version-4 link: " << reply;
}

// The kinds refused to an inactive PC reach the handler here, in the order sent. The variables it
// fills can be read without a lock after the run, since both answers have arrived by then and so
// both calls are over.
TEST(ControlSession, ActivePcReachesTheHandlersWithItsLinkSecret) {
  LoginHarness h;
  std::vector<std::string> kinds;
  bool had_secret = false;
  h.svc.handler = [&](std::string_view kind, const std::string&, const kvlink::MessageContext& ctx) {
    kinds.emplace_back(kind);
    had_secret = kvlink::destination_secret(*ctx.crypto) != nullptr && ctx.active && ctx.v4 && ctx.encrypted;
    return std::optional<std::string>("{\"t\":\"dest.ack\"}");
  };
  h.start();
  const auto r = h.run(4, {"seal {\"t\":\"dest.set\",\"list\":[]}", "recv", "seal {\"t\":\"golive\"}", "recv"});
  EXPECT_EQ(r.all("recv"), (std::vector<std::string>{"{\"t\":\"dest.ack\"}", "{\"t\":\"dest.ack\"}"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"dest.set", "golive"}));
  EXPECT_TRUE(had_secret);
}

TEST(ControlSession, CleanUpRunsOnEveryEndAfterTheHello) {
  LoginHarness h;
  h.start();
  h.run(4, {}, {"--bad-mac"});              // refused
  h.run(4, {"status 1"});                   // logged in, then the sender leaves
  // Refused because the run before it logged in at version 4; in another order this would be an
  // ordinary login.
  h.run(3, {});                             // refused with upgrade 4
  h.run(3, {}, {"--first", "{\"t\":\"x\"}"});  // unknown first kind
  EXPECT_TRUE(h.wait_ended(4));
  // The registry belongs to the whole process, and a session still ending would keep its entry,
  // hence the wait before this check.
  EXPECT_EQ(kvlink::peer_registry().size(), 0u);
}

// No home network is bound, so both telemetry requests are refused with "lan_only". The first list
// of names matches the stream's and is not noted; "Chrome" differs and is noted once, and the same
// list again adds nothing.
TEST(ControlSession, TelemetryIdOnlyOnTheHomeNetworkAndAppNamesNote) {
  LoginHarness h;
  {
    std::lock_guard<std::mutex> l(h.st.mutex);
    h.st.app_names = {"Discord", "Spotify"};
  }
  h.start();
  const auto r = h.run(4, {"seal {\"t\":\"telemetry.id\"}", "recv", "seal {\"t\":\"telemetry.forget\"}", "recv",
                           "seal {\"t\":\"status\",\"apps\":\"Discord|Spotify\"}", "recv",
                           "seal {\"t\":\"status\",\"apps\":\"Chrome\"}", "recv",
                           "seal {\"t\":\"status\",\"apps\":\"Chrome\"}", "recv"});
  const auto got = r.all("recv");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "{\"t\":\"telemetry.id\",\"ok\":0,\"id\":\"\",\"why\":\"lan_only\"}");
  EXPECT_EQ(got[1], "{\"t\":\"telemetry.forgot\",\"ok\":0,\"old_id\":\"\",\"why\":\"lan_only\"}");
  const std::string log = h.log();
  const std::string note = "note: app names in the status poll differ from the stream's; using the stream's";
  ASSERT_NE(log.find(note), std::string::npos);
  EXPECT_EQ(log.find(note, log.find(note) + 1), std::string::npos) << "noted once per change";
}

TEST(ControlSession, TelemetrySettingsAndTheStatusPollsEpochMember) {
  LoginHarness h;
  int asked = 0;
  // Odd calls are granted and even ones refused. Each run asks twice, so the second run starts
  // with call 3 and again sees a grant followed by a refusal.
  h.svc.telemetry_settings = [&asked] { return ++asked % 2 == 1; };  // the second within 15 s is refused
  std::vector<std::string> polls;
  h.svc.telemetry_status = [&polls](const std::string& poll, const std::string& kid) {
    polls.push_back(kid + " " + poll);
    return std::string(",\"telemetry_epoch\":42");
  };
  h.start();
  const std::vector<std::string> script = {"seal {\"t\":\"telemetry.settings\"}", "recv",
                                           "seal {\"t\":\"telemetry.settings\"}", "recv",
                                           "seal {\"t\":\"status\",\"rtt_cs\":2500}", "recv"};
  // Sealed frames carry only messages that name their kind, so the answer names it.
  for (const auto& [version, ok1, ok0] : std::vector<std::tuple<int, std::string, std::string>>{
           {3, "{\"t\":\"telemetry.settings\",\"ok\":1}", "{\"t\":\"telemetry.settings\",\"ok\":0}"},
           {4, "{\"t\":\"telemetry.settings\",\"ok\":1}", "{\"t\":\"telemetry.settings\",\"ok\":0}"}}) {
    const auto got = h.run(version, script).all("recv");
    ASSERT_EQ(got.size(), 3u) << version;
    EXPECT_EQ(got[0], ok1);
    EXPECT_EQ(got[1], ok0);
    EXPECT_NE(got[2].find(",\"telemetry_epoch\":42"), std::string::npos) << got[2];
  }
  // One status poll in each of the two runs; the service is handed the whole message, so members
  // such as "rtt_cs" reach it unchanged.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_NE(polls[0].find("\"rtt_cs\":2500"), std::string::npos) << polls[0];
}

TEST(ControlSession, TelemetrySettingsOverVersionTwoIsRefusedAndNamesItsKind) {
  // Version 2 seals without encrypting: the request is refused, and the refusal names its kind too,
  // or it could not be sealed and the link would end on it.
  LoginHarness h;
  int asked = 0;
  // Would grant the request if it were ever asked, so the refusal must come from the session
  // itself. The status poll answered afterwards shows that the link outlived it.
  h.svc.telemetry_settings = [&asked] { return ++asked > 0; };
  h.start();
  h.clock.set_unix_ms(kvlink::k_v2_cutoff_unix * 1000);  // the last second version 2 is let in
  const auto got = h.run(2, {"seal {\"t\":\"telemetry.settings\"}", "recv", "seal {\"t\":\"status\"}", "recv"})
                       .all("recv");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "{\"t\":\"telemetry.settings\",\"n\":1,\"ok\":0}");  // the sender shows it checked, without "mac"
  EXPECT_EQ(asked, 0) << "an unencrypted link never raises the settings";
}

// telemetry.id and telemetry.forget on the home network: a namespace of the test's own with a
// private address, where the test binary runs this case again.
TEST(ControlSessionHomeNetwork, TelemetryIdAndForgetAnswers) {
#ifdef _WIN32
  GTEST_SKIP() << "the home network is a Linux network namespace around this program: Windows has none, and under "
                  "Wine every socket is made in the wineserver, which stays in the run's namespace";
#endif
  // Tells the two roles of this test apart. Unset, it builds the namespace and runs this same
  // binary inside it; set, it is that inner run and goes on to the real checks further down.
  const char* inside = std::getenv("KV_HOME_NETNS");
  if (!inside) {
    // The process number in the name keeps test runs going on at the same time from using one
    // namespace.
    const std::string ns = "kvtel" + std::to_string(kvos::current_process_id());
    if (kvtest::run_program({"/usr/sbin/ip", "netns", "add", ns}) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed; needs root and iproute2)";
    // Both ends of the veth pair stay in the namespace, and both must be up before the one with
    // the address has a working link. Loopback is needed as well, because Linux carries traffic to
    // a machine's own address over it.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/sbin/ip", "-n", ns, "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-n", ns, "link", "add", "kva", "type", "veth", "peer", "name", "kvb"},
        {"/usr/sbin/ip", "-n", ns, "addr", "add", "192.168.77.2/24", "dev", "kva"},
        {"/usr/sbin/ip", "-n", ns, "link", "set", "kva", "up"},
        {"/usr/sbin/ip", "-n", ns, "link", "set", "kvb", "up"},
    };
    for (const auto& step : steps) EXPECT_EQ(kvtest::run_program(step), 0) << step[4];
    std::vector<std::string> lines;
    const int code = kvtest::run_program({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env", "KV_HOME_NETNS=1",
                                          kvos::real_path("/proc/self/exe"),
                                          "--gtest_filter=ControlSessionHomeNetwork.TelemetryIdAndForgetAnswers"},
                                         &lines);
    // The checks before this line do not stop the test when they fail, so the namespace is removed
    // on every path that got this far.
    kvtest::run_program({"/usr/sbin/ip", "netns", "del", ns});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(code, 0) << all;
    // The exit code alone is not enough: a run in which the test was skipped or not found also
    // ends with 0.
    EXPECT_NE(all.find("[  PASSED  ] 1 test"), std::string::npos) << all;
    return;
  }
  const std::string id = "0123456789abcdef0123456789abcdef";
  LoginHarness h;
  h.address = "192.168.77.2";
  // The bound address is the one given to the veth end above, and the harness connects to it, so
  // the connection counts as coming over the home network.
  h.svc.bound = [] {
    kvnet::BindChoice c;
    c.kind = kvnet::kind_lan;
    c.address = "192.168.77.2";
    c.prefix_len = 24;
    return c;
  };
  h.svc.telemetry_id = [&id] { return id; };
  int forgets = 0;
  // The first call reports the id files gone and names the old id; later calls fail, which the
  // session must report as "storage" with an empty old id.
  h.svc.telemetry_forget = [&forgets, &id] {
    return ++forgets == 1 ? std::make_pair(true, id) : std::make_pair(false, std::string());
  };
  std::string other_key;
  h.add_pairing("Other PC", &other_key);
  h.start();
  const auto run = h.run(4, {"seal {\"t\":\"telemetry.id\"}", "recv", "seal {\"t\":\"telemetry.forget\"}", "recv",
                             "seal {\"t\":\"telemetry.forget\"}", "recv"});
  const auto got = run.all("recv");
  ASSERT_EQ(got.size(), 3u) << run.result << "\n" << h.log();
  EXPECT_EQ(got[0], "{\"t\":\"telemetry.id\",\"ok\":1,\"id\":\"" + id + "\"}");
  EXPECT_EQ(got[1], "{\"t\":\"telemetry.forgot\",\"ok\":1,\"old_id\":\"" + id + "\"}");
  EXPECT_EQ(got[2], "{\"t\":\"telemetry.forgot\",\"ok\":0,\"old_id\":\"\",\"why\":\"storage\"}");
  // A paired gaming PC that is not the active one.
  const auto other = h.run(4, {"seal {\"t\":\"telemetry.id\"}", "recv"}, {}, other_key).all("recv");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0], "{\"t\":\"telemetry.id\",\"ok\":0,\"id\":\"\",\"why\":\"inactive\"}");
}

// The exchange works on the harness's own state and stop flag, and all three parts are set before
// the receiver starts. Pairing needs an open window, so one is opened first and its code handed to
// the sender.
TEST(ControlSession, FirstMessageP2StartRunsThePairingExchange) {
  LoginHarness h;
  kvlink::PairingStore store;
  h.svc.pairing.state = &h.st;
  h.svc.pairing.stop = &h.stop;
  h.svc.pairing.store = &store;
  h.start();
  std::string code;
  {
    // The window is opened and its code read under one lock, so the code belongs to that window.
    // The lock is released before the sender starts, since the receiver needs the state during the
    // exchange.
    std::lock_guard<std::mutex> l(h.st.mutex);
    ASSERT_TRUE(kvlink::open_pairing_window_new_code(h.st, static_cast<double>(kvos::system_clock().mono_ns()) / 1e9));
    code = h.st.pairing_code;
  }
  kvtest::Child child({"/usr/bin/python3", kvlinktest::pair_sender_script(), "--port", std::to_string(h.port()),
                       "--code", code, "--labels", kvtest::peer_path(h.labels), "--hello"});
  std::string result;
  // Reads until the sender closes its output, so it cannot block on a full pipe; if there are
  // several result lines the last one counts. The text after the 7 characters of "result " is
  // kept.
  while (auto line = child.read_line(30000))
    if (line->rfind("result ", 0) == 0) result = line->substr(7);
  EXPECT_EQ(child.wait(10000), 0);
  EXPECT_EQ(result.substr(0, 4), "done") << result;
  std::lock_guard<std::mutex> l(h.st.mutex);
  // The pairing the harness made for itself and the one just added.
  EXPECT_EQ(h.st.paired_pcs.size(), 2u);
}

}  // namespace
