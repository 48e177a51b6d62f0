/*
 * Converts the undo journal between its JSON text and SetupJournal, and does the file operations
 * that keep a stage recoverable. Reading goes from size-limited file to guarded parse to field
 * checks, and throws on the first rule broken. Updating writes the complete new text to a fresh
 * file in the journal's own folder, flushes it, and only then moves it over the journal, so a
 * crash leaves the old or the new text and not a mixture.
 */
#include "receiver/obsimport/setup_journal.h"

#include <algorithm>
#include <stdexcept>

#include "platform/file.h"
#include "receiver/core/paths.h"
#include "receiver/core/setup_guard.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/setup_bundle.h"

namespace kvobsimport {
namespace {

constexpr std::size_t k_write_piece = 1048576;

// The match is exact and case-sensitive, so "Done" is refused.
bool is_state(std::string_view s) {
  return s == "pending" || s == "done" || s == "rolled_back" || s == "failed" || s == "undone";
}

// Only '/' separates folders here: "undo.json" gives ".", "/undo.json" gives "/" and
// "/a/undo.json" gives "/a".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// setup_new_file, and flushed to the disk before the close when `durable`.
void write_new(const std::string& path, std::string_view bytes, bool durable) {
  kvos::OpenOptions o;
  o.write = true;
  // Creation fails if the path is taken, so a file that appears after a caller's own look at the
  // folder is still not overwritten.
  o.create = kvos::Create::create_new;
  o.share = kvos::Share::none;
  kvos::File f = kvos::File::open(path, o);
  if (!f) throw std::runtime_error("Cannot create a new setup file.");
  bool ok = true;
  // Stops at the first failed piece. For 3 MiB + 17 bytes there are four writes, the last of 17
  // bytes; empty input makes no write but leaves an empty file.
  for (std::size_t done = 0; ok && done < bytes.size(); done += k_write_piece)
    ok = f.write_all(bytes.data() + done, std::min(k_write_piece, bytes.size() - done));
  if (ok && durable) ok = f.sync();
  // A failing close counts as a failed write, since some systems report write errors only then.
  // The file is closed before the removal below because Windows does not delete a file held open
  // without sharing.
  if (!f.close()) ok = false;
  if (!ok) {
    kvos::remove_file(path);
    throw std::runtime_error("Could not write " + setup_file_name(path) + ".");
  }
}

}  // namespace

SetupJournal setup_undo_read(std::string_view text) {
  const Json v = setup_json_parse(text);
  const Json& version = v.member("version");
  std::uint64_t n = 0;
  const Json& created = v.member("created");
  // An absent member fails these tests like one of the wrong type. The number must read as an
  // integer, so 1.0 is refused along with "1" and 2.
  if (v.member("format").as_string() != "korvanel-obs-setup-undo" || version.kind != Json::k_number ||
      !version.as_int(n) || n != 1 || created.kind != Json::k_array || created.size() > 3)
    throw std::runtime_error("Not a Korvanel undo file.");
  SetupJournal j;
  j.created_utc = v.member("created_utc").as_string();
  j.state = v.member("state").as_string();
  j.stage = v.member("stage").as_string();
  j.previous_collection = v.member("previous_collection").as_string();
  j.previous_profile = v.member("previous_profile").as_string();
  for (const Json& item : created.values) {
    SetupJournalEntry e{item.member("kind").as_string(), item.member("path").as_string(),
                        item.member("name").as_string()};
    if (e.kind != "collection" && e.kind != "profile" && e.kind != "media") throw std::runtime_error("Bad undo entry.");
    j.entries.push_back(std::move(e));
  }
  // Checked after the entries, so a journal with both faults is reported as "Bad undo entry.".
  if (!is_state(j.state)) throw std::runtime_error("Bad undo state.");
  return j;
}

Json setup_undo_json(const SetupJournal& journal) {
  Json o = json_make_object();
  o.set("format", json_make_string("korvanel-obs-setup-undo"));
  o.set("version", json_make_number("1"));
  o.set("created_utc", json_make_string(journal.created_utc));
  o.set("state", json_make_string(journal.state));
  o.set("stage", json_make_string(journal.stage));
  o.set("previous_collection", json_make_string(journal.previous_collection));
  o.set("previous_profile", json_make_string(journal.previous_profile));
  Json created;
  created.kind = Json::k_array;
  for (const SetupJournalEntry& e : journal.entries) {
    Json item = json_make_object();
    item.set("kind", json_make_string(e.kind));
    item.set("path", json_make_string(e.path));
    item.set("name", json_make_string(e.name));
    created.values.push_back(std::move(item));
  }
  o.set("created", std::move(created));
  return o;
}

SetupJournal setup_undo_load(const std::string& journal_path) {
  return setup_undo_read(setup_read_limited(journal_path, k_journal_read_limit));
}

void setup_new_file(const std::string& path, std::string_view bytes) { write_new(path, bytes, false); }

void setup_journal(const std::string& journal_path, std::string_view text) {
  setup_path_check(journal_path);
  // The temporary file shares the journal's folder so that the final move stays inside one file
  // system and can be a single step.
  const std::string folder = parent_of(journal_path);
  std::string temporary = kvcore::path_join(folder, "journal-update");
  // A temporary file a crash left behind is skipped, never reused.
  for (unsigned n = 2;; ++n) {
    kvos::FileInfo info;
    kvos::ErrorCode e = kvos::err::none;
    if (!kvos::path_info(temporary, false, &info, &e)) {
      // Only a clear "not there" ends the search; another error is thrown, as the name's state is
      // then unknown. With "journal-update" and "journal-update-2" taken, the third pass settles
      // on "journal-update-3".
      if (setup_absent_error(e)) break;
      throw_file_system_error("exists", temporary, e);
    }
    temporary = kvcore::path_join(folder, "journal-update-" + std::to_string(n));
  }
  // Flushed before the move; otherwise a power loss could leave the journal's name on a file whose
  // bytes never reached the disk.
  write_new(temporary, text, true);
  if (!kvos::move_replace(temporary, journal_path, true)) {
    kvos::remove_file(temporary);
    throw std::runtime_error("Could not update the setup journal.");
  }
}

void move_no_replace(const std::string& from, const std::string& to) {
  if (!kvos::move_no_replace(from, to, true))
    throw std::runtime_error("Could not move setup files without replacing an existing path.");
}

}  // namespace kvobsimport
