#pragma once
// The pairing store: the paired gaming PCs kept across restarts in "receiver-pair-v2.bin" (the
// list text sealed with the user's protected storage, description "Korvanel pairing").
//
// A save never overwrites a list that another running receiver changed (each receiver remembers
// the file's bytes as it last read or wrote them and compares before writing), never loses an
// unreadable file (it is set aside first), and replaces the file in one step. Receivers of one
// user serialise their saves with the lock file "rxpair-write.lock", taken without waiting.
//
// The receiver state lock is the one hot lock of the process (the media loop takes it for every
// picture), so no file is touched while it is held: a change copies the list under the state
// lock, saves the copy under the store's own mutex alone, then re-takes the state lock, checks
// that the list has not moved meanwhile and swaps. Lock order: the store's mutex before the state
// lock, never the reverse.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/link/rx_state.h"

namespace kvlink {

inline constexpr std::uint64_t k_pairing_file_limit = 1024 * 1024;
inline constexpr std::string_view k_pairing_file = "receiver-pair-v2.bin";
inline constexpr std::string_view k_pairing_lock = "rxpair-write.lock";
inline constexpr std::string_view k_pairing_legacy_file = "receiver-pair.bin";
inline constexpr std::string_view k_pairing_description = "Korvanel pairing";
inline constexpr std::uint16_t k_stored_control_port = 47821;

enum class ReadOutcome { found, absent, unreadable };

// Up to two tries 200 ms apart; file-not-found and path-not-found give absent at once; an empty
// file is found with no bytes.
ReadOutcome read_with_retry(const std::string& path, std::uint64_t limit, std::string* bytes);
// Cut at every LF; the piece after the last LF counts only when not empty.
std::vector<std::string> split_lines(std::string_view text);
// Blocks of nine lines; one bad block refuses the whole text (and wipes what was parsed).
bool parse_pairing_text(std::string_view text, std::vector<kvrx::PairingRecord>* out);
// The nine lines of one record, stamped with the given wall-clock time.
std::string pairing_block(const kvrx::PairingRecord& record, std::uint16_t media_port, std::int64_t unix_ms);
// Protects the text and replaces the file through a unique temporary name; the blob comes back.
bool write_pairing_file(const std::string& path, std::string_view text, std::string* blob);
// The setup-test mark's key id list: 1 to 544 bytes, LF-separated, empty lines skipped, each other
// line 16 hex characters; duplicates kept once. True when at least one id was read.
bool parse_key_id_list(std::string_view text, std::vector<std::string>* ids);

class PairingStore {
 public:
  enum class Change { saved, refused, failed };
  // Runs under the state lock on a copy of the list; false refuses the change (nothing is saved).
  using Edit = std::function<bool(std::vector<kvrx::PairingRecord>& copy)>;
  // Runs under the state lock right after the saved copy became the list; gets the old list.
  using Apply = std::function<void(std::vector<kvrx::PairingRecord>& old_list)>;

  // The folder of the files: the data folder unless a test gives another.
  void set_folder_for_test(std::string folder);

  // Start-up: reads the file into the (empty) list. Takes the state lock for the swap only.
  void load(kvrx::State& st);
  // The one way the pairing list changes. Must be called without the state lock held.
  Change change(kvrx::State& st, const Edit& edit, const Apply& apply = {});
  // Makes a complete new list the pairing list, on disk first.
  bool save_pairing_list(kvrx::State& st, std::vector<kvrx::PairingRecord> list);

  // What the last read or write of the file found (under the store's mutex).
  ReadOutcome snapshot_outcome();
  bool unreadable_mark();

 private:
  std::string folder();
  bool save_file(const std::vector<kvrx::PairingRecord>& list, std::uint16_t media_port);

  std::mutex mutex_;  // one save at a time; the snapshot below
  std::string folder_;
  ReadOutcome outcome_ = ReadOutcome::absent;
  std::string snapshot_;
  bool unreadable_ = false;
  std::uint64_t revision_ = 0;  // under the state lock: changes of the list
};

// The receiver's one store.
PairingStore& pairing_store();

}  // namespace kvlink
