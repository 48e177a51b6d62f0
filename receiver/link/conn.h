#pragma once
// kvlink::Conn: the receiver's end of one control connection. The stream carries one JSON object
// per line, ended by a single line feed; a carriage return before it stays in the message. A
// message holds at most 131072 bytes, the line feed not counted, in either direction.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/net.h"

namespace kvlink {

inline constexpr std::size_t k_max_line = 131072;
inline constexpr std::uint32_t k_send_deadline_ms = 10000;
// Waits are cut into slices of at most this many milliseconds so that a stop is seen promptly.
inline constexpr std::uint32_t k_wait_slice_ms = 100;

class Conn {
 public:
  // The socket stays owned by the caller. With a stop flag, every wait ends within about 100 ms
  // of the flag being set and the socket must be non-blocking; without one the reads and writes
  // block under the socket's own time-outs. The clock gives the deadlines (milliseconds).
  Conn(kvos::TcpSocket& socket, const std::atomic<bool>* stop,
       const kvos::Clock& clock = kvos::system_clock())
      : socket_(socket), stop_(stop), clock_(clock) {}

  // One whole line within timeout_ms, without its line feed. False on time-out, stop, close,
  // socket error or an over-long line; the caller then ends the connection.
  bool recv_message(std::string& out, std::uint32_t timeout_ms);
  // The message and one line feed, all handed to the socket within 10 s. An empty or over-long
  // message fails without sending anything.
  bool send_all(std::string_view message);

  // A whole line already received and not yet returned (the socket may have nothing more).
  bool line_waiting() const { return buffer_.find('\n') != std::string::npos; }

  kvos::TcpSocket& socket() { return socket_; }
  void set_stop_flag(const std::atomic<bool>* stop) { stop_ = stop; }

 private:
  bool stopping() const { return stop_ && stop_->load(); }
  // One wait of at most 100 ms; "error" also when the flag is set or the deadline has passed.
  kvos::WaitResult wait_slice(bool for_write, std::uint64_t deadline);

  kvos::TcpSocket& socket_;
  const std::atomic<bool>* stop_;
  const kvos::Clock& clock_;
  std::string buffer_;  // received bytes not yet returned as lines
};

}  // namespace kvlink
