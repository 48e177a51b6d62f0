// The panel of the real Korvanel: started by its command line, driven over its socket with raw
// requests, curl and headless Chromium, and stopped with connections still hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/install_words.h"
#include "platform/net.h"
#include "platform/signals.h"
#include "receiver/panel/panel_start.h"
#include "receiver/panel/panel_test_cases.h"
#include "testing/child.h"
#include "testing/chromium.h"
#include "testing/live_receiver.h"
#include "testing/panel_client.h"
#include "testing/receiver_run.h"
#include "testing/temp_dir.h"
#include "testing/xserver.h"

namespace {

using kvtest::HttpReply;
using kvtest::LiveReceiver;
using kvtest::PanelClient;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A receiver with its panel on, and a client that has made the keyed visit.
struct PanelRun {
  explicit PanelRun(const std::string& tag, std::vector<std::string> args = {"--ui"})
      : rx(tag, kvtest::LiveReceiverOptions{"", args, {}, {}}), panel(rx.data_dir()) {}
  bool start(bool visit = true) {
    if (!rx.start()) return false;
    if (!rx.wait_for("panel: http://127.0.0.1:", 20000)) {
      ADD_FAILURE() << rx.output();
      return false;
    }
    if (!panel.wait_for_files()) return false;
    return !visit || panel.visit();
  }
  int port() const { return panel.port(); }
  LiveReceiver rx;
  PanelClient panel;
};

std::uint32_t mode_of(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info) ? (info.mode & 07777) : 0;
}

// The visit key outlives one restart that began less than a minute ago, and only a well-formed one.
TEST(PanelStart, AKeptVisitKeyLastsOneRestartWithinAMinute) {
  kvtest::TempDir dir;
  const std::string key_file = dir.file("panel.key"), keep_file = dir.file("panel.keep");
  const std::string key = "0123456789abcdef0123456789abcdef";
  constexpr std::int64_t kAt = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::string key_text;
    std::string keep_text;  // empty: no keep mark
    std::int64_t now;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"just after", key + "\n", std::to_string(kAt) + "\n", kAt + 1500, true},
      {"at the minute", key + "\n", std::to_string(kAt) + "\n", kAt + 60'000, true},
      {"past the minute", key + "\n", std::to_string(kAt) + "\n", kAt + 60'001, false},
      {"a mark from the future", key + "\n", std::to_string(kAt) + "\n", kAt - 1, false},
      {"no mark", key + "\n", "", kAt, false},
      {"a mark that is no time", key + "\n", "soon\n", kAt, false},
      {"a key in capitals", "0123456789ABCDEF0123456789ABCDEF\n", std::to_string(kAt) + "\n", kAt, false},
      {"a short key", "0123456789abcdef\n", std::to_string(kAt) + "\n", kAt, false},
  };
  for (const Case& c : cases) {
    kvtest::write_file(key_file, c.key_text);
    if (!c.keep_text.empty()) kvtest::write_file(keep_file, c.keep_text);
    const std::string got = kvpanel::kept_visit_key(key_file, keep_file, c.now);
    EXPECT_EQ(got, c.kept ? key : std::string()) << c.name;
    // The mark is used up, kept or not: a second start makes a new key.
    EXPECT_FALSE(kvtest::exists(keep_file)) << c.name;
    EXPECT_EQ(kvpanel::kept_visit_key(key_file, keep_file, c.now), "") << c.name;
  }
}

