#include "receiver/panel/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "receiver/core/files.h"
#include "receiver/core/log.h"
#include "receiver/panel/panel_access.h"

namespace kvhttp {
namespace {

bool stop_set(const std::atomic<bool>* stop) { return stop && stop->load(); }

// What is to run once the reply of the request this thread answers is out.
struct AfterReply {
  std::vector<std::function<void()>> actions;
};
// Only a pointer lives in the thread's storage: on Windows a thread-local object with a destructor
// is destroyed at the thread's end through memory the runtime has already freed, and the process
// crashes (mingw-w64's runtime); the request's own list lives in its scope.
thread_local AfterReply* t_after = nullptr;

void run_actions(std::vector<std::function<void()>>& actions) {
  std::vector<std::function<void()>> now;
  now.swap(actions);
  for (std::function<void()>& a : now) {
    try {
      a();
    } catch (const std::exception& e) {
      kvlog::err("panel: an action after a reply failed: %s\n", e.what());
    } catch (...) {
      kvlog::err("panel: an action after a reply failed\n");
    }
  }
}

// Marks the thread as answering a request; on every way out of it the waiting actions run.
struct RequestScope {
  RequestScope() : outer_(t_after) { t_after = &own_; }
  ~RequestScope() {
    t_after = outer_;
    run_actions(own_.actions);
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  AfterReply own_;
  AfterReply* outer_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* reason_for(int status) {
  if (status == 200) return "OK";
  if (status == 302) return "Found";
  return "Error";
}

// Bytes still waiting in the socket are read away before it closes: a close over unread bytes
// resets the connection, and the peer could lose the reply it has not read yet.
void drain_input(kvos::TcpSocket& socket) {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    const std::int64_t n = socket.recv(scratch, sizeof scratch);
    if (n <= 0) break;
  }
}

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kText = "text/plain";

}  // namespace

bool server_bind(Server& server) {
  if (server.listener.valid()) return true;
  const int asked = static_cast<int>(server.port);
  kvos::TcpSocket s = kvos::TcpSocket::create();
  if (!s.valid() || !s.bind_listen(kLoopback, static_cast<std::uint16_t>(server.port), kListenBacklog)) {
    kvlog::out("UI port %d is busy\n", asked);
    return false;
  }
  server.port = s.local_port();
  server.listener = std::move(s);
  if (!server.port_file.empty()) {
    char text[16];
    std::snprintf(text, sizeof text, "%d\n", static_cast<int>(server.port));
    // Replaced in one step, owner-only: the OBS dock reads it at any moment.
    kvcore::write_file_atomic(server.port_file, text);
  }
  return true;
}

void server_accept_loop(Server& server) {
  if (!server_bind(server)) return;
  for (;;) {
    if (server.stopping()) {
      server.listener.close();
      {
        std::lock_guard<std::mutex> hold(server.lock);
        for (kvos::SocketHandle h : server.sockets) kvos::shutdown_socket(h);
      }
      for (int i = 0; i < kStopWaits && server.open_count.load() > 0; ++i) kvos::sleep_ms(50);
      // A thread that has counted itself out may still hold the lock for a moment; after this it
      // touches the server no more.
      std::lock_guard<std::mutex> last(server.lock);
      return;
    }
    if (server.open_count.load() >= kMaxConnections) {
      // At most 20 ms, and less when a connection ends first.
      std::unique_lock<std::mutex> hold(server.lock);
      server.slot_freed.wait_for(hold, std::chrono::milliseconds(20),
                                 [&] { return server.open_count.load() < kMaxConnections || server.stopping(); });
      continue;
    }
    kvos::TcpSocket client;
    if (server.listener.accept(kAcceptWaitMs, &client, nullptr) != kvos::AcceptResult::accepted) continue;
    if (server.stopping()) continue;  // closed at once; the next pass stops
    if (!client.valid()) continue;
    server.open_count.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(server.lock);
      server.sockets.insert(client.handle());
    }
    // The socket stays ours until its thread runs, so a thread that cannot start leaves it to close here.
    auto holder = std::make_unique<kvos::TcpSocket>(std::move(client));
    kvos::TcpSocket* raw = holder.get();
    try {
      std::thread([&server, raw] {
        std::unique_ptr<kvos::TcpSocket> own(raw);
        server_connection_thread(server, std::move(*own));
      }).detach();
      holder.release();
    } catch (...) {
      forget_connection(server, *holder);
      server.open_count.fetch_sub(1);
    }
  }
}

void server_connection_thread(Server& server, kvos::TcpSocket socket) {
  try {
    handle_connection(server, socket);
  } catch (...) {
    // The connection ends without a reply; the thread still closes and counts it.
  }
  // forget_connection and the count-down under one hold of the lock, so the accept loop waiting at
  // the cap hears of the free slot at once.
  std::lock_guard<std::mutex> hold(server.lock);
  server.sockets.erase(socket.handle());
  socket.close();
  server.open_count.fetch_sub(1);
  server.slot_freed.notify_one();
}

void forget_connection(Server& server, kvos::TcpSocket& socket) {
  std::lock_guard<std::mutex> hold(server.lock);
  server.sockets.erase(socket.handle());
  socket.close();
}

int read_more(kvos::TcpSocket& socket, std::string& buffer, std::uint64_t deadline_ms, const std::atomic<bool>* stop) {
  const std::uint64_t start = kvos::tick_ms();
  const std::uint64_t step_end = std::min(start + kReadStepMs, deadline_ms);
  for (;;) {
    if (stop_set(stop)) return -1;
    const std::uint64_t now = kvos::tick_ms();
    if (now >= step_end) return -1;
    const std::uint32_t slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSliceMs, step_end - now));
    const kvos::WaitResult w = socket.wait_readable(slice);
    if (w == kvos::WaitResult::error) return -1;
    if (w == kvos::WaitResult::timeout) continue;
    char chunk[kReadChunk];
    const std::int64_t n = socket.recv(chunk, sizeof chunk);
    if (n == kvos::io_would_block) continue;
    if (n <= 0) return n == 0 ? 0 : -1;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
}

