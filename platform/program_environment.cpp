// Expanding "%NAME%" is the same text rule on every host; only the variables differ.
#include <cstdlib>

#include "platform/program.h"

namespace kvos {

std::optional<std::string> expand_environment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      // Not a variable: the first "%" is kept and the second may open the next name.
      out.push_back('%');
      i = open + 1;
      out.append(text.substr(i, close - i));
      i = close;
    }
    if (out.size() > 32767) return std::nullopt;
  }
  if (out.size() > 32767) return std::nullopt;
  return out;
}

}  // namespace kvos