TEST(PanelProgram, StartWritesOwnerOnlyFilesAndServesTheBuildsPage) {
  PanelRun run("panel-files");
  ASSERT_TRUE(run.start());
  const std::string d = run.rx.data_dir();
  EXPECT_EQ(run.rx.count("panel: http://127.0.0.1:" + std::to_string(run.port()) + "/live.html"), 1);
  EXPECT_EQ(kvtest::read_file(d + "/panel.port"), std::to_string(run.port()) + "\n");
  EXPECT_EQ(kvtest::read_file(d + "/panel.key"), run.panel.key() + "\n");
  for (const char* f : {"panel.port", "panel.key", "panel.dock"}) {
    EXPECT_EQ(mode_of(d + "/" + f), 0600u) << f;
    EXPECT_FALSE(kvtest::exists(d + "/" + f + ".tmp")) << f;
  }
  // panel.dock names the identity picture and its size.
  const std::string dock = kvtest::read_file(d + "/panel.dock");
  char hex[17] = {};
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(dock.c_str(), "%16[0-9a-f] %d %d\n", hex, &w, &h), 3) << dock;
  const HttpReply pic = run.panel.get("/dock-" + std::string(hex) + ".svg?from=dock");
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(pic.body, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
                          std::to_string(h) + "\"/>");
  // The build's own UI folder beside the program: its first page, and the API with the token.
  EXPECT_NE(run.panel.page().find("<title>Korvanel panel</title>"), std::string::npos);
  EXPECT_EQ(run.panel.get("/kv.css").status, 200);
  const HttpReply get = run.panel.api("GET", "/api/unrouted");
  EXPECT_EQ(get.head,
            "HTTP/1.1 405 Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 18\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY");
  EXPECT_EQ(get.body, "{\"error\":\"method\"}");
  EXPECT_TRUE(get.closed);
  const HttpReply post = run.panel.api("POST", "/api/anything", "{}");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "{\"error\":\"path\"}");
  EXPECT_EQ(run.rx.stop(), 0);
  // The files stay for the OBS dock.
  EXPECT_TRUE(kvtest::exists(d + "/panel.key"));
}

TEST(PanelProgram, TransportEdgeCases) {
  PanelRun run("panel-transport");
  ASSERT_TRUE(run.start());
  const int p = run.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(p) + "\r\n";
  const std::string tok = "X-KV-Token: " + run.panel.token() + "\r\n";
  const std::string api_head = "POST /api/x HTTP/1.1\r\n" + host + tok;
  constexpr int kNoReply = 0;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length 65536", api_head + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), 404, "{\"error\":\"path\"}"},
      {"length 65537", api_head + "Content-Length: 65537\r\n\r\n", 413, "too large"},
      {"length 0000001", api_head + "Content-Length: 0000001\r\n\r\nx", 400, "bad request"},
      {"length 000001", api_head + "Content-Length: 000001\r\n\r\nx", 404, "{\"error\":\"path\"}"},
      {"length +1", api_head + "Content-Length: +1\r\n\r\nx", 400, "bad request"},
      {"length -1", api_head + "Content-Length: -1\r\n\r\n", 400, "bad request"},
      {"length inner space", api_head + "Content-Length: 1 2\r\n\r\n", 400, "bad request"},
      {"length hex", api_head + "Content-Length: 0x10\r\n\r\n", 400, "bad request"},
      {"two lengths", api_head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400, "bad request"},
      // No length and no encoding is an empty body, handed on: the router answers for its path.
      {"post without length", api_head + "\r\n", 404, "{\"error\":\"path\"}"},
      {"post without length to a route that takes no body", "POST /api/netcheck HTTP/1.1\r\n" + host + tok + "\r\n",
       200, "{\"ok\":1}"},
      {"post without length to a route that needs one", "POST /api/autostart HTTP/1.1\r\n" + host + tok + "\r\n",
       400, "{\"error\":\"Expected on to be 0 or 1.\"}"},
      {"chunked", api_head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400, "bad request"},
      {"other encoding", api_head + "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n{}", 400, "bad request"},
      {"get with a body", "GET /api/x?q=1 HTTP/1.1\r\n" + host + tok + "Content-Length: 5\r\n\r\nhello", 405,
       "{\"error\":\"method\"}"},
      {"lower-case method", "get /api/x HTTP/1.1\r\n" + host + tok + "\r\n", 400, "bad request"},
      // Another method on a route gets the router's own refusal; on a file, or without the token,
      // it is refused before any route is asked.
      {"other method", "DELETE /api/x HTTP/1.1\r\n" + host + tok + "\r\n", 405, "{\"error\":\"method\"}"},
      {"PUT on a route", "PUT /api/state HTTP/1.1\r\n" + host + tok + "Content-Length: 2\r\n\r\n{}", 405,
       "{\"error\":\"method\"}"},
      {"DELETE on a route that takes any method", "DELETE /api/card HTTP/1.1\r\n" + host + tok + "\r\n", 405,
       "{\"error\":\"method\"}"},
      {"PUT without the token", "PUT /api/state HTTP/1.1\r\n" + host + "\r\n", 403, "{\"error\":\"token\"}"},
      {"PUT on a file", "PUT /kv.css HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"OPTIONS preflight", "OPTIONS /api/x HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403,
       "forbidden"},
      {"HTTP/2.0", "GET /kv.css HTTP/2.0\r\n" + host + "\r\n", 400, "bad request"},
      {"HTTP/1.0", "GET /kv.css HTTP/1.0\r\n" + host + "\r\n", 200, ""},
      {"two spaces", "GET  /kv.css HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"space in target", "GET /kv .css HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"byte above 0x7E", "GET /kv\x80.css HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"no slash", "GET kv.css HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"long request line", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
      {"head without blank line", "GET / HTTP/1.1\r\nX: " + std::string(16384 - 19, 'a'), kNoReply, ""},
      {"blank line too late", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", kNoReply, ""},
      {"bare newlines", "GET /kv.css HTTP/1.1\n" + host + "\n\n", kNoReply, ""},
  };
  // All at once, as a burst of clients would come (each case has its own connection).
  std::vector<HttpReply> replies(cases.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i)
    clients.emplace_back([&, i] { replies[i] = kvtest::raw_request(p, cases[i].request); });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const HttpReply& r = replies[i];
    EXPECT_TRUE(r.closed) << c.name;
    if (c.status == kNoReply) {
      EXPECT_FALSE(r.replied) << c.name << ": " << r.head;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
    const std::string type = r.header("Content-Type");
    // The transport's own refusals are plain text; a route's refusal is its JSON.
    if ((c.status == 400 || c.status == 413) && c.body.rfind("{", 0) != 0) {
      EXPECT_EQ(type, "text/plain") << c.name;
    }
  }

  // curl, a real client, on the same server.
  std::vector<std::string> lines;
  EXPECT_EQ(kvtest::run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
                                 "X-KV-Token: " + run.panel.token(), "--data-binary", "{}",
                                 "http://127.0.0.1:" + std::to_string(p) + "/api/x"},
                                &lines),
            0);
  EXPECT_EQ(lines, std::vector<std::string>{"404"});
  lines.clear();
  EXPECT_EQ(kvtest::run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "-H",
                                 "X-KV-Token: " + run.panel.token(), "-H", "Transfer-Encoding: chunked", "--data-binary",
                                 "{}", "http://127.0.0.1:" + std::to_string(p) + "/api/x"},
                                &lines),
            0);
  // A chunked body is refused as any Transfer-Encoding is.
  EXPECT_EQ(lines, std::vector<std::string>{"400"});
  EXPECT_EQ(run.rx.stop(), 0);
}

