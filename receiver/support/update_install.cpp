// Installing an offered update: the download into a private folder, its proofs, and the start.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/checked_file.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/program.h"
#include "receiver/core/authenticode.h"
#include "receiver/core/autostart.h"
#include "receiver/core/crypto.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/log.h"
#include "receiver/core/paths.h"
#include "receiver/core/pe_image.h"
#include "receiver/core/secrets.h"
#include "receiver/core/text.h"
#include "receiver/support/update_check.h"

namespace kvsupport {
namespace {

// Logs a value that is set, so that an altered install setup shows in the log; unset and empty
// both give an empty string.
std::string setting(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  if (!s.empty()) kvlog::out("update install: %s is set: %s\n", name, kvlog::text(s).c_str());
  return s;
}

void set_state(UpdateChecker& c, const char* state, const char* reason, const std::string& message) {
  update_status_set(c, state, reason, message);
}

// Deletes the installer and its private folder (only when empty), then "available" with the
// reason and message.
void discard_download(const std::string& installer, const std::string& folder, UpdateChecker& c, const char* reason,
                      const std::string& message) {
  // The file goes first because the folder can't be removed while it is inside. Failures are
  // ignored: empty_update_folder tries again at the next install.
  kvos::remove_file(installer);
  kvos::remove_dir(folder);
  set_state(c, "available", reason, message);
}

bool is_link(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info) && info.type == kvos::FileType::symlink;
}

// Every file directly inside each folder, then the folder; links are left alone.
void empty_update_folder(const std::string& folder) {
  // Goes one level deep only. A folder that holds another folder keeps it, and removing the outer
  // one then fails without stopping the rest.
  std::vector<kvos::DirEntry> entries;
  if (!kvos::list_dir(folder, &entries)) return;
  for (const kvos::DirEntry& e : entries) {
    const std::string path = kvcore::path_join(folder, e.name);
    if (e.info.type == kvos::FileType::symlink) continue;
    if (e.info.type == kvos::FileType::directory) {
      std::vector<kvos::DirEntry> inner;
      kvos::list_dir(path, &inner);
      for (const kvos::DirEntry& f : inner)
        if (f.info.type != kvos::FileType::directory) kvos::remove_file(kvcore::path_join(path, f.name));
      kvos::remove_dir(path);
    } else {
      kvos::remove_file(path);
    }
  }
}

// Handed to the waiting thread, which owns and deletes it. The checker is only borrowed and has to
// outlive that thread.
struct Waiting {
  UpdateChecker* c;
  kvos::Process process;
};

void installer_wait(Waiting& w) {
  // Starts at 1 so that a wait that fails is reported like a failed installer and never as
  // success.
  int code = 1;
  if (!w.process.wait(-1, &code)) code = 1;
  if (code == 0)
    update_status_set(*w.c, "current", "none", "");
  else
    update_status_set(*w.c, "available", "launch_failed",
                      "the installer stopped (exit " + std::to_string(static_cast<unsigned>(code)) + ")");
  // Cleared after the final state is set, so whoever sees busy go false can already read the
  // outcome.
  w.c->busy.store(false);
}

void installer_wait_thread(Waiting* w) {
  // An exception leaving a detached thread would end the whole program, and busy would otherwise
  // stay set for good.
  try {
    installer_wait(*w);
  } catch (...) {
    w->c->busy.store(false);
  }
  delete w;
}

bool same_ignoring_case(std::string_view a, std::string_view b) { return kvcore::ascii_lower(a) == kvcore::ascii_lower(b); }

}  // namespace

InstallWorld install_world() {
  // The settings are read and logged once; each call then gets a copy with the process id filled
  // in.
  static const InstallWorld world = [] {
    InstallWorld w;
    w.organisation = setting("KORVANEL_UPDATE_PUBLISHER");
    w.root_sha1 = setting("KORVANEL_UPDATE_ROOT_SHA1");
    w.trust_store = setting("KORVANEL_UPDATE_TRUST_STORE");
    w.runner = setting("KORVANEL_INSTALLER_RUNNER");
    return w;
  }();
  InstallWorld w = world;
  w.own_pid = static_cast<int>(kvos::current_process_id());
  return w;
}

