#pragma once
// TCP sockets of the OS seam: what the control link needs of them.
//
// Addresses are IPv4 as 32-bit numbers in host byte order. Every wait is bounded by a time-out in
// milliseconds so that callers can poll their stop flags between waits. Nothing here throws; sends
// never raise a broken-pipe signal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvos {

// The host's handle of a socket, as a number that can be kept in sets and shut down from another
// thread while its owner still holds it.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle invalid_socket = -1;

// Result of recv/send beyond a byte count.
inline constexpr std::int64_t io_would_block = -2;

enum class WaitResult { ready, timeout, error };
enum class AcceptResult { accepted, timeout, error };

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // A new IPv4 stream socket; invalid on failure.
  static TcpSocket create(ErrorCode* error = nullptr);
  // Binds the address and port (0: any free port) and listens. The address is held exclusively:
  // a second listener on the same address and port fails, while connections of an earlier run
  // that are still closing do not block the bind.
  bool bind_listen(std::uint32_t address, std::uint16_t port, int backlog, ErrorCode* error = nullptr);
  // Waits at most wait_ms for a connection and accepts it; `peer` gets the peer's address.
  AcceptResult accept(std::uint32_t wait_ms, TcpSocket* out, std::uint32_t* peer);

  // Connects to address:port within timeout_ms. With a non-zero source address the socket is bound
  // to it first (tests use 127.0.0.x to appear as distinct peers). The socket stays blocking.
  static TcpSocket connect(std::uint32_t address, std::uint16_t port, std::uint32_t timeout_ms,
                           std::uint32_t source_address = 0, ErrorCode* error = nullptr);
  // Two connected local stream sockets, blocking (a whole conversation inside one process, as
  // fuzz targets and benchmarks use it). False when the system has none to give.
  static bool pair(TcpSocket* a, TcpSocket* b, ErrorCode* error = nullptr);

  bool valid() const { return fd_ >= 0; }
  SocketHandle handle() const { return fd_; }

  bool set_nonblocking(bool on);
  // SO_RCVTIMEO / SO_SNDTIMEO; 0 means no time-out.
  bool set_recv_timeout(std::uint32_t ms);
  bool set_send_timeout(std::uint32_t ms);
  bool set_send_buffer(int bytes);
  // TCP_NODELAY: small request and reply lines go out at once.
  bool set_no_delay(bool on);

  // Waits at most ms for the socket to become readable (or writable). A signal that interrupts the
  // wait counts as a time-out.
  WaitResult wait_readable(std::uint32_t ms) const;
  WaitResult wait_writable(std::uint32_t ms) const;

  // Bytes received (> 0), 0 when the peer closed, io_would_block, or -1 on an error (a receive
  // time-out of a blocking socket is an error).
  std::int64_t recv(void* buffer, std::size_t n);
  // Bytes sent (> 0), io_would_block, or -1 on an error.
  std::int64_t send(const void* data, std::size_t n);

  // Ends both directions; the owner's next read sees the end.
  void shutdown_both();
  // Ends the sending direction only: the peer reads the end, and replies still arrive.
  void shutdown_write();
  void close();

  std::uint32_t local_address() const;
  std::uint16_t local_port() const;
  std::uint32_t peer_address() const;

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Shuts a socket down in both directions by its handle (the owner still closes it).
void shutdown_socket(SocketHandle handle);

// The system's IPv4 text parser (dotted decimal); false when it does not read the text.
bool parse_ipv4_system(std::string_view text, std::uint32_t* out);
// Dotted form of an address.
std::string format_ipv4(std::uint32_t address);

}  // namespace kvos
