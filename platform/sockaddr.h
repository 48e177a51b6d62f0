#pragma once
// IPv4 socket addresses in the system's own layout, for libraries loaded at run time that take or
// hand back a raw socket address (the SRT library). Portable code keeps them as opaque bytes.
#include <cstdint>

namespace kvos {

struct RawSockAddr {
  alignas(8) unsigned char bytes[128] = {};
  int length = 0;
};

// address:port (host order) as the system's IPv4 socket address.
RawSockAddr ipv4_sockaddr(std::uint32_t address, std::uint16_t port);
// The IPv4 address and port of a raw socket address; false for other families or short lengths.
bool sockaddr_to_ipv4(const void* raw, int length, std::uint32_t* address, std::uint16_t* port);

}  // namespace kvos
