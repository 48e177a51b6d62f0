#pragma once
// A client of the receiver's web panel for tests: raw requests over a loopback socket (any bytes,
// slow or silent clients), and the panel's own way in: the keyed visit that trades the key of
// panel.key for the cookie, the page that then carries the API token, and API calls with it.
//
// Typical use against a running Korvanel:
//   kvtest::PanelClient panel(rx.data_dir());
//   ASSERT_TRUE(panel.wait_for_files());
//   ASSERT_TRUE(panel.visit());
//   kvtest::HttpReply r = panel.api("GET", "/api/state");
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

struct HttpReply {
  bool connected = false;  // the connection was made
  bool replied = false;    // a whole status line came back (false: closed or timed out without one)
  bool closed = false;     // the server closed the connection (false: the wait ran out first)
  int status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;
  std::int64_t elapsed_ms = 0;  // from the first byte sent until the close or the time-out
  // The value of the first header of that name (compared without regard to case); empty when none.
  std::string header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends the bytes, then reads until the server closes the connection
// or timeout_ms pass.
HttpReply raw_request(int port, std::string_view bytes, int timeout_ms = 20000);
// "METHOD target HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\n" + extra (each line ending "\r\n") + "\r\n" + body;
// a body is announced with its Content-Length (add your own to extra and pass no_length = true to avoid it).
std::string request_text(int port, std::string_view method, std::string_view target, std::string_view extra = {},
                         std::string_view body = {}, bool no_length = false);

class PanelClient {
 public:
  // A panel whose files are in this data folder (panel.port, panel.key).
  explicit PanelClient(std::string data_dir);
  // A panel at this port with this visit key (a server a test runs itself).
  PanelClient(int port, std::string visit_key);

  // Waits until panel.port and panel.key hold a port and a key; false when they do not appear.
  bool wait_for_files(int timeout_ms = 20000);
  int port() const { return port_; }
  const std::string& key() const { return key_; }

  // The keyed visit: GET path?k=<key> must give 302 with the cookie; then GET path with the cookie
  // must give the page with the token script. False (with a test failure that says why) otherwise.
  bool visit(const std::string& path = "/live.html");
  const std::string& cookie() const { return cookie_; }  // "kv_live=<key>"
  const std::string& token() const { return token_; }
  const std::string& page() const { return page_; }

  // GET target with the right Host (and the cookie once visited) and the extra header lines.
  HttpReply get(std::string_view target, std::string_view extra = {}) const;
  // An API call as the panel's page makes it: the right Host, Origin and the token header.
  HttpReply api(std::string_view method, std::string_view path, std::string_view body = {}) const;

 private:
  std::string data_dir_;
  int port_ = 0;
  std::string key_, cookie_, token_, page_;
};

// Polls an API GET until every piece is in the reply, as the panel's page polls (every 200 ms); the
// last reply. A test failure names the first piece when the wait runs out.
std::string wait_api_reply(const PanelClient& panel, const std::string& path, const std::vector<std::string>& pieces,
                           int timeout_ms = 30000);

// curl with the panel's token, as a script on this PC would call the panel: the status and the body
// (status 0 when curl failed).
struct CurlReply {
  int status = 0;
  std::string body;
};
CurlReply curl(const PanelClient& panel, const std::string& method, const std::string& path,
               const std::string& body = {});

}  // namespace kvtest
