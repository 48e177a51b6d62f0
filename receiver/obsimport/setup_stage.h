#pragma once
// Staging: the picked bundle's collection and profile, previewed and rewritten for this PC, are
// written with their media copies, the to-do list, the inventory they were checked against and
// the undo journal ("pending") into a new stage folder <OBS settings>/korvanel-setup/<stage>. The
// OBS plug-in later applies the stage inside OBS; these files are the contract between the two.
//
// A stage folder is always new and complete: a failure while it is written removes it again, and
// nothing is written for a blocked preview.
#include <cstdint>
#include <string>
#include <string_view>

#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_checks.h"
#include "receiver/obsimport/setup_journal.h"

namespace kvobsimport {

struct SetupStageRequest {
  std::string bundle_folder;   // the folder of the picked korvanel-setup.json
  std::string obs_folder;      // OBS's settings folder as the plug-in reported it
  std::string inventory_file;  // obs_folder/korvanel-setup/inventory.json
  // The manifest's name as picked: the pick accepts any ASCII case, and a case-sensitive drive
  // holds only the name that was picked.
  std::string manifest_name = "korvanel-setup.json";
};

// What the preview decided before anything is written.
struct SetupStagePlan {
  SetupManifest manifest;
  SetupPreview preview;
  std::string bundle_folder;
  std::string obs_folder;      // absolute, normal
  std::string setup_folder;    // obs_folder/korvanel-setup
  std::string scenes_folder;   // obs_folder/basic/scenes
  std::string profiles_folder; // obs_folder/basic/profiles
  std::string stage_folder;    // setup_folder/<name>
  std::string inventory_bytes; // inventory.json as read, for live.ready
  SetupJournal journal;        // the record undo.json starts with; empty entries when blocked
};

// Reads and previews (nothing written). `unix_s` is the staging time that names the stage.
// Throws the bundle's, the preview's and the inventory's errors, "Setup and OBS folders are
// required." and "OBS settings folder not found on this PC.".
SetupStagePlan setup_stage_plan(const SetupStageRequest& request, std::int64_t unix_s);
// Writes the stage of an unblocked plan and sets plan.preview.journal. Throws "A collection or
// profile with that name appeared meanwhile. Try again.", "Setup stage already exists. Try again.",
// "Imported scene exceeds the setup size limit.", "A setup media file changed while importing.",
// "Invalid setup member name." and the file helpers' errors; a failure once the stage folder
// exists removes it first.
void setup_stage_write(SetupStagePlan& plan);
// Both, at the current time; a blocked preview comes back without a journal and nothing written.
SetupPreview setup_stage(const SetupStageRequest& request);

// The plug-in's inventory text into the inventory's OBS fields. Throws "Invalid OBS inventory
// list.", "Invalid OBS inventory entry." and the guarded parse's errors.
void setup_inventory_read(std::string_view text, ObsInventory& inventory);

// The path made absolute and lexically normal, without a trailing slash.
std::string setup_normal_path(const std::string& path);
// Whether something is at the path (a link counts as itself); a status that fails for another
// reason than absence throws the file-system error "exists".
bool setup_exists(const std::string& path);

// "[severity] text\n" for each check, in order.
std::string setup_todo_text(const SetupChecks& checks);

}  // namespace kvobsimport
