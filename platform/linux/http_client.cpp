#include "platform/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace kvos {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::Sink* sink = nullptr;
  bool refused = false;
  bool body_started = false;
};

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

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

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
