// The panel server in this process: its parser pieces, the access rules with a router that counts
// its calls, a throwing router, and the static files from a UI folder the test makes.
#include "receiver/panel/http_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/file.h"

#include "receiver/panel/panel_access.h"
#include "receiver/panel/panel_test_cases.h"
#include "testing/chromium.h"
#include "testing/panel_client.h"
#include "testing/temp_dir.h"

namespace kvhttp {
namespace {

// Each row breaks one rule of parse_request_line. The function finds the two spaces first and
// takes the rest of the line as the version, so a stray space spoils a different part depending on
// where it stands.
TEST(PanelParser, RequestLine) {
  struct Case {
    std::string line;
    bool ok;
    const char* method;
    const char* target;
  };
  // The slash and 8200 letters make 8201 characters. With "GET " before and " HTTP/1.1" after, the
  // line is 8214 long, over kRequestLineLimit (8192), and is refused before it is split.
  const std::string long_target = "/" + std::string(8200, 'a');
  // PUT passes because the parser accepts an upper-case method of up to 16 letters and leaves the
  // choice of served methods to handle_connection; the 18-letter one fails on length. "GET
  // /live.html" fails because the second space follows the first at once, and "GET /a b HTTP/1.1"
  // because its version reads "b HTTP/1.1". The row without "\r\n" counts as an unfinished line.
  const std::vector<Case> cases = {
      {"GET /live.html HTTP/1.1\r\n", true, "GET", "/live.html"},
      {"POST /api/x?y=1 HTTP/1.0\r\n", true, "POST", "/api/x?y=1"},
      {"get /live.html HTTP/1.1\r\n", false, "", ""},
      {"PUT /live.html HTTP/1.1\r\n", true, "PUT", "/live.html"},
      {"Put /live.html HTTP/1.1\r\n", false, "", ""},
      {"PROPPATCHPROPPATCH /a HTTP/1.1\r\n", false, "", ""},
      {"GET /live.html HTTP/2.0\r\n", false, "", ""},
      {"GET  /live.html HTTP/1.1\r\n", false, "", ""},
      {"GET /a b HTTP/1.1\r\n", false, "", ""},
      {" GET /a HTTP/1.1\r\n", false, "", ""},
      {"GET live.html HTTP/1.1\r\n", false, "", ""},
      {"GET /caf\xC3\xA9 HTTP/1.1\r\n", false, "", ""},
      {"GET /a\x01 HTTP/1.1\r\n", false, "", ""},
      {"GET /a HTTP/1.1", false, "", ""},
      {"GET " + long_target + " HTTP/1.1\r\n", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string method, target;
    EXPECT_EQ(parse_request_line(c.line, method, target), c.ok) << c.line;
    // The outputs are assigned after the last check, so a refused line leaves both strings as they
    // were. The empty strings in those rows are fillers and are not compared.
    if (c.ok) {
      EXPECT_EQ(method, c.method);
      EXPECT_EQ(target, c.target);
    }
  }
}

TEST(PanelParser, HeaderValues) {
  // The head holds near misses for "Host": the request line has "host:" with no line break right
  // before it, "XHost" has another letter there, and the last "Host" stands after the blank line,
  // where the header area has ended. If one of them counted, the lookup would give the duplicate
  // marker instead of the address.
  const std::string head =
      "GET /host: HTTP/1.1\r\nHost:  127.0.0.1:80 \t\r\ncontent-LENGTH:12\r\nX-Twice: a\r\nx-twice: b\r\n"
      "XHost: no\r\nEmpty:\r\n\r\nHost: in-body\r\n";
  EXPECT_EQ(header_value(head, "Host"), "127.0.0.1:80");
  EXPECT_EQ(header_value(head, "Content-Length"), "12");
  // Names are compared without case, so "X-Twice" and "x-twice" are the same header. The marker
  // comes back rather than either value, so no caller can end up trusting the first or the last
  // one.
  EXPECT_EQ(header_value(head, "X-Twice"), kDuplicateHeader);
  // A header with no value and an absent header both read as empty; a caller cannot tell them
  // apart from the result.
  EXPECT_EQ(header_value(head, "Empty"), "");
  EXPECT_EQ(header_value(head, "Missing"), "");
  EXPECT_EQ(header_value(head, "GET /host"), "");  // the request line is no header
  // Without a blank line the whole buffer is the header area.
  EXPECT_EQ(header_value("GET / HTTP/1.1\r\nCookie: a=b", "Cookie"), "a=b");
}

TEST(PanelParser, QueryParameters) {
  // "%41" becomes 4 * 16 + 1 = 65, the letter A.
  EXPECT_EQ(query_param("a=1&b=x%41y&c=+", "b"), "xAy");
  // A plus sign is kept as it is and does not become a space.
  EXPECT_EQ(query_param("a=1&b=x%41y&c=+", "c"), "+");
  // A part without "=" is passed over, so the bare "b" does not hide the later "b=2".
  EXPECT_EQ(query_param("b&b=2", "b"), "2");
  EXPECT_EQ(query_param("B=1", "b"), "");
  EXPECT_EQ(query_param("a=%zz", "a"), "");
  EXPECT_EQ(query_param("a=%4", "a"), "");
  // The expected value is built with a length because a NUL byte is a real one-character result
  // here; a plain "" would stand for the failed or absent case.
  EXPECT_EQ(query_param("a=%00", "a"), std::string(1, '\0'));
  EXPECT_EQ(query_param("a=1&a=2", "a"), "1");
  EXPECT_EQ(query_param("", "a"), "");
}

// The extension is matched with its case, and a path of no known type gives a null pointer rather
// than a default type.
TEST(PanelAccess, ContentTypes) {
  EXPECT_STREQ(content_type_for("/live.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(content_type_for("/kv.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(content_type_for("/kv.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(content_type_for("/d.svg"), "image/svg+xml");
  EXPECT_STREQ(content_type_for("/p.png"), "image/png");
  EXPECT_EQ(content_type_for("/live.HTML"), nullptr);
  EXPECT_EQ(content_type_for("/"), nullptr);
}

TEST(PanelAccess, IdentityPicture) {
  PanelFiles f;
  // The fields below mean something only when the picture was made, so a failure ends the test
  // here.
  ASSERT_TRUE(make_identity_picture(f));
  EXPECT_EQ(f.dock_path, "/dock-" + f.dock_hex + ".svg");
  EXPECT_EQ(f.dock_hex.size(), 16u);
  EXPECT_GE(f.dock_width, 8);
  EXPECT_LE(f.dock_width, 63);
  EXPECT_GE(f.dock_height, 8);
  EXPECT_LE(f.dock_height, 63);
  EXPECT_EQ(f.dock_svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(f.dock_width) +
                            "\" height=\"" + std::to_string(f.dock_height) + "\"/>");
  // The text has the hex name, the width and the height on one line, parted by single spaces and
  // ended by a line break.
  EXPECT_EQ(dock_file_text(f),
            f.dock_hex + " " + std::to_string(f.dock_width) + " " + std::to_string(f.dock_height) + "\n");
}

// A server of this process on a free loopback port with a router that counts its calls.
class LocalPanel {
 public:
  // The port stays 0, so the system picks a free one. The stop pointer, the router and the file
  // hook are set before the accept thread starts, because connection threads read them without a
  // lock.
  explicit LocalPanel(Router router = {}, std::string token = "00112233445566778899aabbccddeeff") {
    server.token = std::move(token);
    server.visit_key = "ffeeddccbbaa99887766554433221100";
    server.stop = &stop;
    // The default router answers GET with 405 and POST with 404. The server's own checks give 400,
    // 403 or 413 on API paths, so these two statuses show that a call got through to the router.
    server.api = router ? std::move(router) : [this](std::string_view method, std::string_view, std::string_view,
                                                       int& status) -> std::string {
      ++calls;
      status = method == "GET" ? 405 : 404;
      return method == "GET" ? "{\"error\":\"method\"}" : "{\"error\":\"path\"}";
    };
    // This names the folder without requiring it to exist; tests that need files create it
    // afterwards, while the server is already running.
    files.ui_root = dir.file("ui");
    make_identity_picture(files);
    server.file_hook = [this](std::string_view path, std::string& body) { return panel_file_hook(files, path, body); };
    // Binding here, on the test's thread, makes port() right as soon as the constructor returns.
    // The accept loop binds too, but server_bind returns at once when the listener is already
    // valid.
    EXPECT_TRUE(server_bind(server));
    accept = std::thread([this] { server_accept_loop(server); });
  }
  // The join must come before the members go: the accept thread and the connection threads it
  // waits for use the server, the files and the counter by reference.
  ~LocalPanel() {
    stop = true;
    accept.join();
  }
  int port() const { return static_cast<int>(server.port); }

  kvtest::TempDir dir;
  std::atomic<bool> stop{false};
  // Atomic because the router raises it on a connection thread while the test reads it on its own.
  std::atomic<int> calls{0};
  Server server;
  PanelFiles files;
  std::thread accept;
};

TEST(PanelAccess, HostileRequestsNeverReachTheRouter) {
  LocalPanel panel;
  for (const kvpaneltest::AccessCase& c : kvpaneltest::access_cases(panel.port(), panel.server.token,
                                                                    panel.server.visit_key)) {
    // The counter runs on through the whole table, so each row is judged by the difference it
    // makes.
    const int before = panel.calls.load();
    const kvtest::HttpReply r = kvtest::raw_request(panel.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The router runs before its reply is written, so the count is settled by the time a reply has
    // arrived.
    EXPECT_EQ(panel.calls.load() - before, c.reaches_router ? 1 : 0) << c.name;
  }
}

TEST(PanelAccess, EmptyTokenRefusesEveryCall) {
  LocalPanel panel({}, "");  // as after a failed random source
  // The header is sent with an empty value, which would equal the empty token in a plain
  // comparison. The call must be refused all the same.
  const std::string req = kvtest::request_text(panel.port(), "GET", "/api/state", "X-KV-Token: \r\n");
  const kvtest::HttpReply r = kvtest::raw_request(panel.port(), req);
  EXPECT_EQ(r.status, 403);
  // This body tells the token refusal from the origin refusal, which is also a 403 but says
  // "forbidden".
  EXPECT_EQ(r.body, "{\"error\":\"token\"}");
  EXPECT_EQ(panel.calls.load(), 0);
}

TEST(PanelServer, ThrowingRouterGives500) {
  // The exception is caught in handle_connection around the router call, which turns it into a
  // reply. Caught further out, in server_connection_thread, it would end the connection with no
  // reply.
  LocalPanel panel([](std::string_view, std::string_view, std::string_view, int&) -> std::string {
    throw std::runtime_error("handler failed");
  });
  const std::string req = kvtest::request_text(panel.port(), "GET", "/api/state",
                                               "X-KV-Token: " + panel.server.token + "\r\n");
  const kvtest::HttpReply r = kvtest::raw_request(panel.port(), req);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":\"internal\"}");
  // The server lives on.
  EXPECT_EQ(kvtest::raw_request(panel.port(), req).status, 500);
}

TEST(PanelServer, RouterGetsQueryForGetAndBodyForPost) {
  // The list and its mutex are declared before the panel, so they outlive the connection threads
  // that write to them.
  std::vector<std::string> seen;
  std::mutex m;
  LocalPanel panel([&](std::string_view method, std::string_view path, std::string_view arg, int& status) {
    std::lock_guard<std::mutex> hold(m);
    seen.push_back(std::string(method) + "|" + std::string(path) + "|" + std::string(arg));
    status = 201;
    return std::string("{}");
  });
  const std::string tok = "X-KV-Token: " + panel.server.token + "\r\n";
  const int p = panel.port();
  // The target is cut at its first "?", so the path is "/api/a" and the second "?" stays in the
  // argument. The body sent with this GET is read but not handed to the router.
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", "/api/a?x=1?y", tok, "ignored body")).status, 201);
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "POST", "/api/b?q", tok, "{\"v\":1}")).status, 201);
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "POST", "/api/c", tok + "Content-Length: 0\r\n")).status,
            201);
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET|/api/a|x=1?y", "POST|/api/b|{\"v\":1}", "POST|/api/c|"}));
}

