/*
 * Carries an import from a sender to a receiver in JSON steps: begin opens a staging folder,
 * chunks fill its blobs strictly in order, and commit checks the blobs again, builds the content
 * folder and renames it into place. Each successful step answers with the receiver's position
 * (blob and offset), which lets a sender resume and notice when the two sides disagree. The
 * receiver's state lives in an ImportStore, locked for a whole step, while the record of the last
 * import has its own lock. Failures are thrown, and the staging stays until a finished commit or a
 * begin for another transfer clears it.
 */
#include "receiver/obsimport/import_step.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/file.h"
#include "receiver/core/crypto.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/collection_rewrite.h"
#include "receiver/obsimport/import_paths.h"

namespace kvobsimport {

namespace fs = std::filesystem;

namespace {

// The sender cuts blobs into pieces of this size and the receiver refuses larger ones. 32768 bytes
// make 10923 groups of three, the last one padded, and so 4 * 10923 = 43692 base64 characters.
constexpr std::uint64_t k_chunk_max = 32768;
constexpr std::size_t k_b64_max = 43692;  // the base64 length of 32768 bytes
// The SHA-256 of no bytes. An empty blob gets no chunk, so its announced digest is compared with
// this one instead of being computed.
constexpr const char* k_empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

[[noreturn]] void invalid_number() { throw std::runtime_error("Invalid number"); }

// A JSON integer member; anything else (a string "1", a fraction, missing) is "Invalid number".
std::uint64_t int_member(const Json& message, std::string_view key) {
  const Json& v = message.member(key);
  std::uint64_t out = 0;
  if (v.kind != Json::k_number || !v.as_int(out)) invalid_number();
  return out;
}

// The folder the steps work in: absolute, and neither a link nor reached through one, so a link
// planted as obs-import cannot steer the staging and copies elsewhere.
void import_folder_check(const std::string& folder) { import_require(kvos::is_absolute_path(folder)); }
// Looks at the disk, where import_folder_check reads just the text. So begin calls it after
// creating the folder, and the apply once more right before the rename.
void import_folder_real(const std::string& folder) { import_require(linked_folder_state(folder) == k_state_ready); }

// Once the store is ready the position is the blob count with offset 0, as nothing is left to
// send.
Json position_reply(const ImportStore& store) {
  Json reply = json_make_message(store.ready ? "obs.import.ready" : "obs.import.offset", store.transfer_id);
  reply.set("blob", json_make_number_u64(store.next_blob));
  reply.set("offset", json_make_number_u64(store.next_offset));
  return reply;
}

// The first index from `i` on whose blob has bytes (the list's size when none has).
std::size_t next_nonempty(const std::vector<BlobEntry>& blobs, std::size_t i) {
  while (i < blobs.size() && blobs[i].size == 0) ++i;
  // With sizes 5, 0, 0, 7 and i = 1 the result is 3. import_staging_hash moves the receiver past
  // empty blobs in the same way, and the sender compares the two positions.
  return i;
}

// The bytes of one blob from `offset` on, `n` at a time: texts from memory, files through one
// open handle.
class BlobSource {
 public:
  // Sizes are compared with the announced list before a byte is sent, since a text or file of
  // another length would no longer fit the offsets. For files, the private-place and link checks
  // are made here on the path itself, right before it is opened.
  BlobSource(const ImportBundle& bundle, std::size_t index, std::uint64_t offset) {
    if (index == 0 || index == 1) {
      text_ = index == 0 ? &bundle.collection : &bundle.manifest;
      import_require(text_->size() == bundle.blobs[index].size);
      return;
    }
    import_require(index - 2 < bundle.files.size());
    const std::string& path = bundle.files[index - 2];
    import_require(!path_class(path));
    PathAttributes attributes;
    import_require(linked_path_state(path, &attributes) == k_state_ready);
    import_require(attributes.size == bundle.blobs[index].size);
    kvos::OpenOptions options;
    options.read = true;
    // The state check and the open are two separate looks at the path; this keeps the open from
    // following a link that took the file's place in between.
    options.no_follow = true;
    file_ = kvos::File::open(path, options);
    import_require(file_.valid() && file_.seek(offset));
  }
  // The bytes stay valid until the next read: files are read into one buffer kept for all chunks.
  std::string_view read(std::uint64_t offset, std::size_t n) {
    // `offset` is used for texts alone. A file is read on from the handle's position, so calls
    // have to follow each other without gaps from the offset given to the constructor.
    if (text_) return std::string_view(*text_).substr(offset, n);
    if (buffer_.size() < n) buffer_.resize(n);
    // A short read means that the file shrank after the size check; sending it would leave the
    // blob incomplete.
    import_require(file_.read_full(buffer_.data(), n) == static_cast<std::int64_t>(n));
    return std::string_view(buffer_.data(), n);
  }

