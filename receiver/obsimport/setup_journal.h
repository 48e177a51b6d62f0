#pragma once
// The undo journal of a setup stage (<OBS settings>/korvanel-setup/<stage>/undo.json): what an
// import adds to OBS and how far it got, and the file operations that write stage files. A journal
// on disk is always one complete text; none of these operations replaces an existing file other
// than the journal.
//
// Written compactly here, rewritten by the OBS plug-in with OBS's indented writer; the reader
// ignores layout and members it does not know.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/core/json.h"

namespace kvobsimport {

inline constexpr std::size_t k_journal_read_limit = 1048576;

struct SetupJournalEntry {
  std::string kind;  // "collection", "profile" or "media"
  std::string path;  // absolute, UTF-8
  std::string name;  // display name; empty for media
};

struct SetupJournal {
  std::string created_utc;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string stage;        // the stage folder's absolute path
  std::string previous_collection;
  std::string previous_profile;
  // "pending", "done", "rolled_back", "failed" or "undone" (final).
  std::string state = "pending";
  std::vector<SetupJournalEntry> entries;
};

// Throws "Not a Korvanel undo file." (format, version, more than 3 entries), "Bad undo entry.",
// "Bad undo state." or the guarded parse's errors.
SetupJournal setup_undo_read(std::string_view text);
// The journal object, members in their fixed order.
Json setup_undo_json(const SetupJournal& journal);
// The journal file at the path: read through the path check (at most 1 MiB) and parsed.
SetupJournal setup_undo_load(const std::string& journal_path);

// Creates a file that must not exist yet (no other opener meanwhile) and writes the bytes in
// pieces of at most 1 MiB. Throws "Cannot create a new setup file." when it cannot be created,
// "Could not write <name>." when writing fails, after removing the partial file.
void setup_new_file(const std::string& path, std::string_view bytes);

// Replaces the journal with the text: written and flushed as a new file "journal-update" (or
// "journal-update-2", "-3", ... when taken) beside it, then moved over it in one step with the
// folder flushed. Throws "Could not update the setup journal." when the move fails (the
// temporary file is removed), and the errors of the path check and of setup_new_file.
void setup_journal(const std::string& journal_path, std::string_view text);

// Moves a file or folder to a path that must not exist yet, within one file system (never
// copying), the folders flushed. Throws "Could not move setup files without replacing an existing
// path.".
void move_no_replace(const std::string& from, const std::string& to);

}  // namespace kvobsimport
