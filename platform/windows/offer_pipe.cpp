// The camera broker's offer pipe: a single non-blocking instance, so the broker's loop looks at it
// between 5 ms waits for its stop request and the system answers a second client "busy".
#include "platform/windows/offer_pipe.h"

#include <windows.h>

#include <string>

#include "platform/windows/last_error.h"
#include "platform/windows/security.h"
#include "platform/windows/wide.h"

namespace kvos::win {

namespace {

HANDLE pipe_of(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

OfferPipe::~OfferPipe() { close(); }

OfferPipe::OfferPipe(OfferPipe&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

OfferPipe& OfferPipe::operator=(OfferPipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void OfferPipe::close() {
  if (handle_) CloseHandle(pipe_of(handle_));
  handle_ = nullptr;
}

OfferPipe OfferPipe::create(std::string_view name, std::uint32_t out_bytes, const std::vector<ObjectGrant>& grants,
                            ErrorCode* error) {
  const std::wstring sddl = granted_pipe_sddl(grants);
  if (sddl.empty()) {
    set_error(error, err::invalid_parameter);
    return OfferPipe();
  }
  return create_described(name, out_bytes, sddl, error);
}

OfferPipe OfferPipe::create_described(std::string_view name, std::uint32_t out_bytes, const std::wstring& sddl,
                                      ErrorCode* error) {
  OfferPipe p;
  Attributes sa(sddl);
  if (!sa.get()) {
    set_last_error(error);
    return p;
  }
  const std::wstring path = L"\\\\.\\pipe\\" + widen(std::string(name));
  // The first instance claims the name: creation fails while anyone else has a pipe of it. One
  // instance only, and no waiting in any call: the broker's loop does the waiting.
  const HANDLE h = CreateNamedPipeW(path.c_str(), FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    1, out_bytes, 1, 0, sa.get());
  if (h == INVALID_HANDLE_VALUE) {
    set_last_error(error);
    return p;
  }
  p.handle_ = h;
  set_error(error, err::none);
  return p;
}

OfferPipe::Connect OfferPipe::connect() {
  if (!handle_) return Connect::nobody;
  if (ConnectNamedPipe(pipe_of(handle_), nullptr)) return Connect::client;
  switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED: return Connect::client;
    case ERROR_NO_DATA: return Connect::gone;
    default: return Connect::nobody;  // ERROR_PIPE_LISTENING while nobody is there
  }
}

bool OfferPipe::write(const void* data, std::size_t size) {
  if (!handle_ || size > MAXDWORD) return false;
  DWORD n = 0;
  return WriteFile(pipe_of(handle_), data, static_cast<DWORD>(size), &n, nullptr) && n == size;
}

OfferPipe::Read OfferPipe::read_byte() {
  if (!handle_) return Read::ended;
  unsigned char byte = 0;
  DWORD n = 0;
  if (!ReadFile(pipe_of(handle_), &byte, 1, &n, nullptr) && GetLastError() == ERROR_NO_DATA) return Read::nothing;
  return Read::ended;
}

void OfferPipe::disconnect() {
  if (handle_) DisconnectNamedPipe(pipe_of(handle_));
}

}  // namespace kvos::win