// Goes from the signature as a whole to its details: valid, made by the expected organisation,
// chained to the expected root, timestamped. error is written only on refusal.
bool publisher_check(const kvos::CheckedFile& file, const InstallWorld& world, std::string& error) {
  kvcore::AuthenticodePins pins{world.organisation, world.root_sha1, world.trust_store};
  kvcore::AuthenticodeSigner signer;
  kvcore::authenticode_check_file(file, pins, &signer);
  if (signer.trust_status != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "not validly signed (0x%08lx)", static_cast<unsigned long>(signer.trust_status));
    error = text;
    return false;
  }
  // Empty names are refused outright, since two empty ones would compare equal; without a
  // configured publisher no file passes.
  if (signer.organisation.empty() || world.organisation.empty() ||
      !same_ignoring_case(signer.organisation, world.organisation)) {
    error = "not signed by Korvanel's publisher";
    return false;
  }
  // A SHA-1 is 20 bytes, so 40 hex digits; an unset root has length 0 and is refused here too.
  if (world.root_sha1.size() != 40 || !same_ignoring_case(signer.root_sha1, world.root_sha1)) {
    error = "signed through an unexpected certificate chain";
    return false;
  }
  if (!signer.timestamped) {
    error = "the signature has no timestamp";
    return false;
  }
  return true;
}

bool installer_version_check(const kvos::CheckedFile& file, const std::string& version, std::string& error) {
  const kvcore::PeSource source = kvcore::pe_source_of(file);
  const std::optional<kvcore::PeVersion> fixed = kvcore::pe_version(source);
  const std::optional<kvcore::PeVersionStrings> names = kvcore::pe_version_strings(source);
  if (!fixed || !names) {
    error = "the installer has no version information";
    return false;
  }
  // A valid signature by the publisher doesn't tell one of its programs from another; these two
  // names do.
  if (names->product_name != "Korvanel" || names->file_description != "Korvanel Live PC update") {
    error = "not the Korvanel installer for this PC";
    return false;
  }
  const std::string text = fixed->file_text();
  // Compared as text and not with version_compare, so "1.02.0" would not match "1.2.0".
  if (text != version) {
    error = "the installer is version " + text + ", not " + version;
    return false;
  }
  return true;
}

std::string installed_copy_path(InstalledCopy which) {
  return which == InstalledCopy::plugin ? kvos::installed_receiver_path() : kvos::installed_program_path();
}

// The same comparison the autostart checks make for the plug-in's copy.
bool is_plugin_copy(std::string_view program_path) {
  return kvcore::is_installed_live_copy(kvcore::wide_from_utf8(program_path));
}

bool is_program_copy(std::string_view program_path) {
  const std::string copy = installed_copy_path(InstalledCopy::program);
  // Both sides must be non-empty, or an unknown program path would equal an unknown install path.
  return !program_path.empty() && !copy.empty() && same_ignoring_case(program_path, copy);
}

