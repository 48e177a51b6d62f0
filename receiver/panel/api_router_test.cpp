/*
 * Checks the router in two ways: route() with a table of stubs shows which row answers a request,
 * and api() with the real table shows the exact status and body. The program settings, receiver
 * state, network flags and hold registry are shared by all tests in the process, so tests set the
 * fields they depend on and put back or clear what could disturb a later one. The RouterFiles
 * fixture adds a data folder of its own and catches the log, so that saved choices and printed
 * lines can be compared.
 */
#include "receiver/panel/api_router.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/program.h"
#include "receiver/core/log.h"
#include "receiver/core/text.h"
#include "receiver/link/firewall.h"
#include "receiver/link/network.h"
#include "receiver/link/rx_process.h"
#include "receiver/link/rx_state.h"
#include "receiver/panel/network_settings.h"
#include "receiver/panel/panel_state.h"
#include "testing/temp_dir.h"

namespace {

using kvpanel::ApiCall;
using kvpanel::Route;

// Handlers are plain function pointers without data of their own, so a stub reports its row
// through this global.
int g_hit = 0;
// One function is generated for each row number, because a Handler can't carry the number as a
// captured value.
template <int N>
std::string stub(ApiCall&) {
  g_hit = N;
  return "row " + std::to_string(N);
}
template <std::size_t... I>
std::vector<kvpanel::Handler> make_stubs(std::index_sequence<I...>) {
  // The sequence counts from 0 and the rows from 1: indexes 0 to 38 give stub<1> to stub<39>.
  return {stub<static_cast<int>(I) + 1>...};
}

// The program's table with every handler replaced by a stub that says which row answered.
std::vector<Route> stub_table() {
  // A copy, so the program's own table keeps its handlers.
  std::vector<Route> t = kvpanel::route_table();
  const auto stubs = make_stubs(std::make_index_sequence<39>());
  // Rows answered by a feature hook get a stub as well; route() prefers a handler to the feature
  // key, so no hook is asked. Row 39 takes stub 38, and at() throws for a row number outside 1 to
  // 39.
  for (Route& r : t) r.handler = stubs.at(static_cast<std::size_t>(r.row - 1));
  return t;
}

TEST(ApiRouter, TheTableHasItsThirtyNineRowsInOrder) {
  const auto& t = kvpanel::route_table();
  // The count is also the number of stubs in stub_table(), so a new row needs both changed.
  ASSERT_EQ(t.size(), 39u);
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].row, static_cast<int>(i) + 1);
    // A row with neither would answer with the nameless 501.
    EXPECT_TRUE(t[i].handler || t[i].feature) << "row " << t[i].row;
    // Only a rest row may go without paths; any other row without them could match nothing.
    if (t[i].match != kvpanel::Match::rest) {
      EXPECT_FALSE(t[i].paths.empty()) << "row " << t[i].row;
    }
  }
}