 private:
  // Points into the bundle, which has to outlive this object. Null means that the bytes come from
  // `file_`.
  const std::string* text_ = nullptr;
  kvos::File file_;
  std::string buffer_;
};

// Refuses to replace a file that is already there. close() is checked as well, because a write
// error may show up only then.
void write_text_file(const std::string& path, std::string_view text) {
  kvos::OpenOptions options;
  options.write = true;
  options.create = kvos::Create::create_new;
  kvos::File f = kvos::File::open(path, options);
  if (!f.valid() || !f.write_all(text.data(), text.size()) || !f.close())
    throw std::runtime_error("Could not write the import's " + fs::path(path).filename().string());
}

// Puts a checked staged blob at its place in the content folder. The first place of a blob gets a
// second name for the staged file instead of a copy: the content folder lies inside the staging
// folder (one file system), the staged file is not written again, and the staging folder goes once
// the apply is done, so a large import is not written to disk twice. Further places of the same
// blob, and file systems without hard links, get a copy. A file already at the place is a failure.
void import_place_blob(const std::string& staged, const fs::path& place, bool first_use) {
  if (first_use) {
    std::error_code error;
    fs::create_hard_link(staged, place, error);
    if (!error) return;
    // symlink_status() looks at the entry itself, so even a link that leads nowhere counts as
    // taken; exists(place) alone would follow it and report nothing there.
    if (fs::exists(fs::symlink_status(place)))
      throw fs::filesystem_error("copy_file", staged, place, std::make_error_code(std::errc::file_exists));
  }
  fs::copy_file(staged, place, fs::copy_options::none);
}

// The outcome for one blob: its readiness, or the exception that was caught while it was read.
struct StagedCheck {
  MediaReadiness readiness;
  std::exception_ptr error;
};

// The readiness of every staged blob, for the apply's second check. Each one reads and hashes a
// whole file again (a gigabyte for a large import), and the files are independent, so up to eight
// threads share them; the caller still judges them in order, so the first bad blob is the one
// reported, as when they are read one after another. A thread that cannot be started leaves its
// share to the others.
std::vector<StagedCheck> staged_readiness(const ImportStore& store) {
  const std::size_t count = store.blobs.size();
  std::vector<StagedCheck> checks(count);
  // The counter hands out each index once, so a thread writes to slots that no other thread
  // touches and `checks` needs no lock.
  std::atomic<std::size_t> next{0};
  // An exception that left a thread's function would end the program, so it is stored in the slot
  // and thrown again by import_apply.
  const auto work = [&]() noexcept {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        checks[i].readiness = media_readiness(store.staging_folder, staged_blob_path(store, i));
      } catch (...) {
        checks[i].error = std::current_exception();
      }
    }
  };
  // The calling thread works too, so seven helpers make eight. Five blobs on a machine with 16
  // hardware threads give min(7, 4, 16) = 4 helpers. hardware_concurrency() may return 0 when it
  // does not know; then the caller does the work alone.
  const std::size_t helpers = std::min<std::size_t>({7, count > 0 ? count - 1 : 0, std::thread::hardware_concurrency()});
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // Joining has to come before the return: the threads hold references to `checks` and `next`,
  // which are locals of this function.
  for (std::thread& t : threads) t.join();
  return checks;
}

}  // namespace

