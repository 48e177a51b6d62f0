#pragma once
// The record book both host DLLs keep: lines per kind, guarded, copied out as C text.
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kvtest_host {

class Records {
 public:
  void add(const std::string& kind, std::string line) {
    std::lock_guard<std::mutex> lock(m_);
    lines_[kind].push_back(std::move(line));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }
  std::size_t copy(const char* kind, char* out, std::size_t cap) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(m_);
      for (const std::string& line : lines_[kind ? kind : ""]) text += line + "\n";
    }
    if (cap > 0) {
      const std::size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
      std::memcpy(out, text.data(), n);
      out[n] = '\0';
    }
    return text.size();
  }

 private:
  std::mutex m_;
  std::map<std::string, std::vector<std::string>> lines_;
};

}  // namespace kvtest_host