TEST(ApiRouter, EveryRequestReachesItsRow) {
  const auto t = stub_table();
  struct Case {
    const char* method;
    const char* path;
    int row;
  };
  // Besides one or more hits for each row, the list holds near misses: "/api/state/" has a slash
  // too many and "/api/Pair" a capital, so both end at their method's rest row. POST
  // "/api/capture" is shorter than the prefix of row 30 and ends at row 39.
  const Case cases[] = {
      {"GET", "/api/status-ro", 1},         {"POST", "/api/status-ro", 1},      {"POST", "/api/telemetry", 2},
      {"GET", "/api/telemetry", 2},         {"GET", "/api/update-state", 3},    {"POST", "/api/update-check", 3},
      {"POST", "/api/update-install", 3},   {"GET", "/api/state", 4},           {"GET", "/api/capture", 5},
      {"GET", "/api/obs-import", 6},        {"POST", "/api/obs-import/local", 7}, {"POST", "/api/obs-setup", 8},
      {"GET", "/api/musicfix", 9},          {"POST", "/api/livestudio", 10},    {"GET", "/api/card", 11},
      {"POST", "/api/projector", 12},       {"GET", "/api/channels", 13},       {"POST", "/api/myscenes", 14},
      {"POST", "/api/edit-grant", 15},      {"POST", "/api/edit-stop", 16},     {"POST", "/api/edit-restore", 17},
      {"GET", "/api/edit-links", 18},       {"POST", "/api/edit-paste", 19},    {"GET", "/api/preview", 20},
      {"GET", "/api/dest", 21},             {"GET", "/api/autostart", 22},      {"POST", "/api/autostart", 22},
      {"GET", "/api/role", 23},             {"GET", "/api/role/endpoints", 24}, {"POST", "/api/role", 25},
      {"POST", "/api/role/tone", 26},       {"GET", "/api/diag/bundle", 27},    {"POST", "/api/diag/bundle/save", 27},
      {"GET", "/api/diag/bundle/preview", 27}, {"GET", "/api/diag/bundle/view", 27}, {"GET", "/api/diag", 28},
      // POST-only routes asked with GET end at the GET rest row, and the reverse at the POST one.
      {"GET", "/api/pair", 29},             {"GET", "/api/capture/clip", 29},   {"GET", "/api/role/tone", 29},
      {"GET", "/api/nothing", 29},          {"GET", "/api/state/", 29},         {"POST", "/api/capture/x", 30},
      {"POST", "/api/capture/clip/save", 30}, {"POST", "/api/pair", 31},        {"POST", "/api/netcheck", 32},
      {"POST", "/api/netsettings", 33},     {"POST", "/api/network", 34},       {"POST", "/api/active", 35},
      {"POST", "/api/forget", 36},          {"POST", "/api/test", 37},          {"POST", "/api/req", 38},
      {"POST", "/api/state", 39},           {"POST", "/api/capture", 39},       {"POST", "/api/role/endpoints", 39},
      {"POST", "/api/diag", 39},            {"POST", "/api/preview", 39},       {"POST", "/api/Pair", 39},
  };
  for (const Case& c : cases) {
    // Cleared so that the row left over from the previous case can't pass for this one.
    g_hit = 0;
    int status = 200;
    const std::string body = kvpanel::route(t, c.method, c.path, "", status);
    EXPECT_EQ(g_hit, c.row) << c.method << " " << c.path;
    EXPECT_EQ(body, "row " + std::to_string(c.row));
    // The stubs leave the status alone, so a change would come from the routing itself.
    EXPECT_EQ(status, 200);
  }
}

struct Reply {
  int status;
  std::string body;
};
Reply call(const char* method, const char* path, std::string_view arg = {}) {
  int status = 200;
  // The reply is built in a second statement because the status has its final value only after
  // api() has returned.
  std::string body = kvpanel::api(method, path, arg, status);
  return {status, body};
}