// --- the store ---

StagedImport ImportStore::find(std::string_view source) const {
  std::lock_guard<std::mutex> lock(staged_mutex_);
  // An empty source is refused first, because it would otherwise equal the empty id of a store
  // that has no record yet. An empty record means "none".
  if (source.empty() || staged_.source_id != source) return StagedImport{};
  return staged_;
}

// One record is kept, so a newer import replaces the earlier one together with its `applied` flag.
void ImportStore::stage(StagedImport record) {
  std::lock_guard<std::mutex> lock(staged_mutex_);
  staged_ = std::move(record);
}

bool ImportStore::mark_applied(std::string_view source, std::string_view transfer) {
  std::lock_guard<std::mutex> lock(staged_mutex_);
  // The transfer has to match too, so a late report about an earlier import does not mark the
  // newer one from the same source.
  if (source.empty() || staged_.source_id != source || staged_.transfer_id != transfer) return false;
  staged_.applied = true;
  return true;
}

ImportStore& import_store() {
  static ImportStore store;
  return store;
}

void import_require(bool condition) {
  if (!condition) throw std::runtime_error("Invalid import");
}

Json import_failed_json() { return json_make_message("obs.import.failed", ""); }

// --- sending ---

Json import_step_call(const ImportStepFunction& step, const ImportBundle& bundle, Json message) {
  Json reply = step(std::move(message));
  import_require(reply.member("id").as_string() == bundle.transfer_id);
  return reply;
}

// Returns true once the receiver reports ready and false when the commit is answered with
// something else; replies that break the protocol throw. Calling it again with the same bundle
// continues at the receiver's position.
bool obs_import_send(const ImportStepFunction& step, const ImportBundle& bundle) {
  const std::size_t count = bundle.blobs.size();
  Json begin = json_make_message("obs.import.begin", bundle.transfer_id);
  begin.set("v", json_make_number("1"));
  begin.set("blobs", blob_list_json(bundle.blobs));
  const Json opened = import_step_call(step, bundle, std::move(begin));
  const std::string kind = opened.member("t").as_string();
  // The receiver has committed this transfer before, so no blob needs to be sent.
  if (kind == "obs.import.ready") return true;
  import_require(kind == "obs.import.offset");
  std::uint64_t i = int_member(opened, "blob");
  std::uint64_t c = int_member(opened, "offset");
  // A position equal to `count` is allowed: the blobs are there and just the commit is missing, so
  // the loop is skipped.
  import_require(i <= count);
  // The offset from the receiver counts for the first blob only; later blobs start at 0.
  for (; i < count; ++i, c = 0) {
    const std::uint64_t size = bundle.blobs[i].size;
    if (size == 0) continue;
    // The receiver moves on to the next blob when one is full, so an offset at or past the end
    // shows that the two sides disagree.
    import_require(c < size);
    BlobSource source(bundle, i, c);
    while (c < size) {
      // A blob of 70000 bytes goes out as 32768, 32768 and 4464 bytes.
      const std::size_t n = static_cast<std::size_t>(std::min(k_chunk_max, size - c));
      const std::string_view bytes = source.read(c, n);
      Json chunk = json_make_message("obs.import.chunk", bundle.transfer_id);
      chunk.set("blob", json_make_number_u64(i));
      chunk.set("offset", json_make_number_u64(c));
      chunk.set("b64", json_make_string(kvcore::base64_encode(bytes.data(), bytes.size())));
      const Json reply = step(std::move(chunk));
      import_require(reply.member("id").as_string() == bundle.transfer_id &&
                     reply.member("t").as_string() == "obs.import.offset");
      c += n;
      // After the last bytes of a blob the receiver should stand at offset 0 of the next blob that
      // has bytes, or at `count` when none is left.
      const std::uint64_t want_blob = c == size ? next_nonempty(bundle.blobs, i + 1) : i;
      const std::uint64_t want_offset = c == size ? 0 : c;
      const std::uint64_t got_blob = int_member(reply, "blob");
      const std::uint64_t got_offset = int_member(reply, "offset");
      import_require(got_blob == want_blob && got_offset == want_offset);
    }
  }
  const Json done = import_step_call(step, bundle, json_make_message("obs.import.commit", bundle.transfer_id));
  return done.member("t").as_string() == "obs.import.ready";
}

