#pragma once
// The panel routes whose work happens inside OBS through text commands of the request channel:
// the sound channels (/api/channels) and the LIVE Studio sound feature (/api/livestudio). Neither
// touches OBS itself; each turns the request into "chan ..." or "ls ..." commands and the plug-in's
// reply or refusal into the panel's answer.
#include <string>
#include <string_view>
#include <vector>

namespace kvrx {

// {"error":E} or {"error":E,"code":C}, with the status set.
std::string api_error_answer(int& status, int code, std::string_view text, std::string_view error_code = {});

// "Alerts" and "Aux" are "Other", "Game" is "Game and apps" (any case), any other role is itself.
std::string track_role_label(std::string_view role);

// The plug-in's "chan.list" reply with a "label" for every track's role, and the names of the
// tracks arriving from the gaming PC: {"channels":1,"arriving":[...],"tracks":[...]}. False when
// the reply is not a chan.list object with a tracks array.
bool chan_list_json(std::string_view reply, const std::vector<std::string>& arriving, std::string& out);

// The panel's body for one track into plug-in commands (without "chan "): the mute first, then
// the level. False with the status (400) and the error text on a refusal.
bool api_track_volume(std::string_view body, std::vector<std::string>& commands, int& status, std::string& error);

std::string channels_api(std::string_view method, std::string_view arg, int& status);
std::string livestudio_api(std::string_view method, std::string_view arg, int& status);

}  // namespace kvrx
