// HTTPS through WinHTTP: the secure flag always, the redirect policy "never", cookies off, the
// system's proxy settings. A request with its own CA file checks the peer's chain against that file
// instead of the system's roots (the host name is checked either way).
#include "platform/http_client.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/windows/wide.h"

namespace kvos {
namespace {

// Words for a WinHTTP error: its own messages live in winhttp.dll, not in the system's table.
std::string winhttp_error(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                                 nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  const std::string number = "WinHTTP error " + std::to_string(code);
  return w.empty() ? number : number + ": " + win::narrow(w);
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// The certificates of a PEM file in a store of their own; null when the file holds none.
HCERTSTORE ca_store_of(const std::string& path) {
  std::string pem;
  if (FILE* f = _wfopen(win::widen(path).c_str(), L"rb")) {
    char buf[4096];
    std::size_t n = 0;
    // A CA file is small; one past a megabyte is no CA file.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && pem.size() < (1u << 20)) pem.append(buf, n);
    std::fclose(f);
  }
  if (pem.empty()) return nullptr;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store) return nullptr;
  static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
    const std::size_t stop = pem.find(end, at);
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(at, stop + end.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// Whether the peer's chain ends at one of the CA file's certificates and names the host.
bool chain_ends_in(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) return false;
  bool ok = false;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (CertGetCertificateChain(nullptr, server, nullptr, roots, &para, 0, nullptr, &chain) && chain &&
      chain->cChain >= 1 && chain->rgpChain[0]->cElement >= 1) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    // The file's CA is no root of the system's: "untrusted root" is the one fault allowed, and
    // only for a root that the file holds.
    const DWORD faults = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (faults == CERT_TRUST_NO_ERROR && found) {
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
    }
    if (found) CertFreeCertificateContext(found);
  }
  if (chain) CertFreeCertificateChain(chain);
  CertFreeCertificateContext(server);
  return ok;
}

// What one request's WinHTTP callback works with. WinHTTP holds a reference of its own through
// the request's context value and drops it when the handle closes.
struct Exchange {
  HCERTSTORE roots = nullptr;
  std::wstring host;
  std::atomic<bool> peer_checked{false};
  std::atomic<bool> peer_refused{false};
  std::atomic<DWORD> event{0};
  std::atomic<DWORD> error{0};
  std::string body;  // a POST's body, kept for WinHTTP until the handle closes
  ~Exchange() {
    if (roots) CertCloseStore(roots, 0);
  }
};

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  auto* slot = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (!slot) return;
  Exchange& x = **slot;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // The handshake is done and the request not yet on the wire: the one moment the peer of a
      // CA file's request can be checked.
      if (x.roots && !x.peer_checked.exchange(true) && !chain_ends_in(handle, x.roots, x.host)) x.peer_refused = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x.error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      x.event = status;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x.event = status;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete slot;
      break;
    default: break;
  }
}

// One request, made ready to send: session, connection, request and the shared exchange.
struct Prepared {
  Handle session, connection, request;
  std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();
  std::wstring headers;
  std::string failure;
};

bool prepare(const HttpRequest& r, const wchar_t* verb, bool async, int connect_ms, int io_ms, Prepared* p) {
  const std::wstring url = win::widen(r.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    p->failure = "bad address";
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
    p->failure = "only https addresses are fetched";
    return false;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring());
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const std::wstring agent = win::widen(r.user_agent);
  const DWORD flags = async ? WINHTTP_FLAG_ASYNC : 0;
  p->session.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, flags);
  // Before Windows 8.1 (and in Wine) the automatic proxy is not known; the system's default is.
  if (!p->session)
    p->session.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, flags);
  if (!p->session) {
    p->failure = winhttp_error(GetLastError());
    return false;
  }
  const int c = connect_ms <= 0 ? 1 : connect_ms, io = io_ms <= 0 ? 1 : io_ms;
  WinHttpSetTimeouts(p->session.h, c, c, io, io);
  p->connection.h = WinHttpConnect(p->session.h, host.c_str(), parts.nPort, 0);
  if (p->connection)
    p->request.h = WinHttpOpenRequest(p->connection.h, verb, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!p->request) {
    p->failure = winhttp_error(GetLastError());
    return false;
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(p->request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) ||
      !WinHttpSetOption(p->request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies)) {
    p->failure = winhttp_error(GetLastError());
    return false;
  }
  Exchange& x = *p->exchange;
  x.host = host;
  if (!r.ca_file.empty()) {
    x.roots = ca_store_of(r.ca_file);
    if (!x.roots) {
      p->failure = "no certificate in the CA file " + r.ca_file;
      return false;
    }
    // The system's roots do not hold the file's CA: WinHTTP lets that one fault through, and the
    // callback then checks the chain against the file itself.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(p->request.h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
      p->failure = winhttp_error(GetLastError());
      return false;
    }
  }
  auto* slot = new std::shared_ptr<Exchange>(p->exchange);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(slot);
  const DWORD events = WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE |
                       WINHTTP_CALLBACK_FLAG_WRITE_COMPLETE | WINHTTP_CALLBACK_FLAG_HEADERS_AVAILABLE | WINHTTP_CALLBACK_FLAG_REQUEST_ERROR |
                       WINHTTP_CALLBACK_FLAG_HANDLES;
  if (!WinHttpSetOption(p->request.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    delete slot;
    p->failure = winhttp_error(GetLastError());
    return false;
  }
  if (WinHttpSetStatusCallback(p->request.h, on_status, events, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    // Without the callback nothing drops the context's reference; the request must not go out
    // unchecked either.
    WinHttpSetOption(p->request.h, WINHTTP_OPTION_CONTEXT_VALUE, nullptr, 0);
    delete slot;
    p->failure = winhttp_error(GetLastError());
    return false;
  }
  for (const std::string& h : r.headers) p->headers += win::widen(h) + L"\r\n";
  return true;
}

long status_of(HINTERNET request) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  return static_cast<long>(status);
}