// --- receiving ---

Json obs_import_step(ImportStore& store, std::string_view source_id, const std::string& import_folder,
                     std::string_view message_text) {
  return obs_import_step_parsed(store, source_id, import_folder, json_parse_bom(message_text));
}

Json obs_import_step_parsed(ImportStore& store, std::string_view source_id, const std::string& import_folder,
                            const Json& message) {
  // Held for the whole step, including file writes and the hashing of a commit, so steps on one
  // store run one after another.
  std::lock_guard<std::mutex> lock(store.step_mutex);
  const std::string id = message.member("id").as_string();
  const std::string kind = message.member("t").as_string();
  import_folder_check(import_folder);
  // Both ids become part of folder names, so their form is checked before they are used: hex
  // digits leave no room for separators or dots.
  import_require(is_lower_hex(id, 32));
  import_require(is_lower_hex(source_id, 16));
  if (kind == "obs.import.begin") {
    import_staging_open(store, source_id, id, import_folder, message);
  } else {
    // Chunks and commits count only for the transfer that the last begin opened.
    import_require(source_id == store.source_id && id == store.transfer_id);
    if (kind == "obs.import.chunk")
      import_staging_write(store, message);
    else if (kind == "obs.import.commit")
      import_apply(store, import_folder);
    else
      throw std::runtime_error("Unknown import step");
  }
  return position_reply(store);
}

// --- staging ---

std::string staged_blob_path(const ImportStore& store, std::uint64_t index) {
  // Blobs are named by their index, as in "<staging folder>/5", so no text from the sender enters
  // the name and none can clash with the "content" folder.
  return store.staging_folder + "/" + std::to_string(index);
}

// The length is tested before decoding to bound the work. An empty result is refused, so an
// accepted chunk always moves the position forward.
std::string import_base64_read(std::string_view text) {
  import_require(text.size() <= k_b64_max);
  std::string out;
  import_require(kvcore::base64_decode_str(text, out));
  import_require(!out.empty() && out.size() <= k_chunk_max);
  return out;
}

void import_staging_open(ImportStore& store, std::string_view source_id, std::string_view transfer_id,
                         const std::string& import_folder, const Json& message) {
  import_require(int_member(message, "v") == 1);
  const std::vector<BlobEntry> blobs = blob_list_read(message.member("blobs"));
  // The list is written out again from the checked entries, so two begins compare equal whatever
  // the spacing or extra members of their messages.
  std::string text = blob_list_json(blobs).to_string();
  // A repeated begin keeps the position, which is how a broken transfer resumes. The same ids with
  // a different list are refused, since the staged bytes belong to the first list.
  if (source_id == store.source_id && transfer_id == store.transfer_id) {
    import_require(text == store.blob_list_text);
    return;
  }
  // The store holds one transfer at a time; a begin for another one drops what was staged.
  import_staging_clear(store);
  fs::create_directories(import_folder);
  import_folder_real(import_folder);
  const std::string folder =
      import_folder + "/" + std::string(source_id) + "-" + std::string(transfer_id) + ".partial";
  // Any entry of that name refuses the begin, even a link that leads nowhere, because staging has
  // to start in a new folder.
  import_require(!fs::exists(fs::symlink_status(folder)));
  fs::create_directory(folder);
  store.staging_folder = folder;
  store.source_id = source_id;
  store.transfer_id = transfer_id;
  store.blob_list_text = std::move(text);
  store.blobs = blobs;
  // Blob 0 cannot be empty, as blob_list_read refuses an empty text, so there is no need to step
  // over empty blobs before the first chunk.
  store.next_blob = 0;
  store.next_offset = 0;
  store.ready = false;
}

