#include "projector/core/projector_text.h"

#include <cstring>

namespace kvproj {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
bool starts_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equal_nocase(s.substr(0, prefix.size()), prefix);
}
// The text without leading spaces and tabs and without trailing spaces, tabs, CR and LF.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && trailing_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool projector_target_parse(const char* text, Target* out) {
  Target t;
  if (!text || !*text) {
    if (out) *out = t;
    return true;
  }
  std::string_view rest(text);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  const std::string_view word = trimmed(rest);
  if (equal_nocase(word, "program") || equal_nocase(word, "preview")) {
    t.kind = equal_nocase(word, "program") ? kProgram : kPreview;
  } else if (starts_nocase(rest, "scene:") || starts_nocase(rest, "source:")) {
    const bool scene = starts_nocase(rest, "scene:");
    const std::string_view name = rest.substr(scene ? 6 : 7);
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    t.kind = scene ? kScene : kSource;
    t.name.assign(name);
  } else {
    return false;
  }
  if (out) *out = std::move(t);
  return true;
}

const char* target_kind_name(std::int32_t kind) {
  switch (kind) {
    case kProgram: return "program";
    case kPreview: return "preview";
    case kScene: return "scene";
    case kSource: return "source";
    default: return "invalid";
  }
}

std::string target_text(const Target& target) {
  if (target.kind == kScene || target.kind == kSource)
    return std::string(target_kind_name(target.kind)) + ":" + target.name;
  return target_kind_name(target.kind);
}

bool projector_placement_parse(const char* text, Placement* out) {
  Placement p;
  if (text && *text) {
    const std::string_view all(text);
    const std::string_view word = trimmed(all);
    if (equal_nocase(word, "auto")) {
      p.kind = kAuto;
    } else if (equal_nocase(word, "behind")) {
      p.kind = kBehind;
    } else if (equal_nocase(word, "offscreen")) {
      p.kind = kOffscreen;
    } else if (starts_nocase(all, "monitor:")) {
      const std::string_view digits = all.substr(8);
      if (digits.empty()) return false;
      unsigned value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9' || value > 1000) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value < 1) return false;
      p.kind = kMonitor;
      p.monitor = static_cast<int>(value) - 1;
    } else {
      return false;
    }
  }
  if (out) *out = p;
  return true;
}

const char* orientation_name(std::uint32_t width, std::uint32_t height) {
  if (height < width) return "landscape";
  if (width < height) return "portrait";
  return "square";
}

const char* colorspace_name(std::int32_t value) {
  switch (value) {
    case 0: return "sRGB 8-bit";
    case 1: return "sRGB 16-bit float";
    case 2: return "Rec. 709 extended (HDR)";
    case 3: return "scRGB (HDR)";
    default: return "unknown";
  }
}

std::size_t utf8_cut_length(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace kvproj
