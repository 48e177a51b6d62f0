#include "receiver/panel/api_router.h"

namespace kvpanel {

std::string api(std::string_view method, std::string_view /*path*/, std::string_view /*arg*/, int& status) {
  // No route is built into this program yet, so every path takes the table's last rows.
  if (method == "GET") {
    status = 405;
    return "{\"error\":\"method\"}";
  }
  status = 404;
  return "{\"error\":\"path\"}";
}

}  // namespace kvpanel
