#pragma once
// The gaming PC's Be Right Back picture upload over the control link: brbpic.begin announces the
// picture, numbered brbpic.chunk messages carry it in base64 pieces of 49,152 bytes, brbpic.end
// checks it and hands it to the picture store; brbpic.clear and brbpic.status remove and report the
// stored picture. Every message is answered with one brbpic.ack carrying the stored picture's digest.
//
// The members are read out of the message text itself (not a JSON parse), so a member named twice
// counts as missing.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/link/control_session.h"
#include "receiver/output/brb_picture.h"

namespace kvoutput {

inline constexpr std::uint64_t k_brbpic_max_bytes = 1966080;
inline constexpr std::size_t k_brbpic_chunk = 49152;
inline constexpr std::size_t k_brbpic_chunk_text = 65544;
inline constexpr std::uint64_t k_brbpic_idle_ms = 20000;

// One control session's upload; each session has its own.
struct BrbpicUpload {
  bool active = false;
  std::string id;
  std::string sha256;
  std::string data;
  std::uint64_t bytes = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t next_chunk = 0;
  std::uint64_t last_ms = 0;
};

void brbpic_upload_reset(BrbpicUpload& upload);
// 1 to 10 digits (a leading 0 only for 0 itself) after the member name that occurs exactly once.
bool brbpic_uint_field(std::string_view text, std::string_view name, std::int64_t& value);
// The quoted value (no backslash, at most max_length characters) after the name that occurs once.
bool brbpic_text_field(std::string_view text, std::string_view name, std::string& value, std::size_t max_length);
// n < 0: no "n" member.
std::string brbpic_ack_json(std::string_view op, bool ok, std::string_view why, std::string_view pic, std::int32_t n);
using kvlink::brbpic_op;

std::string brbpic_message(BrbpicUpload& upload, std::string_view kind, std::string_view text, std::uint64_t now_ms,
                           const kvbrbpic::Store& store);

}  // namespace kvoutput
