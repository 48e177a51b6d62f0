#pragma once
// The line format of the plug-in's control path: one JSON object a line, members found by a text
// search for their quoted name and colon (no full parser), and, once logged in, every line signed
// with a counter and a MAC in both directions. Pure functions; no OS, no OBS.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvplugin {

// Lines are read into a buffer of this size: at most 1023 characters a line.
inline constexpr std::size_t kCtlLineBuffer = 1024;

// Position just after `"name":` (and any spaces after the colon), or npos.
std::size_t ctl_member_pos(std::string_view line, std::string_view name);
// A string member: copies at most `max` characters of its value (a backslash takes the next
// character literally; the rest of a longer value is skipped) into `out`. False when the member is
// missing, is not a string, or has no closing quote.
bool ctl_member_string(std::string_view line, std::string_view name, std::size_t max, std::string* out);
// An integer member in base 10 (an optional '-'); values beyond 64 bits saturate. False when the
// member is missing or holds no digit.
bool ctl_member_int(std::string_view line, std::string_view name, std::int64_t* out);

// One logged-in connection's signing state.
struct LineSigner {
  std::uint8_t session_key[32] = {};
  std::uint64_t send_counter = 0;
  std::uint64_t recv_counter = 0;
  std::uint8_t send_tag = 0;
  std::uint8_t recv_tag = 0;
  bool on = false;
  // Session key and counters overwritten, signing off.
  void wipe();
};

// Signs a JSON object text (trailing spaces and line ends ignored): the next counter goes in as "n"
// and the MAC as "mac", the last member. False (nothing written) when the text is not an object.
bool signed_line_make(LineSigner& signer, std::string_view line, std::string* out);
// Checks a received signed line: the last "mac" member must be the line's MAC and "n" the next
// counter. On success the line is given back as the peer wrote it before signing (in `out`) and
// the counter advances; on failure nothing changes.
bool signed_line_check(LineSigner& signer, std::string_view line, std::string* out);

}  // namespace kvplugin
