#include "receiver/core/json_flat.h"

#include <cstring>

#include "receiver/core/hex_base64.h"

namespace kvcore {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the flat reader puts its members: the growing list or the fixed table.
struct ListStore {
  std::vector<FlatMember>& members;
  std::size_t count() const { return members.size(); }
  const FlatMember& at(std::size_t i) const { return members[i]; }
  void add(FlatMember&& m) { members.push_back(std::move(m)); }
};

struct TableStore {
  FlatTable& table;
  std::size_t count() const { return static_cast<std::size_t>(table.count); }
  const FlatMember& at(std::size_t i) const { return table.members[i]; }
  void add(FlatMember&& m) { table.members[static_cast<std::size_t>(table.count++)] = std::move(m); }
};

class FlatParser {
 public:
  explicit FlatParser(std::string_view text) : t_(text) {}

  // The whole grammar; string members get string_number as their number.
  template <class Store>
  bool read(Store& store, std::int64_t string_number) {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return finish();
    for (;;) {
      if (store.count() >= k_flat_max_members) return false;
      skip_space();
      if (!take('"')) return false;
      FlatMember m;
      if (!read_string_body(m.key) || m.key.empty()) return false;
      for (std::size_t i = 0; i < store.count(); ++i) {
        if (store.at(i).key == m.key) return false;
      }
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (take('"')) {
        if (!read_string_body(m.text)) return false;
        m.is_string = true;
        m.number = string_number;
      } else if (!read_number(m.number)) {
        return false;
      }
      store.add(std::move(m));
      skip_space();
      if (take(',')) continue;
      if (take('}')) return finish();
      return false;
    }
  }

 private:
  void skip_space() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }
  bool take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool finish() {
    skip_space();
    return i_ == t_.size();
  }
  // After the opening quotation mark: bytes up to the closing one; no escapes, no control bytes.
  bool read_string_body(std::string& out) {
    const std::size_t start = i_;
    for (;;) {
      if (i_ >= t_.size()) return false;
      const auto b = static_cast<unsigned char>(t_[i_]);
      if (b == '"') break;
      if (b == '\\' || b < 0x20 || i_ - start >= k_flat_max_string) return false;
      ++i_;
    }
    out.assign(t_.data() + start, i_ - start);
    ++i_;
    return true;
  }
  bool read_number(std::int64_t& out) {
    int digits = 0;
    std::int64_t v = 0;
    while (i_ < t_.size() && is_digit(t_[i_])) {
      if (digits == k_flat_max_digits) return false;
      v = v * 10 + (t_[i_] - '0');
      ++digits;
      ++i_;
    }
    out = v;
    return digits > 0;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

const FlatMember* find_member(const FlatObject& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.key == name) return &m;
  }
  return nullptr;
}

}  // namespace

FlatObject flat_json_read(std::string_view text) {
  FlatObject result;
  if (text.size() > k_flat_max_text) return result;
  // One block for the members a link message can have, instead of a chain of regrowths.
  result.members.reserve(k_flat_max_members);
  ListStore store{result.members};
  result.ok = FlatParser(text).read(store, 0);
  return result;
}

FlatTable flat_json_read_table(std::string_view text) {
  FlatTable table;
  TableStore store{table};
  table.ok = FlatParser(text).read(store, -1);
  return table;
}

const FlatMember* flat_json_table_find(const FlatTable& table, std::string_view name) {
  const std::int32_t count = table.count < 0 ? 0 : table.count > FlatTable::k_capacity ? FlatTable::k_capacity : table.count;
  for (std::int32_t i = 0; i < count; ++i) {
    const FlatMember& m = table.members[static_cast<std::size_t>(i)];
    if (m.key == name) return &m;
  }
  return nullptr;
}

std::string flat_json_get_string(std::string_view text, std::string_view name) {
  const FlatObject object = flat_json_read(text);
  if (!object.ok) return {};
  const FlatMember* m = find_member(object, name);
  return m && m->is_string ? m->text : std::string();
}

bool flat_json_get_hex(std::string_view text, std::string_view name, std::uint8_t* out, std::size_t n) {
  // The member itself must be present: an absent field must not pass as the empty text of n = 0.
  const FlatObject object = flat_json_read(text);
  if (!object.ok) return false;
  const FlatMember* m = find_member(object, name);
  if (!m || !m->is_string || !is_hex_lower(m->text, 2 * n)) return false;
  return hex_decode_into(m->text, out, n);
}

std::string flat_json_get(std::string_view text) { return flat_json_get_string(text, "t"); }

std::int64_t json_scan_int(std::string_view text, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 3);
  pattern += '"';
  pattern += name;
  pattern += "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return -1;
  // The C library's decimal conversion, bounded by the view (which need not end with a NUL).
  std::size_t i = at + pattern.size();
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range is one larger.
  std::int64_t v = 0;
  bool saturated = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int d = text[i] - '0';
    if (saturated) continue;
    if (v < (INT64_MIN + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  if (negative) return v;
  return v == INT64_MIN ? INT64_MAX : -v;
}

std::string json_scan_string(std::string_view text, std::string_view name) {
  // The pattern as a 64-byte formatting buffer makes it: the name up to a NUL, at most 63 bytes.
  name = name.substr(0, name.find('\0'));
  std::string pattern;
  pattern += '"';
  pattern += name;
  pattern += "\":\"";
  if (pattern.size() > 63) pattern.resize(63);
  // The text counts up to its first NUL.
  text = text.substr(0, text.find('\0'));
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = at + pattern.size(); i < text.size() && out.size() < 511; ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c == '\\') {
      if (++i >= text.size()) break;
      c = text[i];
    }
    out.push_back(c);
  }
  return out;
}

std::string json_scan_string_from(std::string_view text, std::string_view name, std::size_t start) {
  std::string pattern;
  pattern += '"';
  pattern += name;
  pattern += "\":";
  if (text.size() < pattern.size() || start > text.size() - pattern.size()) return {};
  const std::size_t at = text.find(pattern, start);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + pattern.size();
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || text[i] != '"') return {};
  const std::size_t value = i + 1;
  const std::size_t close = text.find('"', value);
  if (close == std::string_view::npos) return {};
  return std::string(text.substr(value, close - value));
}

void JsonCursor::skip_space() {
  while (pos < end && is_space(*pos)) ++pos;
}

bool JsonCursor::truthy(int& out) {
  skip_space();
  const auto left = static_cast<std::size_t>(end - pos);
  if (left >= 4 && std::memcmp(pos, "true", 4) == 0) {
    out = 1;
    pos += 4;
    return true;
  }
  if (left >= 5 && std::memcmp(pos, "false", 5) == 0) {
    out = 0;
    pos += 5;
    return true;
  }
  if (left >= 4 && std::memcmp(pos, "null", 4) == 0) {
    out = 0;
    pos += 4;
    return true;
  }
  const char* start = pos;
  if (pos < end && *pos == '-') ++pos;
  bool nonzero = false;
  while (pos < end && (is_digit(*pos) || *pos == '+' || *pos == '-' || *pos == '.' || *pos == 'e' || *pos == 'E')) {
    if (*pos >= '1' && *pos <= '9') nonzero = true;
    ++pos;
  }
  if (pos == start) return false;
  out = nonzero ? 1 : 0;
  return true;
}

bool JsonCursor::skip() {
  skip_space();
  if (pos < end && *pos == '"') {
    for (const char* p = pos + 1; p < end; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        pos = p + 1;
        return true;
      }
      if (b == '\\' || b < 0x20) return false;
    }
    return false;
  }
  int ignored = 0;
  return truthy(ignored);
}

}  // namespace kvcore
