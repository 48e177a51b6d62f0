// Local message sockets on Windows: message-mode named pipes ("\\.\pipe\" + name) that refuse
// remote clients. The first instance claims the name for its process; the owner of the pipe object
// names the server to a client, and the client's token names the client to the server.
#include "platform/local_socket.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "platform/windows/last_error.h"
#include "platform/windows/security.h"
#include "platform/windows/slots.h"
#include "platform/windows/wide.h"

namespace kvos {

namespace {

using win::set_error;
using win::last_error;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 90) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '{' || c == '}';
    if (!ok) return false;
  }
  return true;
}

std::wstring pipe_path(std::string_view name) { return L"\\\\.\\pipe\\" + win::widen(std::string(name)); }

constexpr DWORD kBufferBytes = 64 * 1024;
// What a client may do with the pipe: synchronize, read control, read and write data, read and
// write attributes (the last to switch to message reads). Never FILE_CREATE_PIPE_INSTANCE: nobody
// but the server can add an instance of its name.
constexpr DWORD kClientAccess = SYNCHRONIZE | READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES |
                                FILE_WRITE_ATTRIBUTES;
// Anyone signed in may connect (the server checks who came, as the other end checks the server);
// all to the server's account and SYSTEM.
std::wstring pipe_sddl() {
  const std::wstring& self = win::process_user_sid();
  if (self.empty()) return {};
  return L"D:P(A;;GA;;;" + self + L")(A;;GA;;;SY)(A;;0x120183;;;AU)(A;;0x120183;;;LS)";
}

// A granted listener's clients ask for no more than a granted pipe gives them (see security.h).
constexpr DWORD kReplyClientAccess = READ_CONTROL | FILE_READ_DATA | FILE_WRITE_DATA;
using win::granted_pipe_sddl;

// One instance waiting for a client: its connect runs overlapped.
struct Waiting {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED ov {};
  bool connected = false;  // a client came before the connect was started
};

struct SocketItem {
  std::wstring path;
  std::wstring sddl;  // a listener's, for each new instance
  bool listener = false;
  HANDLE claim = nullptr;  // a listener's hold on its name
  std::vector<std::unique_ptr<Waiting>> waiting;
  HANDLE pipe = INVALID_HANDLE_VALUE;  // a connected end
  bool server_end = false;
  HANDLE read_event = nullptr;
  HANDLE write_event = nullptr;
  ~SocketItem() {
    for (auto& w : waiting) {
      if (w->pipe != INVALID_HANDLE_VALUE) {
        CancelIoEx(w->pipe, &w->ov);
        DWORD n = 0;
        GetOverlappedResult(w->pipe, &w->ov, &n, TRUE);
        CloseHandle(w->pipe);
      }
      if (w->ov.hEvent) CloseHandle(w->ov.hEvent);
    }
    if (pipe != INVALID_HANDLE_VALUE) {
      if (server_end) {
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
      }
      CloseHandle(pipe);
    }
    for (HANDLE h : {read_event, write_event, claim})
      if (h) CloseHandle(h);
  }
};

win::Slots<SocketItem>& sockets() {
  static win::Slots<SocketItem> slots;
  return slots;
}

// A new instance of the listener's pipe with its connect started; null (with the error) on failure.
std::unique_ptr<Waiting> new_instance(const std::wstring& path, const std::wstring& sddl, bool first,
                                      ErrorCode* error) {
  win::Attributes sa(sddl);
  if (!sa.get()) {
    set_error(error, err::access_denied);
    return nullptr;
  }
  auto w = std::make_unique<Waiting>();
  w->pipe = CreateNamedPipeW(path.c_str(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                             PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, sa.get());
  if (w->pipe == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // The first instance of a name another process holds is refused as access denied.
    set_error(error, first && (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) ? err::already_exists : last_error());
    return nullptr;
  }
  w->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!w->ov.hEvent) {
    set_error(error, last_error());
    CloseHandle(w->pipe);
    w->pipe = INVALID_HANDLE_VALUE;
    return nullptr;
  }
  if (!ConnectNamedPipe(w->pipe, &w->ov)) {
    const DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      w->connected = true;
    } else if (e != ERROR_IO_PENDING) {
      set_error(error, static_cast<ErrorCode>(e));
      CloseHandle(w->pipe);
      w->pipe = INVALID_HANDLE_VALUE;
      return nullptr;
    }
  } else {
    w->connected = true;
  }
  return w;
}

// Whether the operation started on `ov` finished within timeout_ms; an unfinished one is cancelled
// (an operation that finished meanwhile still counts). `n` gets its byte count.
bool finish(HANDLE h, OVERLAPPED* ov, DWORD timeout_ms, DWORD* n, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (WaitForSingleObject(ov->hEvent, timeout_ms) != WAIT_OBJECT_0) CancelIoEx(h, ov);
  if (GetOverlappedResult(h, ov, n, TRUE)) return true;
  *error = GetLastError();
  return false;
}

}  // namespace