bool parse_request_line(std::string_view head, std::string& method, std::string& target) {
  const std::size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos || eol > kRequestLineLimit) return false;
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const std::string_view m = line.substr(0, sp1);
  const std::string_view t = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  // Any upper-case method token is read; only GET and POST are served, and what answers another
  // one depends on the path (the router's own refusal for its routes, "bad request" for files).
  if (m.size() > 16) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  if (t.empty() || t[0] != '/') return false;
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  method.assign(m);
  target.assign(t);
  return true;
}

std::string header_value(std::string_view head, std::string_view name) {
  const std::size_t blank = head.find("\r\n\r\n");
  const std::string_view area = blank == std::string_view::npos ? head : head.substr(0, blank + 2);
  const std::size_t pattern_size = name.size() + 3;  // "\r\n" + name + ":"
  auto matches_at = [&](std::size_t i) {
    return area[i] == '\r' && area[i + 1] == '\n' && area[i + 2 + name.size()] == ':' &&
           equal_no_case(area.substr(i + 2, name.size()), name);
  };
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i + pattern_size <= area.size(); ++i) {
    if (!matches_at(i)) continue;
    if (found != std::string_view::npos) return std::string(kDuplicateHeader);
    found = i;
  }
  if (found == std::string_view::npos) return {};
  std::size_t start = found + pattern_size;
  while (start < area.size() && (area[start] == ' ' || area[start] == '\t')) ++start;
  std::size_t end = area.find("\r\n", start);
  if (end == std::string_view::npos) end = area.size();
  while (end > start && (area[end - 1] == ' ' || area[end - 1] == '\t')) --end;
  return std::string(area.substr(start, end - start));
}

std::string query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view part = query.substr(pos, amp - pos);
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      const std::string_view raw = part.substr(eq + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
          out += raw[i];
          continue;
        }
        const int hi = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return {};
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      return out;
    }
    pos = amp + 1;
  }
  return {};
}

