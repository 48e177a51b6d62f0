#pragma once
// The panel's own small HTTP/1.1 server on 127.0.0.1: one request per connection, one accept
// thread, one short-lived thread per connection (at most 32 at a time), every wait sliced so that
// the receiver's stop flag is seen within 200 ms. Which requests pass and which files exist are the
// access rules of panel_access.h; this file is the transport, the request parser, the dispatch
// order and the reply writer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace kvhttp {

// The router: method ("GET" or "POST"), path (the target before the first "?"), argument (the query
// for GET, the body for POST) and the status (200 on entry, the reply's status on return); gives
// the JSON reply body.
using Router = std::function<std::string(std::string_view method, std::string_view path, std::string_view arg,
                                         int& status)>;
// A static file for a path: true and the body, or false when no such file is served.
using FileHook = std::function<bool(std::string_view path, std::string& body)>;

inline constexpr int kMaxConnections = 32;
inline constexpr int kListenBacklog = 16;
inline constexpr std::uint32_t kAcceptWaitMs = 200;
inline constexpr std::uint32_t kRequestDeadlineMs = 5000;
inline constexpr std::uint32_t kReadStepMs = 3000;
inline constexpr std::uint32_t kSliceMs = 100;
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kRequestLineLimit = 8192;
inline constexpr std::size_t kBodyLimit = 65536;
inline constexpr std::uint32_t kSendDeadlineMs = 5000;
inline constexpr int kStopWaits = 200;  // of 50 ms each
inline constexpr std::uint32_t kLoopback = 0x7F000001u;

// What a second header of the same name reads as: a control byte then "uplicate", equal to no
// token, key, host or number, so it fails every check it reaches.
inline constexpr std::string_view kDuplicateHeader{"\x1Duplicate", 9};

struct Server {
  std::string token;  // the API token (32 lower-case hex), memory only; empty refuses every API call
  Router api;
  std::uint32_t port = 0;  // asked for (0: any free port); the bound port once bound
  const std::atomic<bool>* stop = nullptr;
  std::string port_file;  // receives the bound port; empty: none written
  kvos::TcpSocket listener;
  FileHook file_hook;  // empty: no static file exists
  std::atomic<int> open_count{0};
  std::mutex lock;                        // guards `sockets`
  std::set<kvos::SocketHandle> sockets;  // of the open connections
  std::condition_variable slot_freed;    // a connection ended (the accept loop waits for it at the cap)
  std::string visit_key;                 // 32 lower-case hex; empty: no address carries it
  std::string cookie_name = "kv_live";
  std::string key_file;  // receives the visit key; empty: none written
  bool key_written = false;

  bool stopping() const { return stop && stop->load(); }
};

// Creates and binds the listener on 127.0.0.1:port (backlog 16) and writes the bound port to the
// port file; idempotent. Prints "UI port %d is busy\n" when the port cannot be had.
bool server_bind(Server& server);
// The accept thread: binds, then accepts until the stop flag is set; then closes the listener,
// shuts every open connection down and waits up to 10 s for their threads to end.
void server_accept_loop(Server& server);
// One connection thread: the request, then the socket closed and counted down, whatever happens.
void server_connection_thread(Server& server, kvos::TcpSocket socket);
// Reads, checks and answers one request.
void handle_connection(Server& server, kvos::TcpSocket& socket);

// Runs `action` once the reply of the request being answered on this thread has been sent (or its
// sending given up), so that an action that stops the server cannot cut its own reply short.
// Called outside a connection's request, it runs at once.
void after_reply(std::function<void()> action);

// One read step (at most 3000 ms, never past the deadline, 100 ms slices, at most 8192 bytes),
// appended to the buffer: the byte count, 0 when the peer closed, -1 on an error, time-out or stop.
int read_more(kvos::TcpSocket& socket, std::string& buffer, std::uint64_t deadline_ms,
              const std::atomic<bool>* stop);

bool parse_request_line(std::string_view head, std::string& method, std::string& target);
// The value of a header (names compared without regard to case), the duplicate marker when it
// occurs twice, empty when absent.
std::string header_value(std::string_view head, std::string_view name);
// A query parameter, %-decoded; empty when absent or when a "%" lacks two hex digits.
std::string query_param(std::string_view query, std::string_view name);

// Writes one whole reply within 5000 ms, or abandons it silently.
void send_response(kvos::TcpSocket& socket, int status, std::string_view content_type, std::string_view body,
                   std::string_view extra_headers = {}, const std::atomic<bool>* stop = nullptr);
// Takes the socket out of the open set and closes it.
void forget_connection(Server& server, kvos::TcpSocket& socket);

}  // namespace kvhttp