MessageSocket::~MessageSocket() { close(); }

MessageSocket::MessageSocket(MessageSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void MessageSocket::close() {
  sockets().take(fd_);
  fd_ = -1;
}

namespace {

// The listener's slot, -1 on failure.
int listen_with(std::string_view name, int backlog, const std::wstring& sddl, ErrorCode* error) {
  if (!valid_name(name)) {
    set_error(error, err::invalid_name);
    return -1;
  }
  auto item = std::make_unique<SocketItem>();
  item->path = pipe_path(name);
  item->sddl = sddl;
  item->listener = true;
  // The first instance of a pipe claims its name; not every system keeps to that (Wine lets a
  // second process make the "first" instance too), so the listener also holds a machine-wide
  // object of the name for its life, which a second listener finds there.
  {
    win::Attributes sa(win::owner_only_sddl());
    const std::wstring claim = L"Global\\korvanel.pipe." + win::widen(std::string(name));
    item->claim = CreateMutexW(sa.get(), FALSE, claim.c_str());
    const DWORD why = GetLastError();
    if (!item->claim || why == ERROR_ALREADY_EXISTS) {
      set_error(error, !item->claim && why != ERROR_ACCESS_DENIED ? static_cast<ErrorCode>(why) : err::already_exists);
      return -1;
    }
  }
  // As many instances wait for clients as the queue may hold.
  const int count = backlog < 1 ? 1 : backlog > 16 ? 16 : backlog;
  for (int i = 0; i < count; ++i) {
    auto w = new_instance(item->path, item->sddl, i == 0, error);
    if (!w) return -1;
    item->waiting.push_back(std::move(w));
  }
  set_error(error, err::none);
  return sockets().put(std::move(item));
}

}  // namespace

namespace {

// The connection's slot, -1 on failure.
int connect_with(std::string_view name, DWORD access, bool message_reads, MessageSocket::Connect* result,
                 ErrorCode* error) {
  using Connect = MessageSocket::Connect;
  *result = Connect::failed;
  if (!valid_name(name)) {
    set_error(error, err::invalid_name);
    return -1;
  }
  auto item = std::make_unique<SocketItem>();
  item->path = pipe_path(name);
  // Identification only: the server may learn who we are, never act as us.
  item->pipe = CreateFileW(item->path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (item->pipe == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *result = e == ERROR_FILE_NOT_FOUND ? Connect::no_server : e == ERROR_PIPE_BUSY ? Connect::busy : Connect::failed;
    set_error(error, static_cast<ErrorCode>(e));
    return -1;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  item->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  item->write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if ((message_reads && !SetNamedPipeHandleState(item->pipe, &mode, nullptr, nullptr)) || !item->read_event ||
      !item->write_event) {
    set_error(error, last_error());
    return -1;
  }
  *result = Connect::ok;
  set_error(error, err::none);
  return sockets().put(std::move(item));
}

}  // namespace

MessageSocket MessageSocket::listen(std::string_view name, int backlog, ErrorCode* error) {
  const int fd = listen_with(name, backlog, pipe_sddl(), error);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

MessageSocket MessageSocket::listen_granted(std::string_view name, int backlog, const std::vector<ObjectGrant>& grants,
                                            ErrorCode* error) {
  const std::wstring sddl = granted_pipe_sddl(grants);
  if (sddl.empty()) {
    set_error(error, err::invalid_parameter);
    return MessageSocket();
  }
  const int fd = listen_with(name, backlog, sddl, error);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

MessageSocket MessageSocket::connect(std::string_view name, Connect* result, ErrorCode* error) {
  const int fd = connect_with(name, kClientAccess, true, result, error);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

MessageSocket MessageSocket::connect_for_reply(std::string_view name, Connect* result, ErrorCode* error) {
  const int fd = connect_with(name, kReplyClientAccess, false, result, error);
  return fd >= 0 ? MessageSocket(fd) : MessageSocket();
}

MessageSocket MessageSocket::accept() { return accept(0); }

MessageSocket MessageSocket::accept(int wait_ms) {
  SocketItem* item = sockets().get(fd_);
  if (!item || !item->listener || item->waiting.empty()) return MessageSocket();
  std::vector<HANDLE> events;
  for (auto& w : item->waiting) events.push_back(w->ov.hEvent);
  std::size_t ready = item->waiting.size();
  for (std::size_t i = 0; i < item->waiting.size(); ++i)
    if (item->waiting[i]->connected) ready = i;
  if (ready == item->waiting.size()) {
    const DWORD w = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                           wait_ms < 0 ? INFINITE : static_cast<DWORD>(wait_ms));
    if (w >= WAIT_OBJECT_0 + events.size()) return MessageSocket();
    ready = w - WAIT_OBJECT_0;
  }
  std::unique_ptr<Waiting> got = std::move(item->waiting[ready]);
  DWORD n = 0;
  const bool ok = got->connected || GetOverlappedResult(got->pipe, &got->ov, &n, FALSE) ||
                  GetLastError() == ERROR_PIPE_CONNECTED;
  // The next client gets a fresh instance in its place.
  item->waiting[ready] = new_instance(item->path, item->sddl, false, nullptr);
  if (!item->waiting[ready]) item->waiting.erase(item->waiting.begin() + static_cast<std::ptrdiff_t>(ready));
  auto conn = std::make_unique<SocketItem>();
  conn->path = item->path;
  conn->pipe = got->pipe;
  got->pipe = INVALID_HANDLE_VALUE;
  CloseHandle(got->ov.hEvent);
  got->ov.hEvent = nullptr;
  conn->server_end = true;
  conn->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  conn->write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A client that came and went before the connect finished is no connection.
  if (!ok || !conn->read_event || !conn->write_event) return MessageSocket();
  return MessageSocket(sockets().put(std::move(conn)));
}

bool MessageSocket::peer(PeerIdentity* who) const {
  SocketItem* item = sockets().get(fd_);
  if (!item || item->pipe == INVALID_HANDLE_VALUE) return false;
  ULONG pid = 0;
  std::uint32_t uid = 0;
  if (item->server_end) {
    if (!GetNamedPipeClientProcessId(item->pipe, &pid)) return false;
    // The client's own token, as it gave it for identification.
    if (!ImpersonateNamedPipeClient(item->pipe)) return false;
    HANDLE token = nullptr;
    const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    RevertToSelf();
    if (!opened) return false;
    DWORD need = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    std::vector<unsigned char> buf(need ? need : 1);
    const bool ok = need && GetTokenInformation(token, TokenUser, buf.data(), need, &need) &&
                    win::uid_of_sid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &uid);
    CloseHandle(token);
    if (!ok) return false;
  } else {
    if (!GetNamedPipeServerProcessId(item->pipe, &pid)) return false;
    // The server is who owns the pipe object: whoever made its first instance.
    std::uint32_t self = win::process_uid();
    if (win::object_owned_by(item->pipe, 0)) uid = 0;
    else if (win::object_owned_by(item->pipe, self)) uid = self;
    else return false;
  }
  if (who) {
    who->pid = static_cast<std::int32_t>(pid);
    who->uid = uid;
    who->gid = 0;  // Windows accounts have no one group of their own to report
  }
  return true;
}

bool MessageSocket::send(const void* data, std::size_t size, ErrorCode* error) {
  SocketItem* item = sockets().get(fd_);
  if (!item || item->pipe == INVALID_HANDLE_VALUE || size > kBufferBytes) {
    set_error(error, item ? err::invalid_parameter : err::invalid_handle);
    return false;
  }
  OVERLAPPED ov {};
  ov.hEvent = item->write_event;
  ResetEvent(ov.hEvent);
  DWORD n = 0, e = ERROR_SUCCESS;
  bool ok = WriteFile(item->pipe, data, static_cast<DWORD>(size), &n, &ov) != 0;
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = finish(item->pipe, &ov, 0, &n, &e);
  else if (!ok) e = GetLastError();
  if (!ok || n != size) {
    set_error(error, e == ERROR_OPERATION_ABORTED ? err::lock_violation : e ? static_cast<ErrorCode>(e) : err::gen_failure);
    return false;
  }
  set_error(error, err::none);
  return true;
}

MessageSocket::Receive MessageSocket::receive(void* data, std::size_t size, int timeout_ms, std::size_t* got) {
  if (got) *got = 0;
  SocketItem* item = sockets().get(fd_);
  if (!item || item->pipe == INVALID_HANDLE_VALUE) return Receive::failed;
  OVERLAPPED ov {};
  ov.hEvent = item->read_event;
  ResetEvent(ov.hEvent);
  DWORD n = 0, e = ERROR_SUCCESS;
  bool ok = ReadFile(item->pipe, data, static_cast<DWORD>(size), &n, &ov) != 0;
  if (!ok) {
    e = GetLastError();
    if (e == ERROR_IO_PENDING) ok = finish(item->pipe, &ov, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms), &n, &e);
  }
  if (!ok && e == ERROR_MORE_DATA) {
    // A longer message is cut to the caller's size; the rest of it goes.
    for (;;) {
      char rest[4096];
      DWORD m = 0, e2 = ERROR_SUCCESS;
      ResetEvent(ov.hEvent);
      bool more = ReadFile(item->pipe, rest, sizeof rest, &m, &ov) != 0;
      if (!more && GetLastError() == ERROR_IO_PENDING) more = finish(item->pipe, &ov, INFINITE, &m, &e2);
      else if (!more) e2 = GetLastError();
      if (more || e2 != ERROR_MORE_DATA) break;
    }
    ok = true;
    n = static_cast<DWORD>(size);
  }
  if (ok) {
    if (got) *got = n;
    return Receive::message;
  }
  if (e == ERROR_OPERATION_ABORTED) return Receive::nothing;
  if (e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA) return Receive::closed;
  return Receive::failed;
}

}  // namespace kvos