const wchar_t* headers_or_none(const std::wstring& h) { return h.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : h.c_str(); }

}  // namespace

HttpResponse HttpClient::get(const HttpRequest& request, const Sink& sink) {
  HttpResponse r;
  Prepared p;
  if (!prepare(request, L"GET", false, request.connect_timeout_ms, request.stall_timeout_ms, &p)) {
    r.detail = p.failure;
    return r;
  }
  Exchange& x = *p.exchange;
  const bool sent = WinHttpSendRequest(p.request.h, headers_or_none(p.headers), static_cast<DWORD>(-1L),
                                       WINHTTP_NO_REQUEST_DATA, 0, 0, 0) != 0;
  const DWORD send_error = sent ? 0 : GetLastError();
  if (x.peer_refused || !sent || !WinHttpReceiveResponse(p.request.h, nullptr)) {
    r.outcome = HttpOutcome::no_connection;
    r.detail = x.peer_refused ? "the peer's certificate does not lead to the given CA"
                              : winhttp_error(sent ? GetLastError() : send_error);
    return r;
  }
  r.status = status_of(p.request.h);
  if (r.status == 0) {
    r.outcome = HttpOutcome::no_connection;
    r.detail = "no status in the answer";
    return r;
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // What has come so far, however little: a read for a full buffer would wait for all of it.
    DWORD available = 0, n = 0;
    if (!WinHttpQueryDataAvailable(p.request.h, &available)) {
      r.outcome = HttpOutcome::stopped;
      r.detail = winhttp_error(GetLastError());
      return r;
    }
    if (available == 0) break;
    const DWORD want = available < buf.size() ? available : static_cast<DWORD>(buf.size());
    if (!WinHttpReadData(p.request.h, buf.data(), want, &n)) {
      r.outcome = HttpOutcome::stopped;
      r.detail = winhttp_error(GetLastError());
      return r;
    }
    if (n == 0) break;
    if (!sink(r.status, buf.data(), n)) {
      r.outcome = HttpOutcome::refused;
      return r;
    }
  }
  r.outcome = HttpOutcome::done;
  return r;
}

HttpResponse HttpClient::post(const HttpRequest& request, const std::string& body, int total_limit_ms,
                              const GoOn& go_on) {
  HttpResponse r;
  if (go_on && !go_on()) {
    r.outcome = HttpOutcome::refused;
    return r;
  }
  using clock = std::chrono::steady_clock;
  const int limit = total_limit_ms <= 0 ? 1 : total_limit_ms;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit);
  Prepared p;
  const int connect_ms = request.connect_timeout_ms < limit ? request.connect_timeout_ms : limit;
  if (!prepare(request, L"POST", true, connect_ms, limit, &p)) {
    r.detail = p.failure;
    return r;
  }
  Exchange& x = *p.exchange;
  // Waits for the callback's next word, looking at `go_on` every 5 ms; 0 on a stop or the deadline.
  auto wait_for = [&](DWORD wanted) -> DWORD {
    for (;;) {
      const DWORD e = x.event.load();
      if (e == wanted || e == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return e;
      if (x.peer_refused) return WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
      if (go_on && !go_on()) {
        r.outcome = HttpOutcome::refused;
        return 0;
      }
      if (clock::now() >= deadline) {
        r.outcome = HttpOutcome::no_connection;
        r.detail = "no answer within " + std::to_string(limit) + " ms";
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto failed = [&] {
    r.outcome = HttpOutcome::no_connection;
    r.detail = x.peer_refused ? "the peer's certificate does not lead to the given CA" : winhttp_error(x.error.load());
    return r;
  };
  // The head goes first and the body only once the peer has passed the check: whatever a peer
  // that fails it may have seen, it is never the body.
  x.body = body;
  const DWORD size = static_cast<DWORD>(x.body.size());
  if (!WinHttpSendRequest(p.request.h, headers_or_none(p.headers), static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0,
                          size, 0)) {
    r.outcome = HttpOutcome::no_connection;
    r.detail = winhttp_error(GetLastError());
    return r;
  }
  DWORD e = wait_for(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  if (e == 0) return r;
  if (e != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE || x.peer_refused) return failed();
  if (size > 0) {
    x.event = 0;
    if (!WinHttpWriteData(p.request.h, x.body.data(), size, nullptr)) {
      r.outcome = HttpOutcome::no_connection;
      r.detail = winhttp_error(GetLastError());
      return r;
    }
    e = wait_for(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
    if (e == 0) return r;
    if (e != WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE) return failed();
  }
  x.event = 0;
  if (!WinHttpReceiveResponse(p.request.h, nullptr)) {
    r.outcome = HttpOutcome::no_connection;
    r.detail = winhttp_error(GetLastError());
    return r;
  }
  e = wait_for(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  if (e == 0) return r;
  if (e != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) return failed();
  r.status = status_of(p.request.h);
  r.outcome = r.status > 0 ? HttpOutcome::done : HttpOutcome::no_connection;
  return r;
}

}  // namespace kvos
