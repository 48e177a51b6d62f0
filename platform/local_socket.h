#pragma once
// Local message sockets between processes of this machine (the camera broker's offer channel): a
// listening end under a machine-wide name, connecting ends, one whole message per send. Both ends
// can ask who the other end's process runs as, which is how each side checks the other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vector>

#include "platform/errors.h"
#include "platform/named_objects.h"

namespace kvos {

// Who runs the process at the other end, as the system recorded it when the link was made.
struct PeerIdentity {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class MessageSocket {
 public:
  enum class Connect {
    ok,
    no_server,  // nobody listens under the name
    busy,       // the listener's queue is full
    failed,
  };

  MessageSocket() = default;
  ~MessageSocket();
  MessageSocket(MessageSocket&& other) noexcept;
  MessageSocket& operator=(MessageSocket&& other) noexcept;
  MessageSocket(const MessageSocket&) = delete;
  MessageSocket& operator=(const MessageSocket&) = delete;

  // Listens under `name` (letters, digits and ". - _ {}" only; invalid_name otherwise). Only one
  // listener per name on the machine: a second one fails with already_exists, whoever holds it.
  static MessageSocket listen(std::string_view name, int backlog, ErrorCode* error = nullptr);
  // The same for a listener that only its owner and `grants` may reach: each may connect, send,
  // receive and read the link's attributes, never change how the link reads or add a listener of
  // the name. Where the system keeps no access list on such a link (Linux's abstract sockets)
  // anyone may connect, as with `listen`, and the server checks who came.
  static MessageSocket listen_granted(std::string_view name, int backlog, const std::vector<ObjectGrant>& grants,
                                      ErrorCode* error = nullptr);
  // Connects to the listener of `name` without waiting.
  static MessageSocket connect(std::string_view name, Connect* result, ErrorCode* error = nullptr);
  // Connects as a client that takes one reply from the server and wants no more of the link than
  // to receive it, send and check who the server is: the rights a `listen_granted` listener gives.
  // Messages that follow one another may then arrive together; a single reply arrives whole.
  static MessageSocket connect_for_reply(std::string_view name, Connect* result, ErrorCode* error = nullptr);

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // A waiting connection, without blocking; an invalid socket when none waits.
  MessageSocket accept();
  // The same, waiting up to `wait_ms` for a connection: a server that answers at once when one
  // comes, without polling.
  MessageSocket accept(int wait_ms);
  bool peer(PeerIdentity* who) const;
  // Sends one message whole without blocking; false (with the error) when it could not go.
  bool send(const void* data, std::size_t size, ErrorCode* error = nullptr);
  enum class Receive {
    message,  // `*got` bytes arrived (a longer message is cut to `size`)
    closed,   // the other end closed
    nothing,  // nothing within the wait
    failed,
  };
  // Waits up to timeout_ms (0: just a look) for one message.
  Receive receive(void* data, std::size_t size, int timeout_ms, std::size_t* got);
  void close();

 private:
  explicit MessageSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kvos
