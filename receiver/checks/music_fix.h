#pragma once
// The Music check's one-click routing fix in the panel: the "musiccheck" member of GET /api/state
// and POST /api/musicfix, which asks the OBS plug-in to turn the offered tracks off for the checked
// music source ("mc fix N") or to put them back ("mc undo"), and writes the outcome into the stored
// result.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "receiver/checks/music_check.h"

namespace kvchecks {

// One text command to the plug-in and its answer: success, the answer text (also on a refusal, when
// the plug-in gave one), the failure text and the status (504 when OBS did not answer in time).
using MusicCommand = std::function<bool(const std::string& command, std::string& answer, std::string& error,
                                        int& status)>;

// The "musiccheck" text; empty when no result is stored and there is nothing to undo.
std::string music_fix_json(MusicCheckResult& r, std::uint32_t sending_now, std::int32_t obs_now);
// POST /api/musicfix.
std::string api_musicfix(MusicCheckResult& r, std::string_view method, std::string_view body,
                         std::uint32_t sending_now, std::int32_t obs_now, int& status, const MusicCommand& command);
// Takes the plug-in's undo mask from its answer and, when the result is still the one the command
// was made for, withdraws the offer and notes `message`.
void music_fix_undo(MusicCheckResult& r, std::string_view answer, std::uint32_t generation,
                    const std::string& message);
std::string musicfix_error_json(int& status, int code, std::string_view message);

}  // namespace kvchecks
