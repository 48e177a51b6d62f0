#pragma once
// Reads one member of a JSON reply line as text, for tests that check a few members of long
// replies: strings come with their quotes, numbers and literals as written.
#include <string>

namespace kvtest {

// The value text of the first `"name":` in `json` ("" when there is none).
inline std::string reply_member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size(), to = from;
  if (from < json.size() && json[from] == '"') {
    const std::size_t close = json.find('"', from + 1);
    to = close == std::string::npos ? json.size() : close + 1;
  } else {
    while (to < json.size() && json[to] != ',' && json[to] != '}') ++to;
  }
  return json.substr(from, to - from);
}

}  // namespace kvtest
