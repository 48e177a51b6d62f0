#pragma once
// The raw text of a top-level-looking member `"name":value` of a one-line JSON reply (the first
// occurrence; a string keeps its quotes); empty when absent.
#include <string>

namespace kvtest {

inline std::string json_member_text(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  const auto from = at + name.size() + 3;
  const auto to = json.find_first_of(",}", from);
  return json.substr(from, to - from);
}

}  // namespace kvtest
