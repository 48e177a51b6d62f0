#pragma once
// The panel's API router: the one entry point of every request whose path begins with "/api/",
// called on the connection's thread after the access and token checks.
#include <string>
#include <string_view>

namespace kvpanel {

// Method "GET" or "POST", the path, the argument (query for GET, body for POST) and the status
// (200 on entry); gives the JSON reply. Paths no route answers: GET 405 {"error":"method"},
// POST 404 {"error":"path"}.
std::string api(std::string_view method, std::string_view path, std::string_view arg, int& status);

}  // namespace kvpanel
