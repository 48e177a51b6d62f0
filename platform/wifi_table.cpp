// The kernel's wireless table format: two heading lines, then one line per wireless interface,
// "name: status quality level noise ...". Read the same on every host that can be given such a table.
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/wifi_signal.h"

namespace kvos {

std::optional<int> wireless_table_level(std::string_view table, std::string_view interface_name) {
  if (interface_name.empty()) return std::nullopt;
  std::size_t pos = 0;
  for (int line_no = 0; pos < table.size(); ++line_no) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (line_no < 2) continue;  // the two heading lines
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    if (name != interface_name) continue;
    // status, link quality, signal level, noise...
    std::string_view rest = line.substr(colon + 1);
    std::string_view fields[3];
    for (auto& f : fields) {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      const std::size_t stop = rest.find_first_of(" \t");
      f = rest.substr(0, stop);
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop);
    }
    std::string_view level = fields[2];
    // "-56." as the kernel writes a level in dBm; a fraction, if any, is dropped.
    const bool negative = !level.empty() && level.front() == '-';
    if (negative) level.remove_prefix(1);
    const std::size_t dot = level.find('.');
    const std::string_view digits = level.substr(0, dot);
    if (dot != std::string_view::npos && level.substr(dot + 1).find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const int value = std::stoi(std::string(digits));
    if (value > 255) return std::nullopt;
    return negative ? -value : value;
  }
  return std::nullopt;
}

std::optional<int> wireless_table_file_level(const std::string& path, std::string_view interface_name) {
  // A procfs table tells no size: it is read to its end, one short line per wireless interface.
  OpenOptions o;
  o.read = true;
  File f = File::open(path, o);
  if (!f) return std::nullopt;
  std::string table(65536, '\0');
  const std::int64_t n = f.read_full(table.data(), table.size());
  if (n < 0) return std::nullopt;
  table.resize(static_cast<std::size_t>(n));
  return wireless_table_level(table, interface_name);
}

}  // namespace kvos
