#pragma once
// What the socket kinds of the seam share on Windows: Winsock's start, handles, addresses, error
// numbers and a bounded wait.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "platform/errors.h"
#include "platform/net.h"

namespace kvos::win {

// Socket handles are kernel handles, which Windows keeps within 32 bits (sign-extended), so the
// seam's int holds one; INVALID_SOCKET becomes -1.
inline SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }
inline int fd_of(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }

// Winsock is started once for the process and left running until it ends.
inline bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

inline ErrorCode from_wsa(int code) {
  switch (code) {
    case WSAEADDRINUSE:
    case WSAEACCES: return err::sharing_violation;  // held by another socket (exclusively)
    case WSAEMFILE:
    case WSAENOBUFS: return err::too_many_open_files;
    case WSAEINVAL:
    case WSAEFAULT:
    case WSAEADDRNOTAVAIL: return err::invalid_parameter;
    case WSAENOTSOCK: return err::invalid_handle;
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT: return err::not_supported;
    default: return err::gen_failure;
  }
}

inline void set_error(ErrorCode* error, ErrorCode code) {
  if (error) *error = code;
}

inline sockaddr_in make_addr(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

// A new socket that child processes do not inherit; INVALID_SOCKET with the error set on failure.
inline SOCKET new_socket(int type, int protocol, ErrorCode* error) {
  if (!winsock_ready()) {
    set_error(error, err::not_supported);
    return INVALID_SOCKET;
  }
  const SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) set_error(error, from_wsa(WSAGetLastError()));
  return s;
}

inline bool set_nonblocking(SOCKET s, bool on) {
  u_long v = on ? 1 : 0;
  return ioctlsocket(s, FIONBIO, &v) == 0;
}

inline WaitResult wait_for(std::intptr_t fd, short events, std::uint32_t ms) {
  if (fd < 0) return WaitResult::error;
  WSAPOLLFD p{};
  p.fd = sock(fd);
  p.events = events;
  const int r = WSAPoll(&p, 1, ms > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms));
  if (r < 0) return WaitResult::error;
  if (r == 0) return WaitResult::timeout;
  if (p.revents & POLLNVAL) return WaitResult::error;
  // An error or hang-up is "ready": the following receive or send reports it.
  return WaitResult::ready;
}

}  // namespace kvos::win