void import_staging_write(ImportStore& store, const Json& message) {
  import_require(!store.ready && store.next_blob < store.blobs.size());
  // The chunk has to start exactly at the store's position; a repeated, skipped or reordered one
  // is refused before anything is written.
  import_require(int_member(message, "blob") == store.next_blob);
  import_require(int_member(message, "offset") == store.next_offset);
  // Read in place: the text is tens of kilobytes a chunk, a gigabyte over a large import.
  const Json& b64 = message.member("b64");
  // Anything but a JSON string becomes an empty text, which import_base64_read refuses.
  const std::string bytes = import_base64_read(b64.kind == Json::k_string ? std::string_view(b64.text) : std::string_view());
  const BlobEntry& blob = store.blobs[store.next_blob];
  // A chunk may end a blob but not run over into the next one.
  import_require(bytes.size() <= blob.size - store.next_offset);
  // The handle stays open from chunk to chunk and is opened anew at the start of a blob or after
  // it was lost. At offset 0 the file is emptied, which removes the bytes of an earlier attempt;
  // further on, new bytes are appended.
  if (store.next_offset == 0 || !store.staged_file.valid() || store.staged_file_blob != store.next_blob) {
    store.staged_file.reset();
    kvos::OpenOptions options;
    options.write = true;
    options.no_follow = true;
    if (store.next_offset == 0) {
      options.create = kvos::Create::create_always;
    } else {
      options.create = kvos::Create::open_existing;
      options.append = true;
    }
    store.staged_file = kvos::File::open(staged_blob_path(store, store.next_blob), options);
    if (!store.staged_file.valid()) throw std::runtime_error("Staging write failed");
    store.staged_file_blob = store.next_blob;
  }
  if (!store.staged_file.write_all(bytes.data(), bytes.size())) {
    store.staged_file.reset();
    throw std::runtime_error("Staging write failed");
  }
  store.next_offset += bytes.size();
  if (store.next_offset < blob.size) return;
  if (!store.staged_file.close()) {
    // Left at the blob's size, the offset would block the transfer: 0 bytes would remain, and an
    // empty chunk is refused.
    store.next_offset -= bytes.size();
    throw std::runtime_error("Staging write failed");
  }
  // Reads the file back from disk, so it has to follow the close; the digest then covers what was
  // stored and not just what arrived.
  const MediaReadiness r = media_readiness(store.staging_folder, staged_blob_path(store, store.next_blob));
  // Reset before the check on purpose. When the digest is wrong, `next_blob` stays, and the blob
  // is expected again from offset 0.
  store.next_offset = 0;
  import_require(r.state == k_state_ready && r.sha256 == blob.sha256 && r.size == blob.size);
  ++store.next_blob;
  import_staging_hash(store);
}

// Creates the files for a run of empty blobs at the current position and moves past them, since
// the sender sends no chunk for these. It ends at a blob with bytes or at the end of the list.
void import_staging_hash(ImportStore& store) {
  while (store.next_blob < store.blobs.size() && store.blobs[store.next_blob].size == 0) {
    import_require(store.blobs[store.next_blob].sha256 == k_empty_sha256);
    kvos::OpenOptions options;
    options.write = true;
    options.no_follow = true;
    options.create = kvos::Create::create_always;
    kvos::File f = kvos::File::open(staged_blob_path(store, store.next_blob), options);
    if (!f.valid() || !f.close()) throw std::runtime_error("Staging write failed");
    ++store.next_blob;
  }
}

