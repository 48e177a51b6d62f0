// Helper program for the setup import's tests: one operation in a process of its own, so that a
// test can put it under limits, kill it half-way or run it beside a real OBS.
//
//   kv_setup_tool new-file-limited PATH LIMIT N   setup_new_file of N bytes with files capped at LIMIT
//   kv_setup_tool journal-loop JOURNAL A B        replaces the journal with file A's text, then B's,
//                                                 over and over; prints "started" after the first
//   kv_setup_tool move FROM TO                    move_no_replace
//   kv_setup_tool obs-running                     "running" or "not running" (obs_is_running)
//   kv_setup_tool obs-folder FOLDER               what obs_paths reads, and for every INI file OBS
//                                                 wrote whether it is written back byte for byte
//   kv_setup_tool obs-names FOLDER                the collections and profiles listed, and the free
//                                                 names an import of each would get
//   kv_setup_tool preview COLLECTION              the collection file prepared and previewed as a
//                                                 bundle's collection; prints it as compact JSON
//   kv_setup_tool local-rewrite COLLECTION        the collection file rewritten for the local import
//                                                 (its folder the rewrite's folder) and bundled;
//                                                 prints the collection, the manifest, the sent
//                                                 manifest, the blob count and the files' paths
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "receiver/core/setup_guard.h"
#include "receiver/obsimport/collection_rewrite.h"
#include "receiver/obsimport/import_cache.h"
#include "receiver/obsimport/obs_folder.h"
#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/obs_names.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_journal.h"
#include "receiver/obsimport/setup_preview.h"

namespace {

void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void roundtrip(const std::string& folder, const std::string& rel) {
  const std::string bytes = kvobsimport::setup_read_limited(folder + "/" + rel, 4194304);
  line("roundtrip " + rel + (kvobsimport::ini_write(kvobsimport::ini_read(bytes)) == bytes ? " same" : " DIFFERS"));
}

int obs_folder(const std::string& folder) {
  const kvobsimport::ObsSelection s = kvobsimport::obs_paths(folder);
  line("collection=" + s.collection);
  line("profile=" + s.profile);
  line("collection_file=" + s.collection_file);
  line("profile_dir=" + s.profile_dir);
  namespace fs = std::filesystem;
  for (const char* ini : {"global.ini", "user.ini"})
    if (fs::is_regular_file(folder + "/" + ini)) roundtrip(folder, ini);
  for (const auto& p : fs::directory_iterator(folder + "/basic/profiles"))
    if (fs::is_regular_file(p.path() / "basic.ini")) roundtrip(folder, "basic/profiles/" + p.path().filename().string() + "/basic.ini");
  for (const auto& p : fs::directory_iterator(folder + "/basic/scenes")) {
    if (p.path().extension() != ".json") continue;
    const kvobsimport::Json v =
        kvobsimport::setup_json_parse(kvobsimport::setup_read_limited(p.path().string(), 16777216));
    line("scenes " + p.path().filename().string() + " name=" + v.member("name").as_string());
  }
  return 0;
}

int obs_names(const std::string& folder) {
  const kvobsimport::ObsInventory inv = kvobsimport::obs_names_in_use(folder);
  const std::vector<std::string> collections = kvobsimport::taken_names(inv.collections);
  const std::vector<std::string> profiles = kvobsimport::taken_names(inv.profiles);
  for (const kvobsimport::NamePair& c : inv.collections) {
    const std::string name = kvobsimport::free_name(c.name, collections);
    line("collection " + c.file + "=" + c.name + " free=" + name + "|" +
         kvobsimport::free_import_name(name, kvobsimport::taken_files(inv.collections)));
  }
  for (const kvobsimport::NamePair& p : inv.profiles) {
    const std::string name = kvobsimport::free_name(p.name, profiles);
    line("profile " + p.file + "=" + p.name + " free=" + name + "|" +
         kvobsimport::free_import_name(name, kvobsimport::taken_files(inv.profiles)));
  }
  return 0;
}

int preview(const std::string& file) {
  kvobsimport::Json collection = kvobsimport::setup_json_parse(kvobsimport::setup_read_limited(file, 16777216));
  for (const std::string& name : kvobsimport::setup_collection_prepare(collection)) line("not carried: " + name);
  kvobsimport::SetupManifest manifest;
  manifest.collection_name = "Bundle";
  kvobsimport::ObsInventory inventory;
  inventory.media_folder = "/stage/media";
  const kvobsimport::SetupPreview p = kvobsimport::preview_collection(manifest, collection, {}, inventory);
  for (const kvobsimport::SetupCheck& c : p.checks.entries()) line("check " + c.severity + " " + c.code + " " + c.text);
  line("collection " + p.collection.to_string());
  return 0;
}

int local_rewrite(const std::string& file) {
  const std::string full = kvobsimport::setup_absolute(file);
  kvobsimport::Json collection = kvobsimport::setup_json_parse(kvobsimport::setup_read_limited(full, 16777216));
  kvobsimport::RewriteContext ctx;
  ctx.folder = std::filesystem::path(full).parent_path().lexically_normal().string();
  auto [rewritten, manifest] = kvobsimport::collection_rewrite(ctx, std::move(collection));
  const kvobsimport::ImportBundle bundle = kvobsimport::import_bundle_build(rewritten, manifest);
  line("collection " + bundle.collection);
  line("manifest " + manifest.to_string());
  line("sent-manifest " + bundle.manifest);
  line("blobs " + std::to_string(bundle.blobs.size()));
  for (const std::string& f : bundle.files) line("file " + f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  try {
    if (cmd == "new-file-limited" && argc == 5) {
      if (!kvos::cap_file_size(static_cast<std::uint64_t>(std::atoll(argv[3])))) {
        line("cannot cap the size of files on this system");
        return 3;
      }
      kvobsimport::setup_new_file(argv[2], std::string(static_cast<std::size_t>(std::atoll(argv[4])), 'n'));
      line("written");
      return 0;
    }
    if (cmd == "journal-loop" && argc == 5) {
      const std::string a = kvobsimport::setup_read_limited(argv[3], 1u << 30);
      const std::string b = kvobsimport::setup_read_limited(argv[4], 1u << 30);
      for (unsigned long n = 0;; ++n) {
        kvobsimport::setup_journal(argv[2], n % 2 ? b : a);
        if (n == 0) line("started");
      }
    }
    if (cmd == "move" && argc == 4) {
      kvobsimport::move_no_replace(argv[2], argv[3]);
      line("moved");
      return 0;
    }
    if (cmd == "obs-running" && argc == 2) {
      line(kvobsimport::obs_is_running() ? "running" : "not running");
      return 0;
    }
    if (cmd == "obs-folder" && argc == 3) return obs_folder(argv[2]);
    if (cmd == "obs-names" && argc == 3) return obs_names(argv[2]);
    if (cmd == "preview" && argc == 3) return preview(argv[2]);
    if (cmd == "local-rewrite" && argc == 3) return local_rewrite(argv[2]);
  } catch (const std::exception& e) {
    line(e.what());
    return 1;
  }
  return 2;
}
