#pragma once
// The camera broker's offer pipe on Windows: the one instance of a message pipe that its server
// never blocks on. The broker polls it between looks at its stop request, so a stop is never held
// up by a client, and a single instance serves one client at a time: whoever comes during a turn is
// told "busy" by the system itself. No OS type appears here: the broker's portable code holds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/named_objects.h"

namespace kvos::win {

class OfferPipe {
 public:
  OfferPipe() = default;
  ~OfferPipe();
  OfferPipe(OfferPipe&& other) noexcept;
  OfferPipe& operator=(OfferPipe&& other) noexcept;
  OfferPipe(const OfferPipe&) = delete;
  OfferPipe& operator=(const OfferPipe&) = delete;

  // Creates "\\.\pipe\" + name as the name's first and only instance: a pipe of whole messages
  // that refuses remote clients and never waits, with `out_bytes` of output buffer for the reply and
  // one byte of input buffer, owned by this process's account with all rights, and to each grant
  // synchronize, read control, read and write data and read attributes. Fails with the system's
  // error when any process has a pipe of that name already (a squatter, or a broker that runs).
  static OfferPipe create(std::string_view name, std::uint32_t out_bytes, const std::vector<ObjectGrant>& grants,
                          ErrorCode* error = nullptr);
  // The same with the pipe's descriptor given as its text (SDDL): for a stand-in of the machine's
  // broker, whose pipe LocalSystem owns.
  static OfferPipe create_described(std::string_view name, std::uint32_t out_bytes, const std::wstring& sddl,
                                    ErrorCode* error = nullptr);

  bool valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return valid(); }

  enum class Connect {
    client,   // a client is there
    gone,     // a client came and closed again before it was looked at
    nobody,   // listening, nobody there yet (or any other failure)
  };
  // One look for a client, without waiting.
  Connect connect();
  // Writes one message; true only when all of it went.
  bool write(const void* data, std::size_t size);
  enum class Read {
    nothing,  // the client is there and has written nothing
    ended,    // it wrote, closed its end, or the read failed otherwise
  };
  // One look for a byte from the client, without waiting.
  Read read_byte();
  // Ends the client's turn; the pipe listens for the next.
  void disconnect();
  void close();

 private:
  void* handle_ = nullptr;  // the pipe; null when none
};

}  // namespace kvos::win
