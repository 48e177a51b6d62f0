#pragma once
// Send to LIVE Studio: the panel asks the OBS plug-in to open or close the projector window of the
// projector plug-in ("proj ..." text commands) and follows the outcome in the projector status,
// which the OBS plug-in copies into slot A of the projector block "Local\KorvanelProj".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"

namespace kvrx {

// The status text of slot A while it is at most 3 s old (reading asks the plug-in to keep
// publishing for 5 s more); empty otherwise.
std::string read_projector_status();

// The names of a status list: strings, or objects' "name"; only names of 1 to 223 bytes count.
std::vector<std::string> projector_names(const kvobsimport::Json& list);
// 16 of 0-9a-f, ".", 1 to 22 decimal digits.
bool projector_pick_token(std::string_view token);
// The panel's status object for a projector status, written compactly.
std::string projector_request(const kvobsimport::Json& status);
// The status's error for its own last request, or "".
std::string projector_request_state(const kvobsimport::Json& status);
// {"error":...} with "code" when given and "proj" (inserted as it is) when not empty.
std::string projector_error_json(std::string_view message, std::string_view code = {}, std::string_view proj = {});
// 1 with `ok` and `error` when "results" holds `request`, 0 when not, -1 when there is no "results" array.
int projector_open_result(const kvobsimport::Json& status, std::int64_t request, bool& ok, std::string& error);
// "session" when it is 16 lower-case hex characters, else "".
std::string projector_session(const kvobsimport::Json& status);
// The projector status for /api/state's "proj": `projector_request` of the text, "" when it is no JSON.
std::string projector_status_json(std::string_view text);

// A POST body into a "proj" command; false with the status, error text and code ("badarg" or
// "pick") on a refusal.
bool projector_picks_api(std::string_view body, const kvobsimport::Json& status, std::string& command,
                         std::string& error, int& http_status, std::string& code);

// /api/projector.
std::string api_projector(std::string_view method, std::string_view arg, int& status);

}  // namespace kvrx