// The 501 cases hold only while no test has set those hooks. POST on "/api/status-ro" gets 405
// from its handler, while POST on "/api/state" misses a GET-only row and gets the rest row's 404.
TEST(ApiRouter, FallThroughAndRefusalsOfTheRealTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/api/state", 404, "{\"error\":\"path\"}"},
      {"GET", "/api/pair", 405, "{\"error\":\"method\"}"},
      {"POST", "/api/status-ro", 405, "{\"error\":\"method\"}"},
      {"POST", "/api/capture", 404, "{\"error\":\"path\"}"},
      {"GET", "/api/telemetry", 501, "{\"error\":\"Usage sharing isn't part of this Korvanel yet.\"}"},
      {"POST", "/api/update-check", 501, "{\"error\":\"Checking for updates isn't part of this Korvanel yet.\"}"},
      {"GET", "/api/diag", 501, "{\"error\":\"The diagnostics report isn't part of this Korvanel yet.\"}"},
      {"POST", "/api/test", 501, "{\"error\":\"The setup test isn't part of this Korvanel yet.\"}"},
      {"POST", "/api/req", 501, "{\"error\":\"Requests to OBS from the panel isn't part of this Korvanel yet.\"}"},
      {"GET", "/api/dest", 501, "{\"error\":\"Stream destinations isn't part of this Korvanel yet.\"}"},
      {"POST", "/api/role/tone", 409, "{\"error\":\"Turn on Streaming PC without OBS first.\"}"},
      {"POST", "/api/netcheck", 200, "{\"ok\":1}"},
  };
  for (const Case& c : cases) {
    const Reply r = call(c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  // Confirms that the netcheck case raised the flag and lowers it again, since a later test
  // expects it to be down.
  EXPECT_TRUE(kvnet::recheck_requested.exchange(false));
  // The capture action handler gets the longer path (and refuses an unknown action itself).
  const Reply capture = call("POST", "/api/capture/nothing-here", "{}");
  // The body of the POST rest row would mean that the prefix row had not matched.
  EXPECT_NE(capture.body, "{\"error\":\"path\"}");
  EXPECT_NE(capture.status, 200);
}

TEST(ApiRouter, ErrorReplyEscapesItsMessage) {
  int status = 200;
  EXPECT_EQ(kvpanel::error_reply(status, 409, "a \"b\" \\ c\n"), "{\"error\":\"a \\\"b\\\" \\\\ c\\u000a\"}");
  EXPECT_EQ(status, 409);
}

TEST(ApiRouter, AutostartRefusesEveryBodyButOneMemberOnOfZeroOrOne) {
  // Without a path the setting can't be changed, so a body that slipped through the shape check
  // would show up as 409 and still register nothing.
  kvpanel::panel_program().own_path.clear();
  // Each body misses in its own way: an extra member, a value over 1, a wrong type, no JSON, an
  // empty body, a key in the wrong case, an array instead of an object, a negative number and a
  // fraction.
  for (const char* body : {"{\"on\":1,\"x\":0}", "{\"on\":2}", "{\"on\":true}", "not json", "", "{\"On\":1}",
                           "[1]", "{\"on\":\"1\"}", "{\"on\":-1}", "{\"on\":1.0}"}) {
    const Reply r = call("POST", "/api/autostart", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Expected on to be 0 or 1.\"}") << body;
  }
  // Without its own path the receiver cannot register itself: not offered, and a change is refused
  // with what to do; the state stays off.
  const Reply refused = call("POST", "/api/autostart", "{\"on\":1}");
  // The same path with a well-formed body now gets past the shape check and is stopped by
  // availability.
  EXPECT_EQ(refused.status, 409);
#ifdef _WIN32
  EXPECT_EQ(refused.body,
            "{\"error\":\"Start with Windows is only for the Korvanel Receiver installed with the OBS plug-in (the copy "
            "OBS starts). Install the plug-in, then change this in the panel that OBS opens.\"}");
#else
  EXPECT_EQ(refused.body,
            "{\"error\":\"Start at sign-in is only for Korvanel installed with tools/install.sh (the copy OBS starts).\"}");
  EXPECT_EQ(refused.body.find("Windows"), std::string::npos);
#endif
  const Reply get = call("GET", "/api/autostart");
  // Reading is answered normally even where changing is refused, so the panel can show the switch
  // as not offered.
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"on\":0,\"available\":0}");
  // A copy other than the installed one knows its path but cannot change the switch: it is not
  // offered, and a change asked anyway is refused with the same words.
  kvpanel::panel_program().own_path = u"/nowhere/korvanel-elsewhere/Korvanel";
  // With a command present, the path is what keeps this copy from being offered the switch.
  kvpanel::panel_program().run_command = u"\"x\" --background";
  EXPECT_EQ(call("GET", "/api/autostart").body, "{\"on\":0,\"available\":0}");
  const Reply elsewhere = call("POST", "/api/autostart", "{\"on\":1}");
  EXPECT_EQ(elsewhere.status, 409);
  // Compared with the earlier reply, so the wording for each platform is spelled out only once.
  EXPECT_EQ(elsewhere.body, refused.body);
  kvpanel::panel_program().run_command.clear();
  kvpanel::panel_program().own_path.clear();
}