// A handler that stops the server (a restart) still gets its reply out: the stop waits for it.
TEST(PanelServer, AnActionAfterTheReplyRunsOnceTheReplyIsOut) {
  // The router needs the panel's flag before the panel exists. It holds this variable by
  // reference, and the variable is filled after construction and before the first request.
  std::atomic<bool>* stop = nullptr;
  const std::string big(60000, 'x');  // more than one send, so a stop during the send would cut it
  LocalPanel panel([&](std::string_view, std::string_view path, std::string_view, int&) {
    // The router runs inside a request, so the action is queued and runs when handle_connection is
    // left. Run at once, it would set the flag before send_response began, and that function gives
    // up as soon as it sees the flag.
    if (path == "/api/stop") after_reply([stop] { stop->store(true); });
    if (path == "/api/throw") after_reply([] { throw std::runtime_error("the action failed"); });
    return "{\"ok\":1,\"pad\":\"" + big + "\"}";
  });
  stop = &panel.stop;
  const std::string tok = "X-KV-Token: " + panel.server.token + "\r\n";
  const int p = panel.port();
  // An action that throws is logged and harms nothing: the server serves on.
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "POST", "/api/throw", tok + "Content-Length: 0\r\n")).status,
            200);
  EXPECT_FALSE(panel.stop.load());
  const kvtest::HttpReply r =
      kvtest::raw_request(p, kvtest::request_text(p, "POST", "/api/stop", tok + "Content-Length: 0\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":1,\"pad\":\"" + big + "\"}");
  // The queued action runs before server_connection_thread closes the socket, so a client that has
  // read up to the close finds the flag set.
  EXPECT_TRUE(panel.stop.load());
  // Outside a request the action runs at once.
  bool ran = false;
  // No request is being answered on this thread, so the action has finished when after_reply
  // returns, and capturing a local by reference is sound.
  after_reply([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(PanelStatic, FilesRedirectCookieAndToken) {
  LocalPanel panel;
  const std::string ui = panel.dir.file("ui");
  // The server is already running here, so the cases below also show that files are looked up at
  // request time and not collected at start.
  ASSERT_TRUE(kvos::make_dir(ui));
  // The marker stands twice to show that one replacement is made and the second marker is left
  // alone.
  kvtest::write_file(ui + "/live.html", "<html><!--KV_TOKEN--><p>again: <!--KV_TOKEN--></p></html>");
  kvtest::write_file(ui + "/kv.css", "body{}");
  kvtest::write_file(ui + "/kv.js", "");  // empty: not served
  // This file exists, has content and a known extension, yet gets a 404 below: being in the folder
  // is not enough to be served.
  kvtest::write_file(ui + "/other.js", "x");
  kvtest::write_file(ui + "/kv-explain.js", std::string(4194304, 'x'));  // 4 MiB: not served
  // 4 * 1024 * 1024 is 4194304, so these two files stand on either side of the size limit.
  kvtest::write_file(ui + "/fixit-data.js", std::string(4194303, 'x'));  // just under: served
  kvtest::write_file(panel.dir.file("outside.js"), "secret");
  const int p = panel.port();
  const std::string& key = panel.server.visit_key;
  auto get = [&](const std::string& target, const std::string& extra = "") {
    return kvtest::raw_request(p, kvtest::request_text(p, "GET", target, extra));
  };
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // A style sheet needs no key, while the page does. The key has to be whole and come first in the
  // query: 31 of its 32 characters, one character too many, or another parameter ahead of it all
  // give 403. The identity picture ignores its query.
  const std::vector<Case> cases = {
      {"/kv.css", 200, "text/css; charset=utf-8"},
      {"/kv.css?k=" + key, 200, "text/css; charset=utf-8"},
      {"/fixit-data.js", 200, "text/javascript; charset=utf-8"},
      {"/kv.js", 404, "text/plain"},
      {"/kv-explain.js", 404, "text/plain"},
      {"/other.js", 404, "text/plain"},
      {"/", 404, "text/plain"},
      {"/index.html", 404, "text/plain"},
      {"/../outside.js", 404, "text/plain"},
      {"/x/../kv.css", 404, "text/plain"},
      {"/kv.css\\", 404, "text/plain"},
      {"//kv.css", 404, "text/plain"},
      {"/live.html", 403, "text/html; charset=utf-8"},
      {"/live.html?k=" + key.substr(0, 31), 403, "text/html; charset=utf-8"},
      {"/live.html?k=" + key + "x", 403, "text/html; charset=utf-8"},
      {"/live.html?x=1&k=" + key, 403, "text/html; charset=utf-8"},
      {panel.files.dock_path + "?any=thing", 200, "image/svg+xml"},
  };
  for (const Case& c : cases) {
    const kvtest::HttpReply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    // Missing, empty, oversized and out-of-folder paths share one answer, so the reply does not
    // tell which of them it was.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "not found") << c.target;
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body, forbidden_page()) << c.target;
    }
  }
  EXPECT_EQ(get(panel.files.dock_path).body, panel.files.dock_svg);

  // The key's redirect: the key leaves the address, the rest survives when it is plain.
  struct Redirect {
    std::string query;
    std::string location;
  };
  // The rest of the query is passed on byte for byte: "%zz" and "%00" are neither decoded nor
  // refused. A "<" or a quote in it, which the request parser lets through as printable, drops the
  // whole rest and not just the one parameter.
  const std::vector<Redirect> redirects = {
      {"k=" + key, "/live.html"},
      {"k=" + key + "&dock=1&back=x", "/live.html?dock=1&back=x"},
      {"k=" + key + "&", "/live.html"},
      {"k=" + key + "&a=%zz&b=%00", "/live.html?a=%zz&b=%00"},
      {"k=" + key + "&back=<script>", "/live.html"},
      {"k=" + key + "&back=a\"b", "/live.html"},
  };
  for (const Redirect& rd : redirects) {
    const kvtest::HttpReply r = get("/live.html?" + rd.query);
    EXPECT_EQ(r.status, 302) << rd.query;
    EXPECT_EQ(r.header("Location"), rd.location) << rd.query;
    EXPECT_EQ(r.header("Set-Cookie"), "kv_live=" + key + "; Path=/; HttpOnly; SameSite=Lax") << rd.query;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.body, "");
  }

  // With the cookie: the first marker becomes the token script, the second stays.
  const std::string page = "<html><script>window.KV_TOKEN='" + panel.server.token +
                           "'</script><p>again: <!--KV_TOKEN--></p></html>";
  // The same address gave 403 without the cookie; with it the page is served directly and carries
  // the API token.
  EXPECT_EQ(get("/live.html", "Cookie: kv_live=" + key + "\r\n").body, page);
  // The cookie is found in any position, and the space after a semicolon may be missing.
  EXPECT_EQ(get("/live.html", "Cookie: a=1; kv_live=" + key + ";b=2\r\n").body, page);
  std::string many;
  // The 199 fillers put the real cookie in 200th place. They come to 1770 characters, far below
  // kHeadLimit, so the request is judged by its cookies and not cut off for its size.
  for (int i = 0; i < 199; ++i) many += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  EXPECT_EQ(get("/live.html", "Cookie: " + many + "kv_live=" + key + "\r\n").body, page);
  EXPECT_EQ(get("/live.html", "Cookie: " + many + "kv_live=x\r\n").status, 403);
  EXPECT_EQ(get("/live.html", "Cookie: kv_live=" + key + "x\r\n").status, 403);
  // header_value reads two Cookie lines as the duplicate marker, so the page is refused although
  // both lines carry the right key.
  EXPECT_EQ(get("/live.html", "Cookie: kv_live=" + key + "\r\nCookie: kv_live=" + key + "\r\n").status, 403);
  // Cookie names are compared with their case, unlike header names.
  EXPECT_EQ(get("/live.html", "Cookie: KV_LIVE=" + key + "\r\n").status, 403);
}

