#pragma once
// The first line of every edit request: who sent it and under which grant.
#include <cstdint>
#include <string>
#include <string_view>

namespace kvedit {

struct RequestEnvelope {
  std::string kid;  // the gaming PC's key id; "" for the receiver's own panel
  std::uint32_t gen = 0;
  bool grant = false;
  std::uint32_t ggen = 0;
  std::string name;
  bool local = false;
  std::uint32_t sound_conn = 0;  // 0: none
};

inline constexpr std::size_t kEnvelopeMax = 512;

// Splits the slot text at its first line feed and checks the envelope line; the body is the rest.
bool edit_envelope_parse(std::string_view slot_text, RequestEnvelope& out, std::string_view& body);
// The "t" member of a JSON object body, else "".
std::string edit_request_kind(std::string_view body);

}  // namespace kvedit
