/*
 * Turns a byte stream into lines and lines back into bytes, under a deadline and an optional stop
 * flag. recv_message returns lines out of buffer_ before it touches the socket, so bytes read past
 * one line feed serve the next call. With a stop flag both directions wait through wait_slice;
 * without one they rely on the socket's own time-outs.
 */
#include "receiver/link/conn.h"

#include <algorithm>

namespace kvlink {
namespace {
constexpr std::size_t k_recv_chunk = 2048;
}

// With 250 ms left, successive calls wait 100, 100 and 50 ms, and the next returns error. The flag
// is read again after the wait, so a socket that became ready during a stop still ends the
// caller's loop.
kvos::WaitResult Conn::wait_slice(bool for_write, std::uint64_t deadline) {
  const std::uint64_t now = clock_.tick_ms();
  if (stopping() || now >= deadline) return kvos::WaitResult::error;
  const auto slice = static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, k_wait_slice_ms));
  const kvos::WaitResult w = for_write ? socket_.wait_writable(slice) : socket_.wait_readable(slice);
  return stopping() ? kvos::WaitResult::error : w;
}

bool Conn::recv_message(std::string& out, std::uint32_t timeout_ms) {
  const std::uint64_t deadline = clock_.tick_ms() + timeout_ms;
  std::size_t scanned = 0;  // bytes of the buffer already known to hold no line feed
  for (;;) {
    if (stopping()) return false;
    const std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      // The over-long line stays in buffer_, so a repeated call fails again.
      if (lf > k_max_line) return false;
      out.assign(buffer_, 0, lf);
      buffer_.erase(0, lf + 1);
      return true;
    }
    scanned = buffer_.size();
    if (buffer_.size() > k_max_line) return false;
    // Checked only after the scan, so a line already buffered is returned even when timeout_ms is
    // 0.
    if (clock_.tick_ms() >= deadline) return false;

    char chunk[k_recv_chunk];
    std::int64_t got = 0;
    if (stop_) {
      for (;;) {
        const kvos::WaitResult w = wait_slice(false, deadline);
        if (w == kvos::WaitResult::error) return false;
        if (w == kvos::WaitResult::timeout) continue;
        got = socket_.recv(chunk, sizeof chunk);
        if (got == kvos::io_would_block) continue;
        break;
      }
    } else {
      const std::uint64_t now = clock_.tick_ms();
      // A zero receive time-out would mean "wait forever".
      socket_.set_recv_timeout(static_cast<std::uint32_t>(std::max<std::uint64_t>(deadline - now, 1)));
      got = socket_.recv(chunk, sizeof chunk);
    }
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool Conn::send_all(std::string_view message) {
  if (message.empty() || message.size() > k_max_line) return false;
  socket_.set_send_timeout(k_send_deadline_ms);
  const std::uint64_t deadline = clock_.tick_ms() + k_send_deadline_ms;
  std::string data;
  data.reserve(message.size() + 1);
  data.append(message);
  data.push_back('\n');
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (stop_) {
      const kvos::WaitResult w = wait_slice(true, deadline);
      if (w == kvos::WaitResult::error) return false;
      if (w == kvos::WaitResult::timeout) continue;
    }
    const std::int64_t n = socket_.send(data.data() + sent, data.size() - sent);
    // Another writable wait follows only with a stop flag; without one, a would-block result fails
    // the send.
    if (n == kvos::io_would_block && stop_) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kvlink
