/*
 * Drives a local HTTP server from tests over plain sockets, and checks the exact bytes, headers
 * and status that come back. A client either gets its port and key directly or reads them from
 * files in a data directory through wait_for_files. A visit then trades the key for a cookie and
 * takes a token out of the page; get sends that cookie and api sends that token, so visit has to
 * succeed before either can identify itself. All of these build their text with request_text and
 * send it with raw_request, while curl makes the same kind of token call through a child process.
 */
#include "testing/panel_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace kvtest {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string first_line_of(const std::string& text) {
  const std::size_t eol = text.find_first_of("\r\n");
  return text.substr(0, eol);
}

}  // namespace

// Skips the status line, then compares names ignoring ASCII case and returns the first match
// without its leading spaces. A missing header and an empty one both give an empty string.
std::string HttpReply::header(std::string_view name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) same = lower(line[i]) == lower(name[i]);
      if (same) {
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
    }
    pos = end;
  }
  return {};
}

// The reply ends when the peer closes or timeout_ms runs out, not at a Content-Length, so a
// connection left open costs the whole timeout. Bytes received by then are still parsed.
HttpReply raw_request(int port, std::string_view bytes, int timeout_ms) {
  HttpReply r;
  kvos::TcpSocket s = kvos::TcpSocket::connect(0x7F000001u, static_cast<std::uint16_t>(port), 5000);
  if (!s.valid()) return r;
  r.connected = true;
  const std::int64_t start = now_ms();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::int64_t n = s.send(bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;  // the server may close early (a refused head); read what it said
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  s.set_nonblocking(true);
  for (;;) {
    const std::int64_t left = timeout_ms - (now_ms() - start);
    if (left <= 0) break;
    // Waits in slices of at most 200 ms, and the time left is worked out again before each one.
    if (s.wait_readable(static_cast<std::uint32_t>(std::min<std::int64_t>(left, 200))) != kvos::WaitResult::ready)
      continue;
    char buf[16384];
    const std::int64_t n = s.recv(buf, sizeof buf);
    if (n == kvos::io_would_block) continue;
    if (n <= 0) {
      r.closed = true;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  r.elapsed_ms = now_ms() - start;
  const std::size_t blank = in.find("\r\n\r\n");
  // Without a complete head, replied stays false and status is not set here, even if some bytes
  // arrived.
  if (in.rfind("HTTP/1.1 ", 0) == 0 && blank != std::string::npos) {
    r.replied = true;
    r.head = in.substr(0, blank);
    r.body = in.substr(blank + 4);
    // The status code follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 302 Found" gives 302.
    r.status = std::atoi(in.c_str() + 9);
  }
  return r;
}

// Each line in extra must bring its own CRLF, since the blank line ending the head is added
// straight after. no_length leaves out the length of a body that is still sent.
std::string request_text(int port, std::string_view method, std::string_view target, std::string_view extra,
                         std::string_view body, bool no_length) {
  std::string t = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(port) + "\r\n" + std::string(extra);
  if (!body.empty() && !no_length) t += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  t += "\r\n";
  t += body;
  return t;
}

PanelClient::PanelClient(std::string data_dir) : data_dir_(std::move(data_dir)) {}

PanelClient::PanelClient(int port, std::string visit_key) : port_(port), key_(std::move(visit_key)) {}

bool PanelClient::wait_for_files(int timeout_ms) {
  const std::int64_t until = now_ms() + timeout_ms;
  for (;;) {
    const std::string port_text = read_file(data_dir_ + "/panel.port");
    const std::string key_text = read_file(data_dir_ + "/panel.key");
    // The closing newline shows that the port was written in full, and the key must be 32
    // characters plus one more, which is cut off below.
    if (!port_text.empty() && port_text.back() == '\n' && key_text.size() == 33) {
      port_ = std::atoi(port_text.c_str());
      key_ = key_text.substr(0, 32);
      return port_ > 0;
    }
    if (now_ms() >= until) {
      ADD_FAILURE() << "no panel.port / panel.key in " << data_dir_;
      return false;
    }
    kvos::sleep_ms(20);
  }
}

HttpReply PanelClient::get(std::string_view target, std::string_view extra) const {
  std::string lines(extra);
  if (!cookie_.empty()) lines += "Cookie: " + cookie_ + "\r\n";
  return raw_request(port_, request_text(port_, "GET", target, lines));
}

// Sends the token but no cookie. An empty POST states a zero length here because request_text adds
// none for an empty body.
HttpReply PanelClient::api(std::string_view method, std::string_view path, std::string_view body) const {
  const std::string lines = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nX-KV-Token: " + token_ +
                            "\r\nSec-Fetch-Site: same-origin\r\n" +
                            (method == "POST" && body.empty() ? "Content-Length: 0\r\n" : "");
  return raw_request(port_, request_text(port_, method, path, lines, body));
}

// The path must have no query of its own, as "?k=" is appended. Old cookie and token are dropped
// first, so a failed visit cannot leave the earlier token in use.
bool PanelClient::visit(const std::string& path) {
  cookie_.clear();
  token_.clear();
  const HttpReply keyed = raw_request(port_, request_text(port_, "GET", path + "?k=" + key_));
  if (keyed.status != 302) {
    ADD_FAILURE() << "keyed visit of " << path << ": " << first_line_of(keyed.head);
    return false;
  }
  const std::string set = keyed.header("Set-Cookie");
  const std::size_t semi = set.find(';');
  // Keeps only the name=value pair: "kv_live=abc; Path=/" becomes "kv_live=abc".
  cookie_ = set.substr(0, semi);
  if (cookie_ != "kv_live=" + key_) {
    ADD_FAILURE() << "keyed visit set no visit cookie: " << set;
    return false;
  }
  // The redirect is not followed; the page is requested again by path, now with the cookie that
  // get adds.
  const HttpReply page = get(path);
  if (page.status != 200) {
    ADD_FAILURE() << "page with the cookie: " << first_line_of(page.head);
    return false;
  }
  page_ = page.body;
  const std::string open = "<script>window.KV_TOKEN='";
  const std::size_t at = page_.find(open);
  if (at == std::string::npos || page_.size() < at + open.size() + 32) {
    ADD_FAILURE() << "the page carries no token";
    return false;
  }
  token_ = page_.substr(at + open.size(), 32);
  return true;
}

// All pieces must appear in the same reply. On timeout the test is marked failed and the last body
// is still returned.
std::string wait_api_reply(const PanelClient& panel, const std::string& path, const std::vector<std::string>& pieces,
                           int timeout_ms) {
  const std::int64_t until = now_ms() + timeout_ms;
  std::string body;
  while (now_ms() < until) {
    body = panel.api("GET", path).body;
    bool all = true;
    for (const std::string& p : pieces) all = all && body.find(p) != std::string::npos;
    if (all) return body;
    kvos::sleep_ms(200);
  }
  ADD_FAILURE() << "waited for " << (pieces.empty() ? std::string() : pieces.front()) << " in " << path << ": " << body;
  return body;
}

CurlReply curl(const PanelClient& panel, const std::string& method, const std::string& path, const std::string& body) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(panel.port());
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-X", method, "-H", "X-KV-Token: " + panel.token(),
                                "-H", "Origin: " + origin, "-H", "Sec-Fetch-Site: same-origin", "-w", "\n%{http_code}\n"};
  if (method == "POST") argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(origin + path);
  std::vector<std::string> lines;
  CurlReply r;
  Child c(argv);
  while (std::optional<std::string> l = c.read_line(30000)) lines.push_back(*l);
  // A failed curl run or no output returns the reply as it was constructed.
  if (c.wait(30000) != 0 || lines.empty()) return r;
  // The -w format puts the status on a line of its own after the body, so the last line is the
  // code and the rest is joined back into the body.
  r.status = std::atoi(lines.back().c_str());
  lines.pop_back();
  for (std::size_t i = 0; i < lines.size(); ++i) r.body += (i ? "\n" : "") + lines[i];
  return r;
}

}  // namespace kvtest
