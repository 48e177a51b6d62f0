/*
 * Turns a setup bundle into a stage folder inside OBS's settings folder, in two steps that share
 * one SetupStagePlan. Planning reads the bundle, the names in use and the plug-in's inventory,
 * picks a free stage name and has the preview rewrite the collection for this PC. Writing checks
 * the planned names against the disk once more, creates the stage folder and fills it. setup_stage
 * runs both and stops between them when the preview is blocked, because a blocked plan has no
 * journal entries to write.
 */
#include "receiver/obsimport/setup_stage.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/obs_names.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_preview.h"

namespace kvobsimport {
namespace {

constexpr std::uint64_t k_profile_file_limit = 16777216;
constexpr std::size_t k_entry_max_bytes = 1023;

// One clock value gives both forms, so a stage's name and its journal's time agree: 1798329600
// becomes 20261227-000000 when compact, else 2026-12-27T00:00:00Z. The compact form has no colons,
// which Windows file names do not allow.
std::string civil_text(std::int64_t unix_s, bool compact) {
  const kvcore::CivilTime t = kvcore::civil_from_unix(unix_s);
  char buf[40];
  std::snprintf(buf, sizeof buf, compact ? "%04lld%02u%02u-%02u%02u%02u" : "%04lld-%02u-%02uT%02u:%02u:%02uZ",
                static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// An absent key leaves `listed` as it was, so the caller can tell a list the plug-in did not send
// from one it sent empty. The flag is set after the loop, so a bad entry throws before the list
// counts as listed.
void read_list(const Json& root, const char* key, std::vector<std::string>& names, bool* listed) {
  if (!root.has(key)) return;
  const Json& list = root.member(key);
  if (list.kind != Json::k_array) throw std::runtime_error("Invalid OBS inventory list.");
  for (const Json& v : list.values) {
    if (v.kind != Json::k_string || v.text.empty() || v.text.size() > k_entry_max_bytes)
      throw std::runtime_error("Invalid OBS inventory entry.");
    names.push_back(v.text);
  }
  if (listed) *listed = true;
}

// A name OBS took since the preview listed them: the display name or the file, in either case.
bool name_taken(const std::vector<NamePair>& pairs, const std::string& name, const std::string& file) {
  for (const NamePair& p : pairs)
    if ((!p.name.empty() && name_equal_ci(p.name, name)) || name_equal_ci(p.file, file)) return true;
  return false;
}

// Runs while another exception is being handled, so its own error is dropped and the original one
// reaches the caller.
void remove_stage(const std::string& stage) {
  std::error_code ignored;
  std::filesystem::remove_all(stage, ignored);
}

}  // namespace

std::string setup_normal_path(const std::string& path) {
  // lexically_normal works on the text alone and keeps a closing slash: "/a/./b/" becomes "/a/b/",
  // and the loop makes it "/a/b". The size test stops the root "/" from becoming empty.
  std::string out = std::filesystem::path(setup_absolute(path)).lexically_normal().generic_string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Callers take false as a free name, so a status that could not be read must throw instead of
// passing for absence.
bool setup_exists(const std::string& path) {
  kvos::FileInfo info;
  kvos::ErrorCode e = kvos::err::none;
  if (kvos::path_info(path, false, &info, &e)) return true;
  if (setup_absent_error(e)) return false;
  throw_file_system_error("exists", path, e);
}

void setup_inventory_read(std::string_view text, ObsInventory& inventory) {
  const Json root = setup_json_parse(text);
  inventory.obs_version = root.member("obs_version").as_string();
  read_list(root, "audio_inputs", inventory.audio_inputs.names, &inventory.audio_inputs.listed);
  read_list(root, "audio_outputs", inventory.audio_outputs.names, &inventory.audio_outputs.listed);
  read_list(root, "video_devices", inventory.video_devices.names, &inventory.video_devices.listed);
  read_list(root, "encoders", inventory.encoders, nullptr);
  read_list(root, "types", inventory.source_types.names, &inventory.source_types.listed);
  inventory.plugins = setup_plugins_read(root.member("plugins"));
}

std::string setup_todo_text(const SetupChecks& checks) {
  std::string out;
  for (const SetupCheck& c : checks.entries()) out += "[" + c.severity + "] " + c.text + "\n";
  return out;
}

SetupStagePlan setup_stage_plan(const SetupStageRequest& request, std::int64_t unix_s) {
  if (request.bundle_folder.empty() || request.obs_folder.empty())
    throw std::runtime_error("Setup and OBS folders are required.");
  SetupStagePlan plan;
  plan.bundle_folder = request.bundle_folder;
  plan.obs_folder = setup_normal_path(request.obs_folder);
  plan.setup_folder = kvcore::path_join(plan.obs_folder, "korvanel-setup");
  plan.scenes_folder = kvcore::path_join(plan.obs_folder, "basic/scenes");
  plan.profiles_folder = kvcore::path_join(plan.obs_folder, "basic/profiles");
  for (const std::string* p : {&plan.setup_folder, &plan.scenes_folder, &plan.profiles_folder}) setup_path_check(*p);
  kvos::FileInfo basic;
  if (!kvos::path_info(kvcore::path_join(plan.obs_folder, "basic"), false, &basic) || basic.type != kvos::FileType::directory)
    throw std::runtime_error("OBS settings folder not found on this PC.");

  plan.manifest = setup_manifest_read(request.bundle_folder, request.manifest_name);
  Json collection = setup_json_parse(
      setup_read_limited(setup_member_name(request.bundle_folder, "collection.json"), k_setup_json_max_bytes));
  const std::vector<std::string> not_carried = setup_collection_prepare(collection);

  // A file that is gone, is not a regular file or differs in size from the manifest is treated
  // like one already marked missing: the preview plans no copy and asks for a relink. This must
  // run before preview_collection, which depends on the flags.
  for (SetupMediaEntry& m : plan.manifest.media) {
    if (m.missing) continue;
    const std::string path = setup_member_name(request.bundle_folder, m.bundle_path);
    kvos::FileInfo info;
    if (!kvos::path_info(path, false, &info) || info.type != kvos::FileType::regular || info.size != m.size) m.missing = true;
  }

  std::vector<ProfileFile> profile;
  for (const std::string& member : plan.manifest.profile_files) {
    if (!kvcore::is_safe_rel_path(member)) throw std::runtime_error("Invalid setup member name.");
    const std::string path = setup_normal_path(kvcore::path_join(request.bundle_folder, member));
    setup_path_check(path);
    // Drops the first folder: "profile/basic.ini" becomes "basic.ini". Without a slash, npos + 1
    // wraps to 0 and the name stays whole.
    profile.push_back({member.substr(member.find('/') + 1), setup_read_limited(path, k_profile_file_limit)});
  }

  ObsInventory inventory = obs_names_in_use(plan.obs_folder);
  setup_path_check(request.inventory_file);
  // Kept as read, not rebuilt from the parsed form, so live.ready gets the same bytes the preview
  // was checked against.
  plan.inventory_bytes = setup_read_limited(request.inventory_file, k_manifest_max_bytes);
  setup_inventory_read(plan.inventory_bytes, inventory);

  const std::string stamp = civil_text(unix_s, true);
  std::string name = stamp;
  // If 20261227-000000 exists, the next try is 20261227-000000-2. This does not reserve the name;
  // creating the folder in setup_stage_write decides who gets it.
  for (unsigned n = 2; setup_exists(kvcore::path_join(plan.setup_folder, name)); ++n)
    name = stamp + "-" + std::to_string(n);
  plan.stage_folder = kvcore::path_join(plan.setup_folder, name);
  // Must be set before the preview, which puts paths in this folder into the collection although
  // the folder does not exist yet.
  inventory.media_folder = kvcore::path_join(plan.stage_folder, "media");

  plan.preview = preview_collection(plan.manifest, std::move(collection), profile, inventory);
  SetupPreview& p = plan.preview;
  if (!not_carried.empty()) p.checks.add("check", "plugin_settings", plugin_settings_note(not_carried));
  p.checks.add("check", "restore_local", "Recreate browser links, local pages and scripts on this PC.");
  if (!p.profile_files.empty())
    p.checks.add("info", "restart_profile", "Restart OBS to make the new profile available in the Profile menu.");
  p.blocked = p.checks.any_blocking();
  if (p.blocked) return plan;

  const ObsSelection sel = obs_paths(plan.obs_folder);
  SetupJournal& j = plan.journal;
  j.created_utc = civil_text(unix_s, false);
  j.stage = plan.stage_folder;
  j.previous_collection = sel.collection;
  j.previous_profile = sel.profile;
  j.state = "pending";
  // The collection and profile entries name places in OBS's own folders, while the media entry
  // names a folder inside the stage. Profile and media are entered only if the stage will hold
  // them.
  j.entries.push_back({"collection", kvcore::path_join(plan.scenes_folder, p.collection_file + ".json"), p.collection_name});
  if (!p.profile_files.empty())
    j.entries.push_back({"profile", kvcore::path_join(plan.profiles_folder, p.profile_folder), p.profile_name});
  if (!p.media_copies.empty()) j.entries.push_back({"media", inventory.media_folder, ""});
  return plan;
}

void setup_stage_write(SetupStagePlan& plan) {
  SetupPreview& p = plan.preview;
  const bool has_profile = !p.profile_files.empty();
  // The targets and the names in use are read again: OBS may have added a collection or profile
  // under the planned name since the preview listed them.
  const ObsInventory now = obs_names_in_use(plan.obs_folder);
  const std::string collection_target = kvcore::path_join(plan.scenes_folder, p.collection_file + ".json");
  const std::string profile_target = kvcore::path_join(plan.profiles_folder, p.profile_folder);
  // The file is compared with and without ".json", so the check works for either form in the list.
  // The profile half counts only when there is a profile to place.
  if (setup_exists(collection_target) || name_taken(now.collections, p.collection_name, p.collection_file + ".json") ||
      name_taken(now.collections, p.collection_name, p.collection_file) ||
      (has_profile && (setup_exists(profile_target) || name_taken(now.profiles, p.profile_name, p.profile_folder))))
    throw std::runtime_error("A collection or profile with that name appeared meanwhile. Try again.");

  kvos::ErrorCode e = kvos::err::none;
  if (!kvos::make_dirs(plan.setup_folder, &e)) throw_file_system_error("create_directories", plan.setup_folder, e);
  // make_dir fails on an existing folder, which keeps two imports that planned the same name from
  // sharing a stage. It stands before the try block, so a folder that another process made is not
  // removed by the cleanup.
  if (!kvos::make_dir(plan.stage_folder, &e)) {
    if (e == kvos::err::already_exists) throw std::runtime_error("Setup stage already exists. Try again.");
    throw_file_system_error("create_directory", plan.stage_folder, e);
  }
  const std::string& stage = plan.stage_folder;
  try {
    setup_new_file(kvcore::path_join(stage, "undo.json"), setup_undo_json(plan.journal).to_string());
    const std::string text = p.collection.to_string();
    // Measured again because the rewritten paths and names can make the text longer than the
    // collection that was read under this same limit.
    if (text.size() > k_setup_json_max_bytes) throw std::runtime_error("Imported scene exceeds the setup size limit.");
    setup_new_file(kvcore::path_join(stage, "collection.new"), text);
    setup_new_file(kvcore::path_join(stage, "collection.expected"), text);
    if (has_profile) {
      for (const char* folder : {"profile.new", "profile.expected"}) {
        const std::string path = kvcore::path_join(stage, folder);
        if (!kvos::make_dir(path, &e)) throw_file_system_error("create_directory", path, e);
      }
      for (const ProfileFile& f : p.profile_files) {
        setup_new_file(kvcore::path_join(stage, "profile.new/" + f.name), f.content);
        setup_new_file(kvcore::path_join(stage, "profile.expected/" + f.name), f.content);
      }
    }
    if (!p.media_copies.empty()) {
      const std::string media = kvcore::path_join(stage, "media");
      if (!kvos::make_dirs(media, &e)) throw_file_system_error("create_directories", media, e);
      for (const MediaCopy& c : p.media_copies) {
        if (!kvcore::is_safe_rel_path(c.bundle_path)) throw std::runtime_error("Invalid setup member name.");
        const std::string source = setup_normal_path(kvcore::path_join(plan.bundle_folder, c.bundle_path));
        setup_path_check(source);
        // The copy is held to the manifest's size, so a file that grew from 10 to 11 bytes since
        // the preview fails here, as does a path the manifest does not list.
        const SetupMediaEntry* entry = nullptr;
        for (const SetupMediaEntry& m : plan.manifest.media)
          if (m.bundle_path == c.bundle_path) entry = &m;
        if (!entry || !kvcore::copy_file_handles(source, c.target_path, entry->size))
          throw std::runtime_error("A setup media file changed while importing.");
      }
    }
    setup_new_file(kvcore::path_join(stage, "todo.txt"), setup_todo_text(p.checks));
    // Written last, so a stage that holds live.ready also holds the items above.
    setup_new_file(kvcore::path_join(stage, "live.ready"), plan.inventory_bytes);
  } catch (...) {
    remove_stage(stage);
    throw;
  }
  // Set after the last write, so a journal path in the preview means a finished stage.
  p.journal = kvcore::path_join(stage, "undo.json");
}

SetupPreview setup_stage(const SetupStageRequest& request) {
  SetupStagePlan plan = setup_stage_plan(request, kvcore::unix_seconds());
  if (!plan.preview.blocked) setup_stage_write(plan);
  return std::move(plan.preview);
}

}  // namespace kvobsimport