// Runs the install from start to finish on its own thread, leaving the outcome in the checker's
// state. Each refusal sets a state and returns; after a successful start the duty to clear busy
// passes to the thread that waits for the installer.
void update_install(UpdateChecker& c) {
  if (const char* why = c.safety()) {
    set_state(c, "deferred", why, "");
    return;
  }
  // Taken before update_check, which can replace the stored feed; afterwards there would be
  // nothing left to compare the new feed with.
  std::string remembered_version, remembered_sha;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    remembered_version = c.latest_version;
    remembered_sha = c.stored.sha256;
  }
  if (!update_check(c)) return;
  SignedFeed feed;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    // The rest works on this copy, so URL, size and hash stay those of one feed even if the stored
    // one is replaced meanwhile.
    feed = c.stored;
  }
  // With 1.3.0 remembered and 1.2.0 now in the feed, nothing is installed; the same goes when no
  // version was remembered.
  if (remembered_version.empty() || version_compare(feed.version, remembered_version) < 0) {
    set_state(c, "available", "none", "");
    return;
  }
  // The hash counts as well: the same version with another installer behind it has to be confirmed
  // again.
  if (feed.version != remembered_version || feed.sha256 != remembered_sha) {
    set_state(c, "available", "changed", "A different update was found. Check it, then press Update again.");
    return;
  }
  const std::string update_dir = kvcore::path_join(c.data_dir, "update");
  kvos::make_dirs(c.data_dir);
  // The result isn't looked at: the folder may exist already, and if it is missing, making the
  // private folder below fails.
  kvos::make_dir(update_dir);
  // Has to come before the emptying below, which would otherwise delete files wherever the link
  // leads.
  if (is_link(c.data_dir) || is_link(update_dir)) {
    set_state(c, "available", "launch_failed", "the update folder is a link");
    return;
  }
  empty_update_folder(update_dir);
  std::uint8_t random[8];
  if (!kvcore::random_bytes(random, sizeof random)) {
    set_state(c, "available", "launch_failed", "no random numbers");
    return;
  }
  // Eight random bytes give a name of 16 hex digits that can't be foreseen.
  const std::string folder = kvcore::path_join(update_dir, kvcore::hex_encode(random, sizeof random));
  if (!kvos::make_dir(folder)) {
    set_state(c, "available", "launch_failed", "couldn't make a private download folder");
    return;
  }
  {
    // Set under one lock so that a reader doesn't see the new state with the total of an earlier
    // download.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.state = "downloading";
    c.reason = "none";
    c.message.clear();
    c.downloaded.store(0);
    c.download_total = feed.size;
  }
  const std::string installer = kvcore::path_join(folder, k_installer_name);
  const std::string log = kvcore::path_join(folder, "setup.log");
  std::string error;
  bool fetched = false;
  {
    kvos::OpenOptions o;
    o.write = true;
    // create_new insists on a new file, so nothing already there is overwritten or continued.
    o.create = kvos::Create::create_new;
    o.share = kvos::Share::none;
    o.no_follow = true;
    kvos::File file = kvos::File::open(installer, o);
    kvcore::CngHash hash = kvcore::sha256_open_nothrow();
    if (file.valid()) {
      // One pass writes the file, feeds the hash and advances the counter.
      fetched = c.get(feed.url, nullptr, &file, feed.size, &hash, &c.downloaded, error, 30000);
      // Closing can be where a failed write shows up, so its result decides as well.
      if (!file.close()) fetched = false;
    }
    if (!fetched) {
      discard_download(installer, folder, c, "download_failed", error.empty() ? "couldn't save the download" : error);
      return;
    }
    // Checked before the hash so that a short download gets a message of its own.
    if (c.downloaded.load() != feed.size) {
      discard_download(installer, folder, c, "bad_package", "the download has the wrong size");
      return;
    }
    if (kvcore::sha256_finish_hex_quiet(hash) != feed.sha256) {
      discard_download(installer, folder, c, "bad_package", "the download doesn't match the signed update list");
      return;
    }
  }
  set_state(c, "downloading", "verifying", "");
  const InstallWorld world = c.install();
  // Called between the download and the reopening; whatever it does to the file is seen by the
  // second hash below.
  if (world.downloaded) world.downloaded(installer);
  // Held open (others may only read it) from the first proof until the start, so that what was
  // proved is what starts; closed before a refused download is deleted, which Windows does only
  // to a file nobody holds.
  std::optional<kvos::CheckedFile> held(kvos::CheckedFile::open(installer));
  const kvos::CheckedFile& file = *held;
  // Once this has run, file refers to a destroyed object, so callers have to return without
  // touching it.
  auto refuse = [&](const char* reason, const std::string& message) {
    held.reset();
    discard_download(installer, folder, c, reason, message);
  };
  if (!file.valid()) {
    refuse("bad_package", "couldn't reopen the download");
    return;
  }
  {
    // The first hash covered the bytes as they arrived; this one covers what is on disk, read
    // through the handle that later starts it.
    kvcore::CngHash again = kvcore::sha256_open_nothrow();
    std::int64_t count = 0;
    const bool read = file.read_all([&](const std::uint8_t* d, std::size_t n) {
      count += static_cast<std::int64_t>(n);
      kvcore::sha256_update_quiet(again, d, n);
      return true;
    });
    if (!read || count != feed.size || kvcore::sha256_finish_hex_quiet(again) != feed.sha256) {
      refuse("bad_package", "the saved download changed");
      return;
    }
  }
  if (!publisher_check(file, world, error) || !installer_version_check(file, feed.version, error)) {
    refuse("bad_package", error);
    return;
  }
  // Asked again because the download can outlast the feed. refuse leaves the state at "available",
  // so the real state has to be set after it.
  if (!(c.now() < feed.expires_unix)) {
    refuse("bad_feed", "");
    set_state(c, "untrusted", "bad_feed", "the update list expired during the download");
    return;
  }
  // The answer from the beginning may be outdated by now; this is the last moment to stop before
  // the installer runs.
  if (const char* why = c.safety()) {
    refuse(why, "");
    set_state(c, "deferred", why, "");
    return;
  }
  // The installer reads its own command line; a runner (where one is set) gets each switch as an
  // argument of its own, so nothing is parsed out of one text there.
  const std::string pid = std::to_string(world.own_pid);
  const std::vector<std::string> switches = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WAITPID=" + pid,
                                             "/WAITCLOSE=43200", "/LOG=" + log};
  // The log's path in the system's own form: a switch parser takes a '/' for the next switch.
  std::string log_native = log;
  for (char& ch : log_native)
    if (ch == '/') ch = kvos::path_separator;
  // The log path is quoted here because a space in it would split the single command line; the
  // separate arguments above need no quotes.
  const std::string tail = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WAITPID=" + pid + " /WAITCLOSE=43200  /LOG=\"" +
                           log_native + "\"";
  kvos::Process process;
  bool inside_job = false;
  if (!world.runner.empty())
    process = file.start_with(world.runner, switches);
  else
    process = file.start_itself(tail, folder, &inside_job);
  // The download isn't discarded on this path, as the user may be told to run it by hand; the next
  // install clears it away.
  if (!process.valid()) {
    // A job that forbids breaking away is an old plug-in's: only the user can run the installer.
    set_state(c, "available", "launch_failed",
              inside_job ? std::string("Korvanel in OBS is too old to update itself: close OBS and run ") + k_installer_name
                         : std::string("the installer didn't start"));
    return;
  }
  // Set before the waiting thread exists, or a quick installer's final state could be overwritten
  // with "installing".
  set_state(c, "installing", "waiting_close", "Close OBS to finish the update");
  auto* waiting = new Waiting{&c, std::move(process)};
  try {
    // Creating a thread can throw, and until it succeeds waiting still belongs to this function.
    std::thread(installer_wait_thread, waiting).detach();
  } catch (...) {
    // Nobody can wait for it: the state says what is known, and busy goes back.
    delete waiting;
    set_state(c, "available", "launch_failed", "the installer started, but Korvanel can't follow it");
    c.busy.store(false);
  }
}

void update_install_thread(UpdateChecker* c) {
  try {
    update_install(*c);
  } catch (...) {
    update_status_set(*c, "available", "launch_failed", "the installer didn't start");
  }
  std::lock_guard<std::mutex> lock(c->mutex);
  // In the "installing" state the waiting thread clears busy when the installer ends; in every
  // other state no one else is left to do it.
  if (c->state != "installing") c->busy.store(false);
}

}  // namespace kvsupport