TEST(ApiRouter, EveryOtherMethodGetsTheRoutersOwnRefusal) {
  // The paths cover different kinds of row: "/api/card" accepts any method in the table and would
  // take a PUT if api() let it through, while "/api/nothing" matches no row for these methods.
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS"})
    for (const char* path : {"/api/state", "/api/card", "/api/role", "/api/pair", "/api/nothing"}) {
      const Reply r = call(method, path, "{}");
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, "{\"error\":\"method\"}") << method << " " << path;
    }
}

// Only the installed copy, with a command and kept settings, may change it; a build's own copy is
// not offered it at all.
TEST(ApiRouter, StartAtSignInIsOfferedOnlyWhereItCanBeChanged) {
  kvtest::TempDir dir;
  // Points the user's configuration folder into the temporary one, so the result doesn't depend on
  // the sign-in entry of whoever runs the test.
  kvtest::ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
  kvpanel::PanelProgram& p = kvpanel::panel_program();
  // panel_program() gives a reference to shared settings; this copy is written back at the end.
  const kvpanel::PanelProgram saved = p;
  const std::u16string installed = kvcore::wide_from_utf8(kvos::installed_receiver_path());
  struct Case {
    std::u16string own, command;
    bool no_save, available;
  } cases[] = {
      {installed, u"\"x\" --background", false, true},
      {u"/home/u/src/korvanel/build/release/receiver/app/Korvanel", u"\"x\" --background", false, false},
      {installed, u"", false, false},                     // the panel is off: nothing to register
      {installed, u"\"x\" --background", true, false},    // --no-save keeps no choice
  };
  // The first case has everything needed; each of the others changes one thing and must lose the
  // offer.
  for (const Case& c : cases) {
    p.own_path = c.own;
    p.run_command = c.command;
    p.no_save = c.no_save;
    EXPECT_EQ(kvpanel::autostart_available(p), c.available) << kvcore::utf8_from_wide(c.own);
    const Reply get = call("GET", "/api/autostart");
    EXPECT_NE(get.body.find(c.available ? "\"available\":1" : "\"available\":0"), std::string::npos) << get.body;
    // The change is requested only where it must be refused, so this test registers nothing at
    // sign-in.
    if (!c.available) EXPECT_EQ(call("POST", "/api/autostart", "{\"on\":1}").status, 409);
  }
  p = saved;
}

// Gives each test an empty data folder and an idle, unfixed starting state, with log lines
// gathered in log_.
class RouterFiles : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, though the constructor and destructor still do
  // their work.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the data folder is the shell's LocalAppData, which a test cannot point at a folder of its own";
#endif
  }
  RouterFiles() : env_("XDG_DATA_HOME", dir_.path()) {
    // The sink holds a pointer to this fixture, so the destructor has to remove it before log_
    // goes away.
    kvlog::set_sink([this](bool, std::string_view text) { log_ += text; });
    kvrx::no_save = false;
    kvpanel::network_restart_pending = false;
    kvpanel::panel_program().fixed_address = false;
    // The cast gives the lambda the return type const char*; a bare nullptr would make it
    // std::nullptr_t, which doesn't fit the function pointer.
    kvpanel::panel_program().obs_busy_reason = [] { return static_cast<const char*>(nullptr); };
  }
  ~RouterFiles() override {
    kvlog::set_sink(nullptr);
    // A flag left set would make the next network choice look already pending, so it would not be
    // saved.
    kvpanel::network_restart_pending = false;
    kvpanel::network_restart_at_ms = 0;
    kvpanel::panel_program().fixed_address = false;
  }
  std::string file(const std::string& name) const { return dir_.path() + "/Korvanel/" + name; }
  // The order of these members matters: env_ is built from the path of dir_, and on the way out
  // the variable is restored before the folder object is destroyed.
  kvtest::TempDir dir_;
  kvtest::ScopedEnv env_;
  std::string log_;
};

