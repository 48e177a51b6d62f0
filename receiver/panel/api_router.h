#pragma once
// The panel's API router: the one entry point of every request whose path begins with "/api/",
// called on the connection's thread after the access and token checks. The routes are a table, tried
// in order; the first row whose method and path match answers. Handlers of features this program
// does not have yet sit behind feature hooks whose empty state answers 501 with a plain sentence.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "receiver/capture/capture_api.h"

namespace kvpanel {

// One request as a handler sees it; `status` is 200 on entry and the reply's status on return.
struct ApiCall {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  std::string_view arg;  // the query for GET, the body for POST
  int& status;
};
using Handler = std::string (*)(ApiCall& call);

enum class Way { get, post, any, get_or_post };
enum class Match {
  exact,   // the path equals one of the row's paths
  prefix,  // the path begins with the row's path
  rest,    // every path that got this far
};

struct Route {
  int row;
  Way way;
  Match match;
  std::vector<std::string_view> paths;
  Handler handler;      // null: the feature hook named below answers
  const char* feature;  // the key of the feature hook (null for rows with their own handler)
};

// The program's routes, in the order they are tried.
const std::vector<Route>& route_table();
// Routes one request through a table.
std::string route(const std::vector<Route>& table, std::string_view method, std::string_view path,
                  std::string_view arg, int& status);
// Method "GET" or "POST", the path, the argument and the status (200 on entry); gives the JSON reply.
std::string api(std::string_view method, std::string_view path, std::string_view arg, int& status);

// --- feature hooks ---
// The handlers other parts of the program bring; each starts empty and is set at their start-up.
struct FeatureHook {
  const char* key;
  const char* feature;  // how the refusal names it: "<feature> isn't part of this Korvanel yet."
  Handler handler;
};
std::vector<FeatureHook>& feature_hooks();
// Sets the handler of one feature; false when no feature has that key.
bool set_feature_hook(std::string_view key, Handler handler);
// Runs the feature's handler, or answers 501 with its sentence.
std::string feature_call(std::string_view key, ApiCall& call);

// {"error":M} with the status set to the code; M is the message as a JSON string.
std::string error_reply(int& status, int code, std::string_view message);

// --- check holds ---
// The one registry of the checks' holds lives with the recorder, which is what they hold off.
using kvcapture::CheckHolds;
using kvcapture::CheckHold;
using kvcapture::check_holds;
using kvcapture::check_hold_release;
using kvcapture::check_hold_acquire;

}  // namespace kvpanel