// A file of the folder that is a link to one outside it is not served, though what it leads to would be.
TEST(PanelStatic, AFileThatIsALinkIsNotServed) {
  KV_NEED_SYMLINKS();
  LocalPanel panel;
  const std::string ui = panel.dir.file("ui");
  ASSERT_TRUE(kvos::make_dir(ui));
  kvtest::write_file(ui + "/kv.css", "body{}");
  kvtest::write_file(panel.dir.file("outside.js"), "secret");
  kvtest::make_symlink(panel.dir.file("outside.js"), ui + "/fixit.js");
  const int p = panel.port();
  // The control: an ordinary file in the same folder is served, so the 404 below comes from the
  // link and not from the folder.
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", "/kv.css")).status, 200);
  const kvtest::HttpReply r = kvtest::raw_request(p, kvtest::request_text(p, "GET", "/fixit.js"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
}

TEST(PanelStatic, FolderThatIsALinkServesNothing) {
  KV_NEED_SYMLINKS();
  LocalPanel panel;
  const std::string real = panel.dir.file("real-ui");
  ASSERT_TRUE(kvos::make_dir(real));
  // The file itself would be served from a real folder; the one thing wrong is that the folder's
  // path is a link.
  kvtest::write_file(real + "/kv.css", "body{}");
  kvtest::make_symlink(real, panel.dir.file("ui"));
  const int p = panel.port();
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", "/kv.css")).status, 404);
  // This removes the link and not the folder it leads to, so the next request meets a path that
  // does not exist.
  std::remove(panel.dir.file("ui").c_str());
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", "/kv.css")).status, 404);
}

TEST(PanelStatic, MissingFolderServesNothing) {
  LocalPanel panel;
  const int p = panel.port();
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", "/kv.css")).status, 404);
  // The identity picture needs no folder.
  EXPECT_EQ(kvtest::raw_request(p, kvtest::request_text(p, "GET", panel.files.dock_path)).status, 200);
}


// A page of another local site, for a real browser: it tries the panel's API every way a page may.
std::string evil_page(int panel_port) {
  // The address is absolute because the page comes from another port, which makes the panel a
  // different origin to the browser.
  const std::string api = "http://127.0.0.1:" + std::to_string(panel_port) + "/api/";
  // The first call carries a custom header, so the browser asks the panel for leave with a
  // preflight request and rejects the fetch when that is refused. The two no-cors calls are sent
  // without asking, and the page gets an opaque result whatever the panel answered. What they
  // achieved can therefore be seen from the router's counter, not from this page.
  return "<!doctype html><html><body><pre id=\"out\">waiting</pre><script>\n(async function () {\n"
         "  const r = [];\n"
         "  try { const a = await fetch('" + api + "state', { headers: { 'X-KV-Token': 'guess' } });"
         " r.push('cors=' + a.status); } catch (e) { r.push('cors=refused'); }\n"
         "  try { await fetch('" + api + "probe', { method: 'POST', mode: 'no-cors', body: '{}' });"
         " r.push('post=opaque'); } catch (e) { r.push('post=refused'); }\n"
         "  try { await fetch('" + api + "state', { mode: 'no-cors', credentials: 'include' });"
         " r.push('get=opaque'); } catch (e) { r.push('get=refused'); }\n"
         "  document.getElementById('out').textContent = r.join(' ');\n})();\n</script></body></html>";
}

TEST(PanelChromium, AnotherLocalSitesPageNeverReachesTheRouter) {
  if (kvtest::chromium_program().empty()) GTEST_SKIP() << "Debian's chromium is not installed (tools/deps.sh)";
  LocalPanel panel;
  // The panel's own page, as the positive control: its two calls reach the router.
  ASSERT_TRUE(kvos::make_dir(panel.files.ui_root));
  kvtest::write_file(panel.files.ui_root + "/live.html",
                     "<html><head><!--KV_TOKEN--></head><body><pre id=\"out\">waiting</pre><script>"
                     "(async function(){const h={'X-KV-Token':window.KV_TOKEN};"
                     "const a=await fetch('/api/state',{headers:h});"
                     "const b=await fetch('/api/x',{method:'POST',headers:h,body:'{}'});"
                     "document.getElementById('out').textContent='own '+a.status+' '+b.status;})();"
                     "</script></body></html>");
  // The key in the address leads through the redirect that sets the cookie to the page with the
  // token, so the whole way in is used once by a real browser.
  const std::string own = kvtest::chromium_dump_dom("http://127.0.0.1:" + std::to_string(panel.port()) +
                                                    "/live.html?k=" + panel.server.visit_key);
  // 405 for the GET and 404 for the POST are the default router's answers, which proves that both
  // calls got past the access checks.
  EXPECT_NE(own.find("own 405 404"), std::string::npos) << own;
  EXPECT_EQ(panel.calls.load(), 2);

  // A second server on another port serves the other site's page.
  std::atomic<bool> stop{false};
  Server site;
  site.stop = &stop;
  // Built after the panel is bound, since the page's script contains the panel's port.
  const std::string page = evil_page(panel.port());
  site.file_hook = [&page](std::string_view path, std::string& body) {
    if (path != "/evil.html") return false;
    body = page;
    return true;
  };
  // Bound before the thread starts for two reasons: the port is needed for the address below, and
  // a failed assertion leaves the test here, where no running thread would be destroyed unjoined.
  ASSERT_TRUE(server_bind(site));
  std::thread site_thread([&] { server_accept_loop(site); });
  const std::string dom = kvtest::chromium_dump_dom("http://127.0.0.1:" + std::to_string(site.port) + "/evil.html");
  stop = true;
  // Joined before the checks and before the page, the flag and the server leave scope, since the
  // accept thread uses all three.
  site_thread.join();
  EXPECT_NE(dom.find("cors=refused"), std::string::npos) << dom;
  // Still the two calls of the panel's own page: none of the other site's three attempts added
  // one.
  EXPECT_EQ(panel.calls.load(), 2) << dom;
}

}  // namespace
}  // namespace kvhttp