TEST_F(RouterFiles, NetworkChoiceIsCheckedSavedOnceAndRefusedWhileFixedOrBusy) {
  // The text before the padding has 13 characters, the padding 129 - 14 = 115 and the closing
  // brace 1, which makes 129, one over the limit. Spaces are valid there, so only the length can
  // cause the refusal.
  const std::string long_lan = "{\"pref\":\"lan\"" + std::string(129 - 14, ' ') + "}";
  ASSERT_EQ(long_lan.size(), 129u);
  for (const std::string& body : {long_lan, std::string("lan"), std::string("{\"pref\":\"wifi\"}"),
                                  std::string("{\"pref\":\"lan\",\"x\":1}"), std::string("{\"choice\":\"lan\"}"),
                                  std::string("{\"pref\":1}")}) {
    const Reply r = call("POST", "/api/network", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Expected pref auto, lan or tailscale.\"}");
  }
  // From here on the body is valid, so the refusals come from the state of the program: first the
  // fixed address, then OBS being busy.
  kvpanel::panel_program().fixed_address = true;
  EXPECT_EQ(call("POST", "/api/network", "{\"pref\":\"lan\"}").body,
            "{\"error\":\"This Receiver was started with a fixed address (--bind).\"}");
  kvpanel::panel_program().fixed_address = false;
  kvpanel::panel_program().obs_busy_reason = [] { return "live"; };
  EXPECT_EQ(call("POST", "/api/network", "{\"pref\":\"lan\"}").status, 409);
  kvpanel::panel_program().obs_busy_reason = [] { return static_cast<const char*>(nullptr); };
  // None of the refusals so far may have written the choice.
  EXPECT_FALSE(kvtest::exists(file("network.txt")));

  const Reply first = call("POST", "/api/network", "{\"pref\":\"lan\"}");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"ok\":1,\"busy\":1}");
  // The saved word ends in a carriage return and a line feed on this platform too.
  EXPECT_EQ(kvtest::read_file(file("network.txt")), "lan\r\n");
  EXPECT_NE(log_.find("Network choice: lan (from the panel): restarting on it\n"), std::string::npos);
  // The network watcher restarts the receiver once this tick is reached.
  EXPECT_GT(kvnet::restart_deadline.load(), kvos::tick_ms());
  // The router sets network_restart_pending and this reads net_busy, so both names must show the
  // same state.
  EXPECT_TRUE(kvnet::net_busy.load());
  // A second choice while the first is pending changes nothing.
  EXPECT_EQ(call("POST", "/api/network", "{\"pref\":\"tailscale\"}").body, "{\"ok\":1,\"busy\":1}");
  // The second reply looks like the first, so only the file shows that "tailscale" was dropped.
  EXPECT_EQ(kvtest::read_file(file("network.txt")), "lan\r\n");
}