void send_response(kvos::TcpSocket& socket, int status, std::string_view content_type, std::string_view body,
                   std::string_view extra_headers, const std::atomic<bool>* stop) {
  char head[512];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 %d %s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                              "Connection: close\r\nX-Content-Type-Options: nosniff\r\n"
                              "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\n",
                              status, reason_for(status), static_cast<int>(content_type.size()), content_type.data(),
                              body.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof head) return;
  std::string text;
  text.reserve(static_cast<std::size_t>(n) + extra_headers.size() + 2 + body.size());
  text.append(head, static_cast<std::size_t>(n));
  text.append(extra_headers);
  text.append("\r\n");
  text.append(body);
  const std::uint64_t end = kvos::tick_ms() + kSendDeadlineMs;
  std::size_t sent = 0;
  while (sent < text.size()) {
    if (stop_set(stop)) return;
    const std::uint64_t now = kvos::tick_ms();
    if (now >= end) return;
    const std::uint32_t slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(kSliceMs, end - now));
    const kvos::WaitResult w = socket.wait_writable(slice);
    if (w == kvos::WaitResult::error) return;
    if (w == kvos::WaitResult::timeout) continue;
    const std::int64_t r = socket.send(text.data() + sent, text.size() - sent);
    if (r == kvos::io_would_block) continue;
    if (r <= 0) return;
    sent += static_cast<std::size_t>(r);
  }
}

void after_reply(std::function<void()> action) {
  if (!action) return;
  if (t_after) {
    t_after->actions.push_back(std::move(action));
    return;
  }
  std::vector<std::function<void()>> now;
  now.push_back(std::move(action));
  run_actions(now);
}

void handle_connection(Server& server, kvos::TcpSocket& socket) {
  const RequestScope scope;
  if (!socket.set_nonblocking(true)) return;
  const std::uint64_t deadline = kvos::tick_ms() + kRequestDeadlineMs;
  std::string buffer;
  std::size_t blank = std::string::npos;
  for (;;) {
    blank = buffer.find("\r\n\r\n");
    if (blank != std::string::npos) break;
    if (buffer.size() >= kHeadLimit || kvos::tick_ms() >= deadline) return;
    if (read_more(socket, buffer, deadline, server.stop) <= 0) return;
  }
  if (blank > kHeadLimit) return;
  const std::string_view head(buffer);

  auto reply = [&](int status, std::string_view type, std::string_view body, std::string_view extra = {}) {
    send_response(socket, status, type, body, extra, server.stop);
    drain_input(socket);
  };

  std::string method, target;
  if (!parse_request_line(head, method, target)) return reply(400, kText, "bad request");

  std::size_t length = 0;
  const std::string length_text = header_value(head, "Content-Length");
  if (!length_text.empty()) {
    if (length_text.size() > 6) return reply(400, kText, "bad request");
    for (char c : length_text)
      if (c < '0' || c > '9') return reply(400, kText, "bad request");
    length = static_cast<std::size_t>(std::stoul(length_text));
    if (length > kBodyLimit) return reply(413, kText, "too large");
  }
  // A request without Content-Length and without Transfer-Encoding carries no body: a POST to a
  // route that takes none is served as it is, and a route that needs one refuses the empty body
  // with its own words.
  if (!header_value(head, "Transfer-Encoding").empty()) return reply(400, kText, "bad request");

  const std::size_t body_start = blank + 4;
  while (buffer.size() < body_start + length && kvos::tick_ms() < deadline)
    if (read_more(socket, buffer, deadline, server.stop) <= 0) break;
  if (buffer.size() < body_start + length) return;
  // `head` must not be used past this point: reading may have moved the buffer.
  const std::string_view request(buffer);
  const std::string_view body = request.substr(body_start, length);

  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);
  const bool api = path.rfind("/api/", 0) == 0;
  const bool served_method = method == "GET" || method == "POST";
  if (!served_method && !api) return reply(400, kText, "bad request");

  if (!check_request_origin(server, request, api)) return reply(403, kText, "forbidden");
  if (api) {
    if (!api_token_ok(server, request)) return reply(403, "application/json", "{\"error\":\"token\"}");
    int status = 200;
    std::string out;
    try {
      if (!server.api) throw std::runtime_error("no router");
      out = server.api(method, path, method == "GET" ? std::string_view(query) : body, status);
    } catch (...) {
      status = 500;
      out = "{\"error\":\"internal\"}";
    }
    return reply(status, kJson, out);
  }
  const Reply r = static_reply(server, path, query, request);
  reply(r.status, r.content_type, r.body, r.extra_headers);
}

}  // namespace kvhttp
