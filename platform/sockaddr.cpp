/*
 * Converts between an IPv4 address and port in host byte order and the system's sockaddr_in held
 * as plain bytes. Both directions copy through a local sockaddr_in, so the raw buffer needs no
 * particular alignment.
 */
#include "platform/sockaddr.h"

// The same bytes on every host: only where the socket headers live differs.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace kvos {

RawSockAddr ipv4_sockaddr(std::uint32_t address, std::uint16_t port) {
  RawSockAddr out;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  std::memcpy(out.bytes, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

bool sockaddr_to_ipv4(const void* raw, int length, std::uint32_t* address, std::uint16_t* port) {
  if (!raw || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  sockaddr_in sa{};
  std::memcpy(&sa, raw, sizeof sa);
  // The outputs are written only past this check, so a refused address leaves them untouched.
  if (sa.sin_family != AF_INET) return false;
  *address = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

}  // namespace kvos
