#pragma once
// Which link version a login gets, and what the receiver remembers per pairing so that a later
// login cannot be pushed down to an older version: the marker files link-v3-rx-<kid>.ok and
// link-v4-rx-<kid>.ok in the data folder, and the LinkV4 switch of the settings store.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/core/json_flat.h"

namespace kvlink {

// Unix time after which version 2 is refused to every pairing (2026-12-31 23:59:59 UTC).
inline constexpr std::int64_t k_v2_cutoff_unix = 1798761599;

// Version 4 is on unless HKCU\Software\Korvanel\LinkV4 reads as a DWORD 0. Read afresh each call.
bool link_v4_enabled();

// "<data folder>/link-v<3|4>-<rx|sender>-<kid>.ok"; empty when kid is not 16 hex digits.
std::string link_marker_path(int version, std::string_view kid, bool sender_side = false);
// 1 valid ("v4" CR LF in a plain file), 0 absent, -1 anything else.
int read_v4_marker(std::string_view kid);
bool has_v4_marker(std::string_view kid);
// True when the marker reads valid afterwards; a bad one is set aside as ".bad-…" and replaced.
bool write_v4_marker(std::string_view kid);
bool has_v3_marker(std::string_view kid);
// Creates the version-3 marker when missing; true when it exists afterwards (the caller logs a
// failure, and the next login tries again).
bool write_v3_marker(std::string_view kid);

struct V4Claim {
  bool present = false;
  bool valid = false;
  std::uint8_t es[64] = {};
};
V4Claim read_v4_claim(const kvcore::FlatTable& line);

bool is_downgrade(bool link_is_v4, bool offered_v4, std::int64_t poll_v4c);
std::string link_refusal_text(std::int32_t code, bool v4_enabled);

// 0 local login or pairing, 1 invite, 2 Remote login, 3 anything else.
int first_message_class(std::string_view line, bool remote_allowed);

}  // namespace kvlink
