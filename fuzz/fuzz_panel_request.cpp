// The panel's request parser on hostile bytes: the request line, header lookups and query
// parameters as pure functions, then one whole `handle_connection` over a socket pair with the
// bytes as the request. Properties beyond "no crash": a parsed request line holds only what the
// parser promises; a header value never spans a line; whatever the server writes is one HTTP reply.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "receiver/panel/http_server.h"
#include "receiver/panel/panel_access.h"

namespace {

void check_request_line(std::string_view head) {
  std::string method, target;
  if (!kvhttp::parse_request_line(head, method, target)) return;
  // Any method is one upper-case token of at most 16 letters; which ones are served is the router's.
  if (method.empty() || method.size() > 16) std::abort();
  for (char c : method)
    if (c < 'A' || c > 'Z') std::abort();
  if (target.empty() || target[0] != '/') std::abort();
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) std::abort();
}

void check_headers(std::string_view head) {
  for (const char* name : {"Host", "Content-Length", "Cookie", "Origin", "X-KV-Token", "Transfer-Encoding"}) {
    const std::string v = kvhttp::header_value(head, name);
    if (v.find("\r\n") != std::string::npos) std::abort();
  }
}

void check_query(std::string_view head) {
  const std::size_t q = head.find('?');
  if (q == std::string_view::npos) return;
  const std::string_view query = head.substr(q + 1, head.find(' ', q) - q - 1);
  for (const char* name : {"k", "a", "telemetry"}) (void)kvhttp::query_param(query, name);
}

std::string serve(std::string_view bytes) {
  static std::atomic<bool> stop{false};
  static kvhttp::Server* server = [] {
    auto* s = new kvhttp::Server;
    s->token = "00112233445566778899aabbccddeeff";
    s->visit_key = "ffeeddccbbaa99887766554433221100";
    s->port = 8080;
    s->stop = &stop;
    s->api = [](std::string_view, std::string_view path, std::string_view, int& status) -> std::string {
      if (path == "/api/throw") throw std::runtime_error("handler failed");
      status = 404;
      return "{\"error\":\"path\"}";
    };
    s->file_hook = [](std::string_view path, std::string& body) {
      if (path != "/live.html" && path != "/kv.css") return false;
      body = "<p><!--KV_TOKEN--></p>";
      return true;
    };
    return s;
  }();
  kvos::TcpSocket client, conn;
  if (!kvos::TcpSocket::pair(&client, &conn)) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const std::int64_t n = client.send(bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // The client has said all it will: every read after the bytes sees the end at once.
  client.shutdown_write();
  kvhttp::handle_connection(*server, conn);
  conn.close();
  std::string reply;
  char buf[4096];
  for (;;) {
    const std::int64_t n = client.recv(buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 24576) return 0;  // larger requests are cut at the 16 KiB head limit anyway
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_request_line(bytes);
  check_headers(bytes);
  check_query(bytes);
  const std::string reply = serve(bytes);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
