#pragma once
// One named byte string of a diagnostics report, and the list of secrets no report may hold.
#include <string>
#include <vector>

namespace kvsupport {

struct ReportEntry {
  std::string name;  // UTF-8 path inside the archive, "/" separators ("live/system.json")
  std::string data;  // bytes; text entries are UTF-8
};

// Byte strings that no entry of a report may contain.
using PrivacyList = std::vector<std::string>;

}  // namespace kvsupport