// The network card's mark buttons: only "home" and "forget", and not while OBS is busy, when
// nothing is marked.
TEST_F(RouterFiles, HomeNetworkMarkIsCheckedAndRefusedWhileObsIsBusy) {
  // An unknown word, a number in place of text, and a mark together with a pref, which is refused
  // although either member alone would be valid.
  for (const std::string& body : {std::string("{\"mark\":\"yes\"}"), std::string("{\"mark\":1}"),
                                  std::string("{\"mark\":\"home\",\"pref\":\"lan\"}")}) {
    const Reply r = call("POST", "/api/network", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":\"Expected pref auto, lan or tailscale.\"}") << body;
  }
  // Every reason refuses; only a state not heard from OBS yet asks to wait instead of to stop.
  struct Case {
    const char* reason;
    const char* body;
  };
  static const Case cases[] = {
      {"live", "{\"error\":\"Confirm OBS is idle and stop the stream and recording first.\"}"},
      {"recording", "{\"error\":\"Confirm OBS is idle and stop the stream and recording first.\"}"},
      {"OBS is starting the stream", "{\"error\":\"Confirm OBS is idle and stop the stream and recording first.\"}"},
      {"OBS state unknown",
       "{\"error\":\"OBS has not told the Receiver its state yet (OBS may still be starting): try again in a "
       "moment.\"}"},
  };
  // Static, so that the lambda below can read it without capturing; a lambda with a capture could
  // not become a function pointer.
  static const char* reason = nullptr;
  kvpanel::panel_program().obs_busy_reason = [] { return reason; };
  for (const Case& c : cases) {
    reason = c.reason;
    // Marks and the network choice take different paths through the handler but must refuse with
    // the same words.
    for (const char* body : {"{\"mark\":\"home\"}", "{\"mark\":\"forget\"}", "{\"pref\":\"lan\"}"}) {
      const Reply r = call("POST", "/api/network", body);
      EXPECT_EQ(r.status, 409) << c.reason << " " << body;
      EXPECT_EQ(r.body, c.body) << c.reason << " " << body;
    }
  }
  kvpanel::panel_program().obs_busy_reason = [] { return static_cast<const char*>(nullptr); };
  EXPECT_FALSE(kvtest::exists(file("network.txt")));
  EXPECT_FALSE(kvtest::exists(file("network-marks.txt")));
  // Relies on the flag being down beforehand; a successful mark would have raised it.
  EXPECT_FALSE(kvnet::recheck_requested.load());
}

TEST_F(RouterFiles, StateShowsTheFirewallWord) {
  // Two words are tried in turn, so a fixed text in the reply could not satisfy both passes.
  for (const char* word : {"blocked", "unknown"}) {
    kvnet::set_firewall_status(word);
    const Reply r = call("GET", "/api/state", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(std::string("\"fw\":\"") + word + "\""), std::string::npos) << r.body;
  }
}

TEST_F(RouterFiles, NetworkSettingsOpensTheToolForTheAdapterOrSaysWhatToDo) {
  auto none = [](const std::string&) { return std::string(); };
  auto gnome = [](const std::string& n) { return n == "gnome-control-center" ? "/usr/bin/" + n : std::string(); };
  EXPECT_TRUE(kvpanel::network_settings_command(71, none).empty());
  // The first element is the file to run, the second the program name, and the last the settings
  // page: type 71 leads to "wifi" and type 6 to "network".
  EXPECT_EQ(kvpanel::network_settings_command(71, gnome),
            (std::vector<std::string>{"/usr/bin/gnome-control-center", "gnome-control-center", "wifi"}));
  EXPECT_EQ(kvpanel::network_settings_command(6, gnome).back(), "network");
  // Copies the opener itself, not the reference to it, so it survives the replacements and can be
  // put back at the end.
  auto keep = kvpanel::network_settings_opener();
  // With a replaced opener both outcomes can be tested and no settings window appears.
  kvpanel::network_settings_opener() = [](std::int32_t) { return false; };
  const Reply r = call("POST", "/api/netsettings");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Could not open Settings. Open Settings, then Network & internet.\"}");
  kvpanel::network_settings_opener() = [](std::int32_t) { return true; };
  EXPECT_EQ(call("POST", "/api/netsettings").body, "{\"ok\":1,\"opened\":1}");
  kvpanel::network_settings_opener() = keep;
}

