#pragma once
// HTTPS requests of the OS seam. The peer's certificate is always verified (against the system's
// store, or a given CA file), redirects are never followed and no cookies are kept; proxies come
// from the system's settings (on Linux the usual environment variables https_proxy, no_proxy).
// A POST's body leaves only once the peer has passed the check.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kvos {

struct HttpRequest {
  std::string url;                   // https only
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // PEM; empty: the system's store
  int connect_timeout_ms = 5000;
  // Less than one byte in this long, once connected, ends the transfer (a stalled peer).
  int stall_timeout_ms = 5000;
};

enum class HttpOutcome {
  done,           // the whole body arrived (with whatever status)
  no_setup,       // the request could not be prepared
  no_connection,  // no answer: name, connect, TLS or send failure, or silence before the answer
  stopped,        // the answer began but the body broke off or stalled
  refused,        // the body sink said stop
};

struct HttpResponse {
  HttpOutcome outcome = HttpOutcome::no_setup;
  long status = 0;  // the answer's status code; 0 before any answer
  std::string detail;  // the library's own words, for the log
};

class HttpClient {
 public:
  // A body piece goes to `sink` only once the status is known (`status` then holds it); the sink
  // returns false to stop the transfer.
  using Sink = std::function<bool(long status, const char* data, std::size_t n)>;
  static HttpResponse get(const HttpRequest& request, const Sink& sink);

  // POSTs the body and waits for the answer's status line and headers (the body that follows is
  // not read). The transfer is polled every 5 ms: `go_on` is asked before the request
  // leaves and at every poll, and a false answer ends it at once (outcome `refused`). The whole
  // exchange is bounded by `total_limit_ms`.
  using GoOn = std::function<bool()>;
  static HttpResponse post(const HttpRequest& request, const std::string& body, int total_limit_ms,
                           const GoOn& go_on);
};

}  // namespace kvos