// A thousand connections opened and dropped leave the server serving.
TEST(PanelProgram, AThousandDroppedConnectionsLeaveItServing) {
  PanelRun run("panel-dropped");
  ASSERT_TRUE(run.start());
  const int p = run.port();
  // Every tenth is a whole request, whose answer shows that the server has taken in those before
  // it, so the listen queue (16) never overflows into the client's one-second SYN retries.
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 9) {
      const HttpReply r = run.panel.get("/kv.css");
      ASSERT_EQ(r.status, 200) << i << (r.connected ? " connected" : " not connected") << (r.closed ? ", closed" : "")
                               << " after " << r.elapsed_ms << " ms: " << r.head;
      continue;
    }
    kvos::TcpSocket s = kvos::TcpSocket::connect(0x7F000001u, static_cast<std::uint16_t>(p), 5000);
    ASSERT_TRUE(s.valid()) << i;
    if (i % 3 == 1) s.send("GET /kv", 7);
  }
  EXPECT_EQ(run.panel.api("GET", "/api/unrouted").status, 405);
  EXPECT_EQ(run.rx.stop(), 0);
}


// A client that sends one byte of an endless head every 300 ms until the server closes; the time
// from its connection to the close.
std::int64_t trickle_until_closed(int port, std::int64_t limit_ms) {
  kvos::TcpSocket s = kvos::TcpSocket::connect(0x7F000001u, static_cast<std::uint16_t>(port), 5000);
  if (!s.valid()) return -1;
  const std::int64_t start = now_ms();
  const std::string head = "GET /kv.css HTTP/1.1\r\nX-Slow: ";
  s.send(head.data(), head.size());
  s.set_nonblocking(true);
  while (now_ms() - start < limit_ms) {
    if (s.wait_readable(300) == kvos::WaitResult::ready) {
      char c;
      const std::int64_t n = s.recv(&c, 1);
      if (n == 0 || n == -1) return now_ms() - start;
    }
    if (s.send("a", 1) == -1) return now_ms() - start;
  }
  return -1;
}

