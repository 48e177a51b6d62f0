#pragma once
// What OBS's program really shows: one walk of the program scene tree gives a compact program
// record with a 32-bit program hash and, on request, the list of every source that reaches the
// program or OBS's output channels with a hash of their identity, visibility and sound settings.
// Runs on OBS's UI thread.
//
// The walk is bounded (16 scenes deep, 4096 items, 64 listed sources, 128 recorded scenes); what
// it cannot walk marks the scan incomplete, and an incomplete scan still gives a program hash.
#include <obs.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvplugin {

inline constexpr char kGamingPcKind[] = "korvanel_dorezo";
inline constexpr char kGamingPcCameraKind[] = "korvanel_dorezo_camera";
inline constexpr char kGamingPcMicKind[] = "korvanel_dorezo_mic";
inline constexpr char kGamingPcAppKind[] = "korvanel_dorezo_app";
inline constexpr char kDongleKind[] = "korvanel_dongle";

inline constexpr int kScanMaxDepth = 16;
inline constexpr int kScanMaxItems = 4096;
inline constexpr int kScanMaxSources = 64;
inline constexpr int kScanMaxVisited = 128;

struct ProgramRecord {
  std::uint32_t hash = 0;  // 0 only without a program scene
  std::uint32_t has_gaming_pc = 0;
  std::uint32_t has_dongle = 0;
  std::uint32_t gaming_pc_visible = 0;
  std::uint32_t dongle_visible = 0;
  std::uint32_t card_visible = 0;
  std::uint32_t flags = 0;  // kProgramAlways, kProgramIncomplete, kProgramCardPicture
  std::uint32_t one = 1;
};

// The sources that reach the program, each with a reference held until `release` (or the list's end).
class SourceList {
 public:
  struct Entry {
    obs_source_t* source;
    bool in_scene;
    bool visible;
    bool global;
  };
  SourceList() = default;
  ~SourceList() { release(); }
  SourceList(const SourceList&) = delete;
  SourceList& operator=(const SourceList&) = delete;

  // Adds the source or merges its marks into its entry; a source that does not fit marks the list
  // incomplete. `global` entries are the output channels' sources.
  void add(obs_source_t* source, bool in_scene, bool visible, bool global = false);
  void release();

  std::vector<Entry> entries;
  std::uint32_t hash = 0;
  bool incomplete = false;
};

// The capture card the card mode has selected (by UUID, else by name), copied under its lock.
struct CardSelection {
  std::string name;  // at most 127 bytes
  std::string id;    // at most 63 bytes
  bool showing_picture = false;
};

// The scan. `scene_source` may be null (no program scene); `list` may be null.
void live_state_compose(obs_source_t* scene_source, const CardSelection& card, ProgramRecord* record,
                        SourceList* list);

// The program hash from the scene's UUID (its name when the UUID is empty), the record's bits
// (1 Gaming PC visible, 2 dongle visible, 4 card visible, 8 has Gaming PC, 16 has dongle,
// 32 incomplete) and the visible-sources hash; never 0.
std::uint32_t program_hash(std::string_view scene_id, std::uint32_t bits, std::uint32_t visible_hash);

// Continues `h` with the source's sound settings (mixers, monitoring, mute, volume, receiver name,
// app); sources without sound leave it unchanged unless they are Gaming PC kinds.
std::uint32_t source_audio_hash(obs_source_t* source, std::uint32_t h);

}  // namespace kvplugin
