#pragma once
// The import step protocol between the local import's sending side and its receiving side, both in
// the receiver: the sender announces the blob list, sends each blob in chunks at the position the
// receiver names and asks for the commit; the receiver stages the blobs in a folder of its own,
// checks each one's SHA-256 when its last byte arrives, and on commit builds the finished import
// folder that the OBS plug-in opens (collection.json, the cached files, scripts.json).
//
// Every protocol violation throws std::runtime_error "Invalid import" or "Invalid number";
// "Unknown import step", "Staging write failed", "SHA-256 input failed", the JSON errors and
// std::filesystem errors (naming "create_directories", "create_directory", "copy_file", "rename")
// pass out unchanged.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "receiver/core/json.h"
#include "receiver/obsimport/import_records.h"

namespace kvobsimport {

// The receiving side's state: one transfer at a time, and the record of the last committed import.
//
// `step_mutex` is held for a whole step (a chunk's write, a commit's copying of up to 2 GiB). The
// committed record has a lock of its own, so the panel's readers never wait behind a step.
class ImportStore {
 public:
  std::mutex step_mutex;
  std::string source_id;
  std::string transfer_id;
  std::string blob_list_text;
  std::vector<BlobEntry> blobs;
  std::uint64_t next_blob = 0;
  std::uint64_t next_offset = 0;
  std::string staging_folder;  // empty: no transfer staged
  bool ready = false;          // the current transfer was applied
  // The staged file of `staged_file_blob` while its chunks arrive, kept open from one chunk to the
  // next instead of opened for each 32 KiB; closed when the blob is complete (its digest is then
  // read back from the path, so a file swapped or altered in between is still caught) and before
  // the staging folder is removed.
  kvos::File staged_file;
  std::uint64_t staged_file_blob = 0;

  // A copy of the committed record when its source id is the (non-empty) argument, else empty.
  StagedImport find(std::string_view source) const;
  // Replaces the committed record.
  void stage(StagedImport record);
  // Marks the committed record applied when it is still this pair; false when it is not.
  bool mark_applied(std::string_view source, std::string_view transfer);

 private:
  mutable std::mutex staged_mutex_;
  StagedImport staged_;
};
// The receiver's one store.
ImportStore& import_store();

// Throws "Invalid import" when the condition is false.
void import_require(bool condition);

// {"t":"obs.import.failed"}: the PC link's answer to every "obs.import." message.
Json import_failed_json();

using ImportStepFunction = std::function<Json(Json)>;

// Runs one whole transfer through the step function; true when the receiver answered the commit
// (or, for a transfer it already applied, the begin) with "obs.import.ready".
bool obs_import_send(const ImportStepFunction& step, const ImportBundle& bundle);
// One step whose reply must carry the bundle's transfer id.
Json import_step_call(const ImportStepFunction& step, const ImportBundle& bundle, Json message);

// The receiving entry point: one message text, checked and run on the store under its step lock.
// `import_folder` is where staging folders and applied imports are made (an absolute path that is
// no link).
Json obs_import_step(ImportStore& store, std::string_view source_id, const std::string& import_folder,
                     std::string_view message_text);
// The same for a message already read, such as one the local import's own sender built: its text
// would only be written out and read back, a gigabyte and more of base64 over a large import.
Json obs_import_step_parsed(ImportStore& store, std::string_view source_id, const std::string& import_folder,
                            const Json& message);

// --- staging (the store's step lock is held by the caller) ---
void import_staging_open(ImportStore& store, std::string_view source_id, std::string_view transfer_id,
                         const std::string& import_folder, const Json& message);
void import_staging_write(ImportStore& store, const Json& message);
void import_staging_hash(ImportStore& store);
void import_staging_clear(ImportStore& store);
std::string staged_blob_path(const ImportStore& store, std::uint64_t index);
// "b64" of at most 43692 characters, standard base64, decoding to 1..32768 bytes.
std::string import_base64_read(std::string_view text);

// --- apply ---
// The commit: the import folder "<source id>-<transfer id>" built in the staging folder's
// "content" and renamed into place; the committed record replaced. A repeated commit does nothing.
void import_apply(ImportStore& store, const std::string& import_folder);
// The absolute form of a path; this platform's paths need no long-path prefix. Throws "Invalid
// import" for a path that is not absolute once resolved.
std::string import_long_path(const std::string& path);

}  // namespace kvobsimport
