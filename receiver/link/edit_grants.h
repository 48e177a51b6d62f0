#pragma once
// Scene-edit grants: per paired gaming PC, whether it may edit this PC's OBS scenes. The store
// keeps them in "edit-grants.json" of the data folder; every change takes a fresh generation from
// its counter, and the plug-in's editor host accepts a request only while the generation its grant
// line carries equals the edit block's grant word. A file that cannot be trusted turns every grant
// off (".bad" beside it, or the ".revoked" marker) until the user turns one on again.
//
// When a pairing goes (forgotten, or replaced by a new pairing of the same key id) its grant goes
// at once: it leaves the file, the edit block is told that no grant holds, and a running edit
// session is stopped. The edit relay reaches this through EditRelayServices.
//
// Lock order: the receiver state lock (when a caller holds it), then the edit-block lock (the
// relay's lock here), then the grants store's mutex.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvlink {

inline constexpr std::uint64_t k_grants_file_limit = 64 * 1024;
inline constexpr std::size_t k_grants_max_entries = 64;
inline constexpr std::uint32_t k_grants_next_max = 4294967295u;
inline constexpr std::uint32_t k_grants_clock_cap = 4294967295u - 1000000u;
inline constexpr std::size_t k_edit_block_min_size = 124384;
inline constexpr std::size_t k_edit_block_word_a = 16;
inline constexpr std::size_t k_edit_block_word_b = 84096;

class EditGrants {
 public:
  struct Entry {
    std::string kid;
    std::uint32_t generation = 0;
    bool on = false;
    std::int64_t since = 0;
  };

  std::mutex mutex;
  std::string path;  // "edit-grants.json" of the data folder; empty with "--no-save"
  std::uint32_t next = 0;
  std::vector<Entry> entries;
  bool loaded = false;
  bool revoked = false;

  // Public operations: each takes the mutex for its whole run.
  Entry get(const std::string& kid);
  bool update(const std::string& kid, bool on, std::int64_t now);
  bool remove(const std::string& kid);
  // Drops the grants of gaming PCs that are no longer paired; writes only when something went.
  void prune_to(const std::vector<std::string>& paired_kids);

  // Internal steps, with the mutex held.
  // Once per run: reads the file (at most 64 KiB, never through a link); the ".revoked" marker,
  // an unreadable or invalid file (set aside as ".bad") turn every grant off.
  void load();
  static bool parse(std::string_view text, std::uint32_t* next, std::vector<Entry>* entries);
  static std::string to_json(std::uint32_t next, const std::vector<Entry>& entries);
  // ".tmp", every byte written and flushed, moved over the file; the temp file goes on failure.
  bool save(std::uint32_t next, const std::vector<Entry>& entries) const;
  // After a failed save of an "off" decision: every grant off, the file set aside, else emptied in
  // place, else the ".revoked" marker written.
  void quarantine();
  bool write_empty() const;
  bool clear_revoked() const;
  std::ptrdiff_t find(const std::vector<Entry>& list, const std::string& kid) const;
  bool set(std::uint32_t& next_copy, std::vector<Entry>& copy, const std::string& kid, bool on,
           std::int64_t now) const;
  bool prune(std::vector<Entry>& copy, const std::vector<std::string>& paired_kids) const;

  std::string marker_path() const { return path + ".revoked"; }
};

bool edit_kid_ok(std::string_view kid);

// The process-wide store; the first call sets the path (unless "--no-save").
EditGrants& edit_grants_store();
inline EditGrants& edit_grants() { return edit_grants_store(); }

// Start-up pruning with the key ids of all paired gaming PCs (not under "--no-save").
void load_edit_grants(const std::vector<std::string>& paired_kids);

// The grant line at the head of every request the relay posts to the editor host. The name is
// cleaned as the host's own text check wants it (no controls, no C1 controls, U+2028 or U+2029,
// valid UTF-8 only), then cut to at most 64 bytes at a character boundary.
std::string edit_grant_state_json(const std::string& kid, std::uint64_t pairing_generation, bool grant_on,
                                  std::uint32_t grant_generation, std::string_view name, bool local,
                                  std::uint64_t sound_conn);
std::string edit_clean_name(std::string_view name);

bool remove_edit_grant(EditGrants& store, const std::string& kid);
// The store's text over the existing file, in place; false when the file does not exist.
bool write_grants_in_place(EditGrants& store);
// True when there is no marker (or no path), else whether deleting it worked.
bool clear_revoked_marker(EditGrants& store);

// A writable view of the OBS plug-in's edit block ("EDIT", version 4, at least 124,384 bytes).
struct EditBlockView {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::function<void()> close;
};

struct EditRelayServices {
  std::mutex* relay_lock = nullptr;                      // null: a lock of this file
  std::function<bool(EditBlockView&)> open_edit_block;   // true when opened and valid
  std::function<void()> wake_edit_host;
  std::function<bool()> session_busy;                    // an edit session counts as active
  std::function<void()> stop_session;                    // ends it (edit.stop / edit.stopped)
};
EditRelayServices& edit_relay_services();
// The edit-block lock: the grant notice and the revocation take it before the store's mutex.
std::mutex& edit_block_lock();

// Called by pairing and forget; never waits for the edit host.
void revoke_edit_grant(const std::string& kid);
// Stop threads started by revocations that have not ended yet.
int edit_stop_threads_running();
// The stop threads raise and lower this count too (shutdown waits for them).
void edit_stop_thread_begin();
void edit_stop_thread_end();

}  // namespace kvlink
