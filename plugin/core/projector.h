#pragma once
// Control of the "Send to LIVE Studio" projector, a separate OBS module reached only through OBS's
// procedure handler (korvanel_projector_start, _stop and _status). The receiver's panel sends
// "proj " commands (request kind 11) and reads the projector's status, with the scenes and
// sources the user may pick from, in slot A of the projector block. Pick lists carry an id and a
// generation, so a pick made from an old list is refused instead of projecting the wrong scene.
//
// Everything here runs on OBS's UI thread.
#include <obs-frontend-api.h>
#include <obs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "plugin/core/command_dispatch.h"
#include "plugin/core/frontend.h"
#include "plugin/core/on_air_guard.h"
#include "receiver/bridge/text_slot_blocks.h"

namespace kvplugin {

inline constexpr int kPickMax = 64;
inline constexpr std::size_t kPickNameSize = 224;
inline constexpr std::size_t kPickUuidSize = 48;
inline constexpr std::size_t kProjStatusShrinkAt = 11776;
inline constexpr char kProjMissing[] = "Send to LIVE Studio isn't in OBS on this PC. Update Korvanel here.";
inline constexpr char kProjSwitching[] = "OBS is switching scene collections. Pick again.";
inline constexpr char kProjSceneChanged[] = "The scene list changed. Pick again.";
inline constexpr char kProjSourceChanged[] = "The source list changed. Pick again.";

// One pick list: the first 64 distinct names (letter case counts) with their uuids.
struct PickList {
  std::int32_t count = 0;
  char names[kPickMax][kPickNameSize] = {};
  char uuids[kPickMax][kPickUuidSize] = {};
};
static_assert(sizeof(PickList) == 17412);

// Adds a name and uuid when both fit, the list has room and the name is not listed yet; false
// when the list is left unchanged.
bool pick_list_add(PickList& list, const char* name, const char* uuid);
bool pick_lists_equal(const PickList& a, const PickList& b);

// The splitmix64 finalizer, and the pick-list id made from the four seeds (16 hex digits).
std::uint64_t splitmix64_final(std::uint64_t value);
std::string pick_list_id_make(std::uint64_t perf_counter, std::uint64_t obs_ns, std::uint64_t file_time,
                              std::uint64_t address);

// {"ok":0,"why":...} as OBS writes it.
std::string projector_reply_error(const char* message);

class Projector {
 public:
  Projector(Frontend& frontend, const kvos::Clock& clock, OnAirGuard* guard);

  // Slot A of this block gets the status (null: no projector block).
  void set_block(kvbridge::ProjBlock* block) { block_ = block; }

  // The "proj " command (the text after the prefix); the answer goes to slot B of the card block.
  FeatureAnswer command(std::string_view rest);
  // Writes the status into slot A (the queued UI task).
  void status_publish(bool obs_closing);
  // The projector module's status as OBS data (a new reference), or null.
  obs_data_t* status_data();
  // The two members the on-air guard needs.
  std::optional<ProjectorStatus> status();
  // FINISHED_LOADING and the collection switch.
  void frontend_event(enum obs_frontend_event event);

  void pick_lists_refresh();
  bool pick_entry_check(bool scene, int index, std::string* uuid);

  const std::string& pick_list_id() const { return pick_list_id_; }
  std::uint32_t generation() const { return generation_; }
  std::string current_pick() const;
  const PickList& scenes() const { return scenes_; }
  const PickList& sources() const { return sources_; }
  std::int32_t published_scenes() const { return published_scenes_; }
  std::int32_t published_sources() const { return published_sources_; }

  // The procedure handler the projector module registers in; OBS's when null.
  proc_handler_t* procs = nullptr;

  // Set while `status_publish` waits in OBS's task queue.
  bool publish_queued = false;
  // Queues `status_publish` on OBS's UI thread (set by the module; null in unit tests).
  void (*queue_publish)(Projector& p, void* param) = nullptr;
  void* queue_param = nullptr;

 private:
  void raise_generation();
  void build_scratch();
  proc_handler_t* proc_handler() const { return procs ? procs : obs_get_proc_handler(); }

  Frontend& frontend_;
  const kvos::Clock& clock_;
  OnAirGuard* guard_;
  kvbridge::ProjBlock* block_ = nullptr;
  std::string pick_list_id_;
  std::uint32_t generation_ = 0;
  std::uint32_t collection_changes_ = 0;
  bool switching_ = false;
  PickList scenes_, sources_, scratch_scenes_, scratch_sources_;
  std::int32_t published_scenes_ = 0, published_sources_ = 0;
  std::string remembered_target_, remembered_pick_;
  std::int32_t publish_counter_ = 0;
};

}  // namespace kvplugin