TEST(PanelProgram, SlowAndSilentClientsAreClosedWithoutReply) {
  PanelRun run("panel-slow");
  ASSERT_TRUE(run.start(false));
  const int p = run.port();
  HttpReply silent, short_body;
  std::int64_t trickle = -1;
  std::thread a([&] { silent = kvtest::raw_request(p, "", 20000); });
  std::thread b([&] {
    short_body = kvtest::raw_request(p, kvtest::request_text(p, "POST", "/api/x", "Content-Length: 10\r\n", "abc", true),
                                     20000);
  });
  std::thread c([&] { trickle = trickle_until_closed(p, 20000); });
  a.join();
  b.join();
  c.join();
  // The silent client: one read step of 3 s, then closed before the request's 5 s deadline.
  EXPECT_TRUE(silent.closed);
  EXPECT_FALSE(silent.replied);
  EXPECT_GE(silent.elapsed_ms, 2900);
  EXPECT_LT(silent.elapsed_ms, 5000);
  // A body shorter than announced: the read step after the last byte runs out.
  EXPECT_TRUE(short_body.closed);
  EXPECT_FALSE(short_body.replied);
  EXPECT_GE(short_body.elapsed_ms, 2900);
  // The trickling client keeps every read step alive, so only the 5 s deadline ends it.
  EXPECT_GE(trickle, 4900);
  EXPECT_EQ(run.rx.stop(), 0);
}

// Connections that hold the server with half a head.
std::vector<kvos::TcpSocket> hanging_connections(int port, int n) {
  std::vector<kvos::TcpSocket> out;
  for (int i = 0; i < n; ++i) {
    kvos::TcpSocket s = kvos::TcpSocket::connect(0x7F000001u, static_cast<std::uint16_t>(port), 5000);
    EXPECT_TRUE(s.valid());
    s.send("GET /kv.css HTTP/1.1\r\n", 22);
    out.push_back(std::move(s));
  }
  return out;
}

// Whether the server ended the connection without a reply, waiting up to timeout_ms.
bool closed_without_reply(kvos::TcpSocket& s, int timeout_ms) {
  s.set_nonblocking(true);
  const std::int64_t until = now_ms() + timeout_ms;
  while (now_ms() < until) {
    if (s.wait_readable(100) != kvos::WaitResult::ready) continue;
    char buf[64];
    const std::int64_t n = s.recv(buf, sizeof buf);
    if (n == kvos::io_would_block) continue;
    return n <= 0;
  }
  return false;
}