void import_staging_clear(ImportStore& store) {
  // Closed first, because Windows does not normally let an open file be removed.
  store.staged_file.reset();
  if (store.staging_folder.empty()) return;
  std::error_code ignored;
  // An error is ignored, so a leftover folder does not turn a finished import into a failed one.
  // The ids, the list and `ready` are kept, so a repeated begin or commit of a finished transfer
  // is still answered with ready.
  fs::remove_all(store.staging_folder, ignored);
  store.staging_folder.clear();
}

// --- apply ---

std::string import_long_path(const std::string& path) {
  // The runtime's absolute() takes a network path (\\server\share) for one from the current drive's root.
  if constexpr (kvos::path_separator == '\\')
    import_require(!(path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')));
  // The callers pass paths that need not exist yet; absolute() works without them, where
  // canonical() would fail.
  const std::string absolute = fs::absolute(path).string();
  // On Windows the import lands on a drive of this PC (C:\...), never on a network share.
  if constexpr (kvos::path_separator == '\\')
    import_require(absolute.size() >= 3 && is_drive_letter_path(absolute) && (absolute[2] == '\\' || absolute[2] == '/'));
  else
    import_require(!absolute.empty() && absolute.front() == '/');
  return absolute;
}

void import_apply(ImportStore& store, const std::string& import_folder) {
  // A repeated commit changes nothing and gets the same ready reply.
  if (store.ready) return;
  import_require(store.next_blob == store.blobs.size());
  // The blobs were checked as they arrived, but their files have been on disk since then and may
  // have changed.
  const std::vector<StagedCheck> checks = staged_readiness(store);
  for (std::size_t i = 0; i < store.blobs.size(); ++i) {
    if (checks[i].error) std::rethrow_exception(checks[i].error);
    const MediaReadiness& r = checks[i].readiness;
    import_require(r.state == k_state_ready && r.sha256 == store.blobs[i].sha256 && r.size == store.blobs[i].size);
  }
  Json collection = json_parse_bom(kvcore::read_file_limited(staged_blob_path(store, 0), k_import_text_max));
  const Json manifest = json_parse_bom(kvcore::read_file_limited(staged_blob_path(store, 1), k_import_text_max));
  import_require(!kvcore::trim_all_space(collection.member("name").as_string()).empty() &&
                 collection.member("sources").kind == Json::k_array);
  import_require(int_member(manifest, "version") == 1);
  const Json& files = manifest.member("files");
  import_require(files.kind == Json::k_array && files.size() <= k_import_files_max);
  std::map<std::string, std::size_t> by_digest;
  // The two texts are left out, so the manifest cannot place them as files. File digests are
  // distinct, so emplace() drops none.
  for (std::size_t i = 2; i < store.blobs.size(); ++i) by_digest.emplace(store.blobs[i].sha256, i);

  const std::string name = store.source_id + "-" + store.transfer_id;
  const std::string destination = import_folder + "/" + name;
  const std::string collection_file = destination + "/collection.json";
  const std::string content = import_long_path(store.staging_folder + "/content");

  try {
    fs::create_directories(content);
    StagedImport record;
    std::set<std::string> seen_paths;
    std::set<std::string> seen_references;
    std::vector<bool> used(store.blobs.size(), false);
    for (const Json& entry : files.values) {
      const std::string cache_path = entry.member("cache_path").as_string();
      import_require(cache_path_ok(cache_path));
      // Compared in lower case, because "A.png" and "a.png" would be one file on a file system
      // that ignores case.
      import_require(seen_paths.insert(kvcore::locale_lower(cache_path)).second);
      // References get the path below the destination although the files are now placed in
      // `content`; the rename at the end makes these paths true.
      const std::string final_path = destination + "/" + cache_path;
      const Json& references = entry.member("references");
      import_require(references.kind == Json::k_array);
      for (const Json& reference : references.values) {
        const std::string pointer = reference.as_string();
        import_require(reference.kind == Json::k_string && !pointer.empty() && seen_references.insert(pointer).second);
        Json& target = json_pointer_get(collection, pointer);
        // The text at the pointer has to be the entry's cache path, which shows that manifest and
        // collection belong together. Each pointer is taken once, as its text is replaced right
        // here.
        import_require(target.kind == Json::k_string && target.text == cache_path);
        target.text = final_path;
      }
      const Json& digest = entry.member("sha256");
      const Json& size = entry.member("size");
      if (entry.member("status").as_string() != k_state_ready) {
        import_require(digest.kind == Json::k_null && size.kind == Json::k_null);
        // A missing file is counted and not placed; its references were already set to the final
        // path above.
        ++record.missing;
        continue;
      }
      const auto blob = by_digest.find(digest.as_string());
      import_require(digest.kind == Json::k_string && blob != by_digest.end());
      import_require(int_member(entry, "size") == store.blobs[blob->second].size);
      const fs::path place = fs::path(content) / cache_path;
      fs::create_directories(place.parent_path());
      import_place_blob(staged_blob_path(store, blob->second), place, !used[blob->second]);
      used[blob->second] = true;
      // Counts fonts that were placed; a missing font is part of `missing` instead.
      if (cache_path.starts_with("korvanel-cache/fonts/")) ++record.fonts;
    }
    // A blob that no manifest entry uses refuses the import, so nothing is transferred without a
    // place.
    for (std::size_t i = 2; i < used.size(); ++i) import_require(used[i]);

    const std::ptrdiff_t modules_at = collection.kind == Json::k_object ? collection.index_of("modules") : -1;
    if (modules_at >= 0 && collection.values[modules_at].kind == Json::k_object) {
      Json& modules = collection.values[modules_at];
      const Json& scripts = modules.member("scripts-tool");
      if (scripts.kind == Json::k_array && scripts.size() > 0) {
        // `scripts` refers to a value inside `modules`, so its text and count have to be taken
        // before erase() removes it. The scripts end up in a file of their own and not in the
        // collection.
        write_text_file(content + "/scripts.json", scripts.to_string());
        record.scripts = scripts.size();
        modules.erase("scripts-tool");
      }
    }
    std::vector<CollectionEntry> entries;
    collection_walk(collection, "", "", 0, entries);
    for (const CollectionEntry& e : entries) {
      if (e.kind != "korvanel_dorezo_app") continue;
      const Json& app = json_pointer_get(collection, e.location).member("settings").member("app");
      // Counts the sources whose "app" setting is not a string or is empty.
      if (app.kind != Json::k_string || app.text.empty()) ++record.apps;
    }
    // Written after the references were replaced and the scripts taken out, so the file holds the
    // final collection.
    write_text_file(content + "/collection.json", collection.to_string());
    import_folder_real(import_folder);
    // rename() would replace an empty folder of that name; an existing destination is a failure.
    const std::string target = import_long_path(destination);
    if (fs::exists(fs::symlink_status(target)))
      throw fs::filesystem_error("rename", content, target, std::make_error_code(std::errc::file_exists));
    // Until this line nothing exists under the destination's name, so a reader finds the import
    // whole or not at all.
    fs::rename(content, target);
    record.source_id = store.source_id;
    record.transfer_id = store.transfer_id;
    record.collection_file = collection_file;
    // Recorded after the rename, so find() does not offer an import whose files are not in place.
    store.stage(std::move(record));
  } catch (...) {
    std::error_code ignored;
    // Removing the half-built folder lets the commit be tried again; otherwise the next try would
    // find its files already there and fail. The staged blobs stay, as a hard link's data lives
    // until its last name is gone.
    fs::remove_all(content, ignored);
    throw;
  }
  store.ready = true;
  // Files linked into the destination keep their data for the same reason when their staged names
  // are removed here.
  import_staging_clear(store);
}

}  // namespace kvobsimport
