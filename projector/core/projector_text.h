#pragma once
// The projector's texts that callers, the settings file and the logs share: target and placement
// forms, their names, colour space names, and the UTF-8-safe cut of stored error texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvproj {

inline constexpr char kLogPrefix[] = "[korvanel-projector] ";
inline constexpr char kWindowTitle[] = "Korvanel for LIVE Studio";
inline constexpr char kWindowClass[] = "KorvanelLiveStudioProjector";
inline constexpr std::size_t kMaxNameBytes = 255;

enum TargetKind : std::int32_t { kProgram = 0, kPreview = 1, kScene = 2, kSource = 3 };

struct Target {
  std::int32_t kind = kProgram;
  std::string name;  // scene and source only, 1..255 bytes kept exactly
};

// Absent or empty is program; "program"/"preview" in any letter case between blanks; "scene:" or
// "source:" (prefix in any case, leading blanks skipped) and a name of 1..255 bytes kept as written.
bool projector_target_parse(const char* text, Target* out);
// "program", "preview", "scene", "source"; "invalid" for any other value.
const char* target_kind_name(std::int32_t kind);
// "program", "preview", "scene:" + name or "source:" + name.
std::string target_text(const Target& target);

enum PlacementKind : int { kAuto = 0, kMonitor = 1, kBehind = 2, kOffscreen = 3 };
struct Placement {
  int kind = kAuto;
  int monitor = -1;  // kMonitor: the 0-based monitor index
};
// Absent or empty is auto; "auto", "behind", "offscreen" in any case between blanks; "monitor:N"
// from the very first character, N decimal digits 1..1000 up to the end.
bool projector_placement_parse(const char* text, Placement* out);

// "landscape" (height below width), "portrait" (width below height) or "square".
const char* orientation_name(std::uint32_t width, std::uint32_t height);

// OBS's graphics colour spaces by value: "sRGB 8-bit", "sRGB 16-bit float", "Rec. 709 extended
// (HDR)", "scRGB (HDR)", else "unknown".
const char* colorspace_name(std::int32_t value);

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8 character
// (the cut moves back over continuation bytes).
std::size_t utf8_cut_length(std::string_view text, std::size_t max);

// True for a size OBS can give a display: both sides 1..16384.
inline bool valid_size(std::uint32_t w, std::uint32_t h) { return w >= 1 && w <= 16384 && h >= 1 && h <= 16384; }

}  // namespace kvproj