TEST(PanelProgram, TheThirtyThirdConnectionWaitsForAFreeOne) {
  PanelRun run("panel-cap");
  ASSERT_TRUE(run.start());
  const std::int64_t start = now_ms();
  std::vector<kvos::TcpSocket> held = hanging_connections(run.port(), 32);
  const HttpReply r = run.panel.api("GET", "/api/unrouted");
  const std::int64_t answered = now_ms() - start;
  EXPECT_EQ(r.status, 405);
  // None of the 32 ends before its 3 s read step runs out.
  EXPECT_GE(answered, 2900);
  for (auto& s : held) EXPECT_TRUE(closed_without_reply(s, 10000));
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(PanelProgram, StopEndsHangingConnections) {
  PanelRun run("panel-stop");
  ASSERT_TRUE(run.start());
  std::vector<kvos::TcpSocket> held = hanging_connections(run.port(), 32);
  // The 33rd proves that the 32 were all taken in (it waits behind them) without waiting for it.
  kvos::TcpSocket extra = kvos::TcpSocket::connect(0x7F000001u, static_cast<std::uint16_t>(run.port()), 5000);
  ASSERT_TRUE(extra.valid());
  const std::int64_t stop_at = now_ms();
  EXPECT_EQ(run.rx.stop(), 0) << run.rx.output();
  const std::int64_t stopped = now_ms() - stop_at;
  EXPECT_EQ(run.rx.count("requests still busy"), 0);
  EXPECT_EQ(run.rx.count("kv_receiver: stopped"), 1);
  EXPECT_LT(stopped, 10000);
  for (auto& s : held) EXPECT_TRUE(closed_without_reply(s, 5000));
}

TEST(PanelProgram, AccessRulesRefuseHostileRequests) {
  PanelRun run("panel-access");
  ASSERT_TRUE(run.start());
  for (const kvpaneltest::AccessCase& c : kvpaneltest::access_cases(run.port(), run.panel.token(), run.panel.key())) {
    const HttpReply r = kvtest::raw_request(run.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_EQ(run.rx.stop(), 0);
}


TEST(PanelProgram, StaticFilesFromTheGivenFolder) {
  kvtest::TempDir ui_parent;
  const std::string ui = ui_parent.file("ui");
  ASSERT_TRUE(kvos::make_dir(ui));
  kvtest::write_file(ui + "/live.html", "<title>t</title><!--KV_TOKEN--><i><!--KV_TOKEN--></i>");
  kvtest::write_file(ui + "/kv.css", "b{}");
  kvtest::write_file(ui + "/kv.js", "");
  kvtest::write_file(ui + "/fixit-data.js", std::string(4 * 1024 * 1024, 'x'));
  kvtest::write_file(ui + "/extra.js", "x");
  kvtest::write_file(ui_parent.file("secret.js"), "s");
  kvtest::make_symlink(ui_parent.file("secret.js"), ui + "/fixit.js");
  PanelRun run("panel-static", {"--ui", "--ui-root", ui});
  ASSERT_TRUE(run.start());
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/kv.css", 200},        {"/kv.css?x=%zz", 200},  {"/kv.js", 404},         {"/fixit-data.js", 404},
      {"/fixit.js", 404},      {"/extra.js", 404},      {"/", 404},              {"/index.html", 404},
      {"/../ui/kv.css", 404},  {"/kv.css\\", 404},      {"/%2e%2e/kv.css", 404}, {"/kv-explain.js", 404},
      {"/live.html", 200},     {"/kv.CSS", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(run.panel.get(c.target).status, c.status) << c.target;
  EXPECT_EQ(run.panel.page(), "<title>t</title><script>window.KV_TOKEN='" + run.panel.token() +
                                  "'</script><i><!--KV_TOKEN--></i>");
  // Without the cookie, and with a wrong or short key: the page that says what to do.
  PanelClient stranger(run.port(), run.panel.key());
  for (const std::string& q : {std::string(), "?k=" + run.panel.key().substr(0, 16), "?k=" + std::string(32, '0')}) {
    const HttpReply r = stranger.get("/live.html" + q);
    EXPECT_EQ(r.status, 403) << q;
    EXPECT_NE(r.body.find("start Korvanel again"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("tray"), std::string::npos);
  }
  EXPECT_EQ(run.rx.stop(), 0);

  // A missing one is said at start, and the panel's page says what is missing instead of a bare 404.
  {
    const std::string missing = ui_parent.file("missing<&>");
    PanelRun other("panel-static-missing", {"--ui", "--ui-root", missing});
    ASSERT_TRUE(other.start(false));
    EXPECT_EQ(other.rx.count("panel: the panel pages are missing: no folder " + missing), 1) << other.rx.output();
    EXPECT_EQ(other.panel.get("/kv.css").status, 404);
    for (const std::string& q : {std::string(), "?k=" + other.panel.key()}) {
      const HttpReply r = other.panel.get("/live.html" + q);
      EXPECT_EQ(r.status, 200) << q;
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("Korvanel's panel pages are missing"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(ui_parent.file("missing&lt;&amp;&gt;")), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(kvos::reinstall_hint_html()), std::string::npos) << r.body;
    }
    EXPECT_EQ(other.rx.stop(), 0);
  }
}

// A folder given through a link serves nothing.
TEST(PanelProgram, AFolderGivenThroughALinkServesNothing) {
  if (!kvtest::symlinks_supported())
    GTEST_SKIP() << "this host makes no symbolic links (Wine 8's CreateSymbolicLinkW reports success and makes none)";
  kvtest::TempDir ui_parent;
  const std::string ui = ui_parent.file("ui");
  ASSERT_TRUE(kvos::make_dir(ui));
  kvtest::write_file(ui + "/live.html", "<title>t</title><!--KV_TOKEN-->");
  kvtest::write_file(ui + "/kv.css", "b{}");
  kvtest::make_symlink(ui, ui_parent.file("linked-ui"));
  PanelRun other("panel-static-link", {"--ui", "--ui-root", ui_parent.file("linked-ui")});
  ASSERT_TRUE(other.start(false));
  EXPECT_EQ(other.panel.get("/kv.css").status, 404);
  EXPECT_EQ(other.panel.get("/live.html?k=" + other.panel.key()).status, 404);
  EXPECT_EQ(other.rx.count("panel pages are missing"), 0);
  EXPECT_EQ(other.rx.stop(), 0);
}

TEST(PanelProgram, BusyPortLeavesTheReceiverRunning) {
  kvos::TcpSocket taken = kvos::TcpSocket::create();
  ASSERT_TRUE(taken.bind_listen(0x7F000001u, 0, 4));
  const int port = taken.local_port();
  LiveReceiver rx("panel-busy", kvtest::LiveReceiverOptions{"", {"--ui-port", std::to_string(port)}, {}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("UI port " + std::to_string(port) + " is busy", 20000)) << rx.output();
  EXPECT_EQ(rx.count("panel: http://"), 0);
  EXPECT_TRUE(rx.running());
  EXPECT_FALSE(kvtest::exists(rx.data_dir() + "/panel.port"));
  EXPECT_FALSE(kvtest::exists(rx.data_dir() + "/panel.key"));
  EXPECT_FALSE(kvtest::exists(rx.data_dir() + "/panel.dock"));
  EXPECT_EQ(rx.stop(), 0);
}

TEST(PanelProgram, AskedPortStartsThePanelThere) {
  // --ui-port with a free port binds exactly that port.
  int port = 0;
  {
    kvos::TcpSocket probe = kvos::TcpSocket::create();
    ASSERT_TRUE(probe.bind_listen(0x7F000001u, 0, 1));
    port = probe.local_port();
  }
  PanelRun asked("panel-port", {"--ui-port", std::to_string(port)});
  ASSERT_TRUE(asked.start(false));
  EXPECT_EQ(asked.port(), port);
  EXPECT_EQ(asked.rx.stop(), 0);
}

// Started without any argument (default name and ports, in a session and folders of its own).
TEST(PanelProgram, NoArgumentsStartThePanel) {
#ifdef _WIN32
  GTEST_SKIP() << "a start without arguments takes FFmpeg from OBS Studio's own folder, and this Wine prefix has no "
                  "OBS Studio (every other test run names the build's FFmpeg folder; command_line_test shows the "
                  "panel's default)";
#endif
  kvtest::TempDir home;
  std::vector<std::string> env = kvtest::receiver_folder_env(home.path());
  env.push_back("KORVANEL_SESSION=noargs" + std::to_string(kvos::current_process_id()));
  kvtest::Child child({kvtest::build_dir() + "/receiver/app/Korvanel"}, env);
  ASSERT_TRUE(child.started());
  bool panel_line = false;
  std::string said;
  while (std::optional<std::string> line = child.read_line(30000)) {
    said += *line + "\n";
    if (line->rfind("panel: http://127.0.0.1:", 0) == 0) {
      panel_line = true;
      break;
    }
  }
  EXPECT_TRUE(panel_line) << said;
  PanelClient panel(kvtest::receiver_data_dir(home.path()));
  EXPECT_TRUE(panel.wait_for_files());
  kvos::ask_process_to_stop(child.pid());
  EXPECT_NE(child.wait(20000), -1);
  kvtest::remove_receiver_data(home.path());
}


// A page that reports what its own API calls got, for a real browser to run.
const char kProbePage[] = R"(<!doctype html><html><head><title>probe</title><!--KV_TOKEN--></head><body>
<pre id="out">waiting</pre><script>
(async function () {
  const h = { 'X-KV-Token': window.KV_TOKEN || '' };
  const g = await fetch('/api/unrouted', { headers: h });
  const gb = await g.text();
  const p = await fetch('/api/probe', { method: 'POST', headers: h, body: '{}' });
  const pb = await p.text();
  document.getElementById('out').textContent = 'get=' + g.status + gb + ' post=' + p.status + pb +
    ' cookie=[' + document.cookie + '] search=[' + location.search + ']';
})();
</script></body></html>)";

using kvtest::element_text;

TEST(PanelChromium, KeyedVisitGivesTheCookieAndThePageReachesTheRouter) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  kvtest::TempDir ui;
  kvtest::write_file(ui.file("live.html"), kProbePage);
  PanelRun run("panel-chromium", {"--ui", "--ui-root", ui.path()});
  ASSERT_TRUE(run.start(false));
  const std::string base = "http://127.0.0.1:" + std::to_string(run.port()) + "/live.html";
  // The 302 takes the key out of the address and keeps the rest; the cookie is HttpOnly; the
  // page's fetches carry the browser's own Origin and Sec-Fetch-Site and pass.
  const std::string dom = kvtest::chromium_dump_dom(base + "?k=" + run.panel.key() + "&dock=1&back=x");
  EXPECT_EQ(element_text(dom, "out"),
            "get=405{\"error\":\"method\"} post=404{\"error\":\"path\"} cookie=[] search=[?dock=1&amp;back=x]")
      << dom;
  // Without the key the browser gets the page that says what to do, and no token.
  const std::string refused = kvtest::chromium_dump_dom(base);
  EXPECT_NE(refused.find("start Korvanel again"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("KV_TOKEN"), std::string::npos);
  EXPECT_EQ(run.rx.stop(), 0);
}

TEST(PanelChromium, TheBuildsPageConnects) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  PanelRun run("panel-chromium-page");
  ASSERT_TRUE(run.start(false));
  const std::string dom = kvtest::chromium_dump_dom("http://localhost:" + std::to_string(run.port()) +
                                                    "/live.html?k=" + run.panel.key());
  EXPECT_NE(dom.find("<title>Korvanel panel - connected</title>"), std::string::npos) << dom;
  EXPECT_EQ(element_text(dom, "kv-link"), "connected");
  EXPECT_EQ(run.rx.stop(), 0);
}


// Process ids whose command line holds the text.
std::vector<int> processes_whose_command_line_holds(const std::string& text) {
  std::vector<kvos::DirEntry> entries;
  kvos::list_dir("/proc", &entries);
  std::vector<int> out;
  for (const kvos::DirEntry& e : entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (kvtest::read_file("/proc/" + e.name + "/cmdline").find(text) != std::string::npos) out.push_back(std::stoi(e.name));
  }
  return out;
}

// Windows on the display whose name holds the text, waiting until there are at least n.
std::vector<kvtest::XWindow> wait_for_windows(const std::string& display, const std::string& text, std::size_t n,
                                              int timeout_ms) {
  const std::int64_t until = now_ms() + timeout_ms;
  for (;;) {
    std::vector<kvtest::XWindow> found;
    for (const kvtest::XWindow& w : kvtest::x_windows(display))
      if (w.name.find(text) != std::string::npos) found.push_back(w);
    if (found.size() >= n || now_ms() >= until) return found;
    kvos::sleep_ms(200);
  }
}

// The browsers a receiver left open for its data folder are ended with the test.
void end_browsers_of(const std::string& data_dir) {
  for (int pid : processes_whose_command_line_holds(data_dir + "/edge-ui"))
    if (pid != static_cast<int>(kvos::current_process_id())) kvos::ask_process_to_stop(pid);
}

// A second start of the receiver's name, as a user would start it again.
int start_again(const LiveReceiver& rx, const std::vector<std::string>& env, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kvtest::build_dir() + "/receiver/app/Korvanel", "--name", rx.name(), "--ui"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  kvtest::Child again(argv, env);
  while (again.read_line(30000)) {
  }
  return again.wait(30000);
}

bool window_tools_missing(std::string* why) {
  kvos::FileInfo info;
#ifdef _WIN32
  // Under Wine these would be Linux's Chromium on an X server, which is not what the Windows
  // program opens.
  *why = "the panel's window on Windows is an Edge or Chrome app window, and Wine has neither (finding them is "
         "app_browser_test's; NoBrowserSaysHowToOpenThePanel shows the answer without one)";
  return true;
#endif
  if (kvtest::chromium_program().empty()) *why = "Debian's chromium is not installed (tools/deps.sh)";
  else if (!kvos::path_info("/usr/bin/Xvfb", true, &info)) *why = "Xvfb is not installed";
  else if (!kvos::path_info("/usr/bin/xwininfo", true, &info)) *why = "xwininfo (x11-utils) is not installed";
  return !why->empty();
}

TEST(PanelWindow, OpensChromiumSizedToTheWorkAreaAndAgainOnTheShowEvent) {
  std::string why;
  if (window_tools_missing(&why)) GTEST_SKIP() << why;
  kvtest::XServer x(1000, 700);
  ASSERT_TRUE(x.started());
  // The receiver gets the test's display on top of its own environment.
  kvtest::LiveReceiverOptions o{"", {"--ui", "--ui-window"}, {"DISPLAY=" + x.display()}, {}};
  LiveReceiver rx("panel-window", o);
  PanelClient panel(rx.data_dir());
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(panel.wait_for_files());
  // The panel itself, not the refusal page: the page got its token and its call reached the router.
  std::vector<kvtest::XWindow> windows = wait_for_windows(x.display(), "Korvanel panel - connected", 1, 90000);
  ASSERT_EQ(windows.size(), 1u) << rx.output();
  EXPECT_EQ(windows[0].width, 952);
  EXPECT_EQ(windows[0].height, 652);
  // The key is on no command line (every local user could read it there), only in owner-only files.
  EXPECT_EQ(processes_whose_command_line_holds(panel.key()), std::vector<int>{});
  EXPECT_FALSE(processes_whose_command_line_holds(rx.data_dir() + "/edge-ui").empty());
  const std::string launcher = rx.data_dir() + "/panel-open.html";
  EXPECT_EQ(mode_of(launcher), 0600u);
  EXPECT_NE(kvtest::read_file(launcher).find("http://127.0.0.1:" + std::to_string(panel.port()) +
                                             "/live.html?k=" + panel.key()),
            std::string::npos);
  kvos::FileInfo profile;
  EXPECT_TRUE(kvos::path_info(rx.data_dir() + "/edge-ui", false, &profile) &&
              profile.type == kvos::FileType::directory);

  // A second start of the name opens the window again in the running receiver and ends with 9.
  std::vector<std::string> env = rx.environment();
  env.push_back("DISPLAY=" + x.display());
  EXPECT_EQ(start_again(rx, env, {}), 9);
  EXPECT_EQ(wait_for_windows(x.display(), "Korvanel panel - connected", 2, 90000).size(), 2u);
  EXPECT_EQ(rx.stop(), 0);
  end_browsers_of(rx.data_dir());
}

TEST(PanelWindow, BackgroundOpensNoneUntilShown) {
  std::string why;
  if (window_tools_missing(&why)) GTEST_SKIP() << why;
  kvtest::XServer x(1000, 700);
  ASSERT_TRUE(x.started());
  LiveReceiver rx("panel-window-bg", kvtest::LiveReceiverOptions{"", {"--ui-window", "--background"},
                                                                 {"DISPLAY=" + x.display()}, {}});
  ASSERT_TRUE(rx.start());
  ASSERT_TRUE(rx.wait_for("panel: http://127.0.0.1:", 20000));
  std::vector<std::string> env = rx.environment();
  env.push_back("DISPLAY=" + x.display());
  // A hidden second start signals nothing; a plain one opens the window.
  EXPECT_EQ(start_again(rx, env, {"--background"}), 9);
  EXPECT_EQ(start_again(rx, env, {}), 9);
  EXPECT_EQ(wait_for_windows(x.display(), "Korvanel panel - connected", 1, 90000).size(), 1u);
  EXPECT_EQ(rx.stop(), 0);
  // Opening is the window thread's first step, so a window of the start would have come first.
  EXPECT_EQ(wait_for_windows(x.display(), "Korvanel panel", 1, 0).size(), 1u);
  end_browsers_of(rx.data_dir());
}

TEST(PanelWindow, NoBrowserSaysHowToOpenThePanel) {
  kvtest::TempDir empty_path;
  LiveReceiver rx("panel-window-none",
                  kvtest::LiveReceiverOptions{"", {"--ui", "--ui-window"}, {"PATH=" + empty_path.path()}, {}});
  ASSERT_TRUE(rx.start());
  EXPECT_TRUE(rx.wait_for("panel: could not open the app window; open the address above in a browser", 20000))
      << rx.output();
  EXPECT_TRUE(rx.running());
  EXPECT_EQ(rx.stop(), 0);
}

}  // namespace
