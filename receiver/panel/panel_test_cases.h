#pragma once
// Requests that the panel's access rules must refuse or let through, shared by the tests of the
// server in this process and of the real program. The router in both answers GET with 405
// {"error":"method"} and POST with 404 {"error":"path"} (the rows for paths no route takes).
#include <string>
#include <vector>

#include "testing/panel_client.h"

namespace kvpaneltest {

struct AccessCase {
  const char* name;
  std::string request;
  int status;
  std::string body;
  bool reaches_router;
};

inline const std::string kForbidden = "forbidden";
inline const std::string kTokenRefused = "{\"error\":\"token\"}";
inline const std::string kMethod = "{\"error\":\"method\"}";
inline const std::string kPath = "{\"error\":\"path\"}";

// port, API token and visit key of the server under test.
inline std::vector<AccessCase> access_cases(int port, const std::string& token, const std::string& key) {
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  const std::string tok = "X-KV-Token: " + token + "\r\n";
  auto raw = [&](const std::string& method, const std::string& target, const std::string& lines) {
    return method + " " + target + " HTTP/1.1\r\n" + lines + (method == "POST" ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
  };
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  return {
      // Rebound host names and other ports: pages and API alike.
      {"api evil host", raw("GET", "/api/state", "Host: evil.example:" + p + "\r\n" + tok), 403, kForbidden, false},
      {"page evil host", raw("GET", "/live.html?k=" + key, "Host: evil.example:" + p + "\r\n"), 403, kForbidden, false},
      {"api localhost without port", raw("GET", "/api/state", "Host: localhost\r\n" + tok), 403, kForbidden, false},
      {"page another port", raw("GET", "/kv.css", "Host: 127.0.0.1:" + other + "\r\n"), 403, kForbidden, false},
      {"api another port", raw("POST", "/api/x", "Host: 127.0.0.1:" + other + "\r\n" + tok), 403, kForbidden, false},
      {"two hosts", raw("GET", "/api/state", host + "Host: 127.0.0.1:" + p + "\r\n" + tok), 403, kForbidden, false},
      {"no host", raw("GET", "/api/state", tok), 403, kForbidden, false},
      // Pages of other sites.
      {"origin null", raw("POST", "/api/x", host + "Origin: null\r\n" + tok), 403, kForbidden, false},
      {"origin other site", raw("POST", "/api/x", host + "Origin: http://evil.example\r\n" + tok), 403, kForbidden,
       false},
      {"origin other port", raw("POST", "/api/x", host + "Origin: http://127.0.0.1:" + other + "\r\n" + tok), 403,
       kForbidden, false},
      {"origin https", raw("POST", "/api/x", host + "Origin: https://127.0.0.1:" + p + "\r\n" + tok), 403, kForbidden,
       false},
      {"cross-site fetch", raw("GET", "/api/state", host + "Sec-Fetch-Site: cross-site\r\n" + tok), 403, kForbidden,
       false},
      {"same-site fetch", raw("GET", "/api/state", host + "Sec-Fetch-Site: same-site\r\n" + tok), 403, kForbidden,
       false},
      // The token.
      {"no token", raw("GET", "/api/state", host), 403, kTokenRefused, false},
      {"wrong token", raw("GET", "/api/state", host + "X-KV-Token: 0123456789abcdef0123456789abcdef\r\n"), 403,
       kTokenRefused, false},
      {"token upper case", raw("GET", "/api/state", host + "X-KV-Token: " + [&] {
                                 std::string u = token;
                                 for (char& c : u) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
                                 return u;
                               }() + "\r\n"),
       403, kTokenRefused, false},
      {"cookie alone", raw("POST", "/api/x", host + "Cookie: kv_live=" + key + "\r\n"), 403, kTokenRefused, false},
      {"two tokens", raw("GET", "/api/state", host + tok + tok), 403, kTokenRefused, false},
      // What the panel's own pages send.
      {"plain call", raw("GET", "/api/unrouted", host + tok), 405, kMethod, true},
      {"localhost call", raw("POST", "/api/x", "Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n" + tok),
       404, kPath, true},
      {"same-origin fetch",
       raw("POST", "/api/x", host + "Origin: http://127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n" + tok), 404,
       kPath, true},
      {"typed address", raw("GET", "/api/unrouted?a=%zz&b=%00", host + "Sec-Fetch-Site: none\r\n" + tok), 405, kMethod, true},
  };
}

}  // namespace kvpaneltest