TEST(ApiRouter, PairOpensClosesAndKeepsTheWindowAsAsked) {
  kvrx::State& st = kvrx::state();
  {
    // The state is shared with other tests, so the fields that decide about the window are set
    // first. Each lock sits in its own block because h_pair takes the same mutex, and holding it
    // across a call would block the test forever.
    std::lock_guard<std::mutex> l(st.mutex);
    st.paired = false;
    st.pairing_until = 0;
    st.pairing_conn = 0;
  }
  // Not paired and no deadline, so the first visit does open a window.
  EXPECT_EQ(call("POST", "/api/pair", "{\"initial\":1}").body, "{\"ok\":1}");
  std::string code;
  {
    std::lock_guard<std::mutex> l(st.mutex);
    code = st.pairing_code;
    EXPECT_EQ(code.size(), 6u);
    EXPECT_TRUE(st.pairing_open);
  }
  // The first visit again: the window was opened before, so the code stays.
  EXPECT_EQ(call("POST", "/api/pair", "{\"initial\":1}").body, "{\"ok\":1}");
  {
    std::lock_guard<std::mutex> l(st.mutex);
    EXPECT_EQ(st.pairing_code, code);
    st.pairing_conn = 7;  // an exchange holds the window
  }
  // With the exchange in progress the close request is answered, but the window must stay open, as
  // the next block checks.
  EXPECT_EQ(call("POST", "/api/pair", "{\"close\":1}").body, "{\"ok\":1,\"closed\":0}");
  {
    std::lock_guard<std::mutex> l(st.mutex);
    EXPECT_TRUE(st.pairing_open);
    st.pairing_conn = 0;
  }
  EXPECT_EQ(call("POST", "/api/pair", "{\"close\":1}").body, "{\"ok\":1,\"closed\":1}");
  {
    // Closing clears the code and the deadline too, so the next first visit would open a window
    // again.
    std::lock_guard<std::mutex> l(st.mutex);
    EXPECT_FALSE(st.pairing_open);
    EXPECT_TRUE(st.pairing_code.empty());
    EXPECT_EQ(st.pairing_until, 0);
  }
  // New code, whatever else the body holds.
  EXPECT_EQ(call("POST", "/api/pair", "not json").body, "{\"ok\":1}");
  // No request follows, so this lock may be held to the end while the window is shut for later
  // tests.
  std::lock_guard<std::mutex> l(st.mutex);
  EXPECT_EQ(st.pairing_code.size(), 6u);
  st.pairing_open = false;
  st.pairing_until = 0;
}

TEST(ApiRouter, ActiveAndForgetOfAnUnknownNameAre404) {
  for (const char* path : {"/api/active", "/api/forget"})
    for (const char* body : {"{\"name\":\"nobody\"}", "not json", ""}) {
      const Reply r = call("POST", path, body);
      EXPECT_EQ(r.status, 404) << path << " " << body;
      EXPECT_EQ(r.body, "{\"error\":\"not paired\"}");
    }
}

TEST(CheckHolds, ReleaseGivesBackOnlyItsOwnHoldAndTwiceChangesNothing) {
  kvpanel::CheckHolds& reg = kvpanel::check_holds();
  {
    std::lock_guard<std::mutex> l(reg.lock);
    reg.holds.push_back({++reg.issued, 100});
    reg.holds.push_back({++reg.issued, 200});
  }
  // The second hold took the newest number, so the first has the one before it: had issued stood
  // at 4, the ids would be 5 and 6, and first would be 5.
  const std::uint64_t first = reg.issued - 1;
  {
    kvpanel::CheckHold token;
    token.registry = &reg;
    token.id = first;
    kvpanel::check_hold_release(token);
    // Release empties the token, which is what makes the second call below, and the destructor at
    // the end of the block, change nothing.
    EXPECT_EQ(token.registry, nullptr);
    EXPECT_EQ(token.id, 0u);
    kvpanel::check_hold_release(token);  // twice
    kvpanel::CheckHold never;
    // A token that was not given a hold has no registry and must be accepted as well.
    kvpanel::check_hold_release(never);
  }
  {
    std::lock_guard<std::mutex> l(reg.lock);
    ASSERT_EQ(reg.holds.size(), 1u);
    // The second hold is the one left, so the release went by id.
    EXPECT_EQ(reg.holds[0].id, first + 1);
  }
  {
    kvpanel::CheckHold token;  // its destructor gives the hold back
    token.registry = &reg;
    token.id = first + 1;
  }
  std::lock_guard<std::mutex> l(reg.lock);
  EXPECT_TRUE(reg.holds.empty());
}

}  // namespace
