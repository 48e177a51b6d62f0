// The HTTPS fetch both the feed and the installer go through.
#include <cstdlib>
#include <mutex>

#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/system_info.h"
#include "receiver/core/crypto.h"
#include "receiver/core/log.h"
#include "receiver/support/update_check.h"

namespace kvsupport {
namespace {

// "https://host[:port]/path": the scheme, and whether host and path fit.
bool url_split(const std::string& url, std::string& scheme) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  scheme = url.substr(0, colon);
  for (char& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  const std::size_t host_at = colon + 3;
  const std::size_t slash = url.find('/', host_at);
  const std::size_t host_end = slash == std::string::npos ? url.size() : slash;
  std::string host = url.substr(host_at, host_end - host_at);
  const std::size_t port = host.rfind(':');
  if (port != std::string::npos && host.find(']', port) == std::string::npos) host.resize(port);
  if (host.empty() || host.size() > 256) return false;
  if (url.size() - host_end > 2048) return false;
  // Refuses spaces, control characters and DEL anywhere in the address, so no line break can get
  // into the request. The cast keeps bytes from 0x80 up from counting as negative.
  for (char ch : url)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
  return true;
}

// The CA file the update server's certificate is checked against instead of the system's store
// (KORVANEL_TLS_CA); read at each fetch, logged once.
std::string tls_ca() {
  const char* v = std::getenv("KORVANEL_TLS_CA");
  std::string s = v ? v : "";
  // The flag is static, so the line is logged at the first fetch that finds the setting, not at
  // each one.
  static std::once_flag logged;
  if (!s.empty())
    std::call_once(logged, [&s] {
      kvlog::out("update downloads trust the CA file from KORVANEL_TLS_CA: %s\n", kvlog::text(s).c_str());
    });
  return s;
}

}  // namespace

bool http_get(const std::string& url, std::string* body, kvos::File* file, std::int64_t limit, kvcore::CngHash* hash,
              std::atomic<std::int64_t>* progress, std::string& error, int timeout_ms) {
  std::string scheme;
  if (!url_split(url, scheme)) {
    error = "bad address";
    return false;
  }
  if (scheme != "https") {
    error = "not https";
    return false;
  }
  kvos::HttpRequest request;
  request.url = url;
  request.user_agent = std::string("KorvanelUpdate/") + k_update_version;
  std::string build = kvos::kernel_release();
  if (build.size() > 64) build.resize(64);
  request.headers = {"X-KV-OS-Build: " + build, "Cache-Control: no-cache"};
  request.ca_file = tls_ca();
  // The same time bounds the connection and any stall, not the whole transfer, so a slow but
  // steady download may take longer.
  request.connect_timeout_ms = timeout_ms;
  request.stall_timeout_ms = timeout_ms;
  std::int64_t total = 0;
  std::string sink_error;
  // The callback takes the body piece by piece, and returning false ends the transfer. The limit
  // is tested before a piece is stored, so a body of exactly `limit` bytes passes and nothing
  // beyond it is written. After a failure `body` and `file` may hold a part, which the caller must
  // not use.
  const kvos::HttpResponse r = kvos::HttpClient::get(request, [&](long status, const char* data, std::size_t n) {
    if (status != 200) return false;  // the status decides; this body is not wanted
    total += static_cast<std::int64_t>(n);
    if (total > limit) {
      sink_error = "bigger than announced";
      return false;
    }
    if (body) body->append(data, n);
    if (hash) kvcore::sha256_update_quiet(*hash, data, n);
    if (file && !file->write_all(data, n)) {
      sink_error = "couldn't save the download";
      return false;
    }
    // Set after the write, so the progress shown doesn't run ahead of what is in the file. It is
    // this fetch's total, not an addition to an earlier one.
    if (progress) progress->exchange(total);
    return true;
  });
  switch (r.outcome) {
    case kvos::HttpOutcome::no_setup:
      error = "couldn't set update download policy";
      return false;
    case kvos::HttpOutcome::no_connection:
      if (!r.detail.empty()) kvlog::out("update fetch: %s\n", kvlog::text(r.detail).c_str());
      error = "no connection";
      return false;
    default:
      break;
  }
  // The order of these tests matters. A status other than 200 and a full sink both end the
  // transfer early, so they have to be reported before the general "the download stopped".
  if (r.status != 200) {
    error = "the site answered " + std::to_string(r.status);
    return false;
  }
  if (!sink_error.empty()) {
    error = sink_error;
    return false;
  }
  if (r.outcome != kvos::HttpOutcome::done) {
    if (!r.detail.empty()) kvlog::out("update fetch: %s\n", kvlog::text(r.detail).c_str());
    error = "the download stopped";
    return false;
  }
  return true;
}

}  // namespace kvsupport
