/*
 * Sends HTTPS requests through libcurl, with a fresh handle for each call. `post` drives its
 * transfer in short steps so that `go_on` can stop it, and ends it once the final headers are in,
 * without the body. `get` blocks until the transfer ends and hands the body piece by piece to the
 * caller's sink, which may refuse it. Both give their callbacks a `Transfer` on the stack and read
 * it afterwards: libcurl reports a deliberate abort as an error, and only those flags tell it from
 * a real failure.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kvos {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::Sink* sink = nullptr;
  bool refused = false;
  // For `post` this means that the final headers are complete; `on_header` sets it before a body
  // byte is seen.
  bool body_started = false;
};

// Error answers come through here too, so the sink gets the status with each piece and can tell a
// 404 page from the wanted data. A refusal makes libcurl end the transfer with a write error,
// which `refused` marks as the sink's choice.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.body_started = true;
  const std::size_t n = size * count;
  if (!(*t.sink)(status, data, n)) {
    t.refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// `curl_global_init` may not be thread-safe, so the first `get` or `post` runs it once and others
// wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's status is known once its headers are complete: the transfer ends there.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // libcurl passes one header line a call; the bare "\r\n" that closes the block is the only line
  // this short.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim 1xx answer is followed by the real one.
    if (status >= 200) {
      t.body_started = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

HttpResponse HttpClient::post(const HttpRequest& request, const std::string& body, int total_limit_ms,
                              const GoOn& go_on) {
  HttpResponse r;
  global_init();
  if (go_on && !go_on()) {
    r.outcome = HttpOutcome::refused;
    return r;
  }
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!curl || !multi) {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    return r;
  }
  Transfer t;
  t.curl = curl;
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // A timeout of 0 would mean no limit to libcurl, so a spent budget becomes 1 ms.
  const long limit = total_limit_ms <= 0 ? 1L : static_cast<long>(total_limit_ms);
  // Redirects are not followed: a 302 comes back as the answer. POSTFIELDS keeps only the pointer,
  // so `body` must stay unchanged until the transfer ends; its size is given apart, so zero bytes
  // inside it are sent too. If one option fails, nothing is sent.
  bool set = curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(limit, request.connect_timeout_ms)) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body) == CURLE_OK;
  if (set && !request.ca_file.empty()) set = curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK;
  if (set && curl_multi_add_handle(multi, curl) == CURLM_OK) {
    CURLcode code = CURLE_OK;
    bool finished = false;
    bool stopped = false;
    while (!finished) {
      if (go_on && !go_on()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          finished = true;
        }
      if (finished || running == 0) break;
      // A look at `go_on` every 5 ms, however quiet the peer is: a stop is seen well within 10 ms.
      curl_multi_poll(multi, nullptr, 0, 5, nullptr);
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // A stop wins over an answer that came in meanwhile, and its status is dropped.
    if (stopped) {
      r.outcome = HttpOutcome::refused;
      r.status = 0;
    } else if (t.body_started && r.status >= 200) {
      r.outcome = HttpOutcome::done;  // the headers were complete: the status is the answer
    } else if (code == CURLE_OK && r.status > 0) {
      r.outcome = HttpOutcome::done;
    } else {
      r.detail = curl_easy_strerror(code);
      // Status 0 means that no status line arrived, whether the connection failed or the time ran
      // out first.
      r.outcome = r.status == 0 ? HttpOutcome::no_connection : HttpOutcome::stopped;
    }
    curl_multi_remove_handle(multi, curl);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  return r;
}

HttpResponse HttpClient::get(const HttpRequest& request, const Sink& sink) {
  HttpResponse r;
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return r;
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl counts this in whole seconds, so it is rounded up: 1500 ms gives 2 s, and 0 or less
  // gives 1 s. The transfer fails after that long below 1 byte a second; there is no limit on its
  // total time.
  const long stall_s = request.stall_timeout_ms <= 0 ? 1 : (request.stall_timeout_ms + 999) / 1000;
  bool set = curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_ms)) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (set && !request.ca_file.empty()) set = curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK;
  if (set) {
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    if (code == CURLE_OK) {
      r.outcome = HttpOutcome::done;
    } else {
      r.detail = curl_easy_strerror(code);
      // The refusal is tested first, because a status has usually arrived by then and would make
      // it look like `stopped`.
      r.outcome = t.refused ? HttpOutcome::refused
                  : r.status == 0 ? HttpOutcome::no_connection
                                  : HttpOutcome::stopped;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

}  // namespace kvos
