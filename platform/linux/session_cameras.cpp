#include "platform/session_cameras.h"

#include <atomic>
#include <utility>
#include <string_view>

#include "platform/file.h"

namespace kvos {
namespace {

constexpr std::string_view kSuffix = ".cam";

// The list's folder, made owner-only when missing; empty when it is not this user's own.
std::string list_folder() {
  const std::string base = lock_folder();
  if (base.empty()) return {};
  const std::string session = local_session();
  const std::string folder = base + "/session-cameras" + (session.empty() ? "" : "-" + session);
  make_dir(folder);
  FileInfo info;
  if (!path_info(folder, false, &info) || info.type != FileType::directory || info.owner != current_user_id()) return {};
  if ((info.mode & 077) != 0 && !set_mode(folder, 0700)) return {};
  return folder;
}

std::string lock_name(const std::string& id) { return "Local\\KorvanelSessionCamera-" + id; }

std::string record_text(const SessionCameraRecord& r) {
  return "name=" + r.friendly_name + "\nsource=" + r.source_id + "\nlifetime=" + r.lifetime + "\naccess=" + r.access + "\n";
}

bool parse_record(std::string_view text, SessionCameraRecord* r) {
  int seen = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "name") r->friendly_name = value;
    else if (key == "source") r->source_id = value;
    else if (key == "lifetime") r->lifetime = value;
    else if (key == "access") r->access = value;
    else continue;
    ++seen;
  }
  return seen == 4;
}

bool read_small(const std::string& path, std::string* out) {
  File f = File::open(path, OpenOptions{.read = true, .no_follow = true});
  if (!f) return false;
  char buf[4096];
  const std::int64_t n = f.read_full(buf, sizeof buf);
  if (n < 0 || n == static_cast<std::int64_t>(sizeof buf)) return false;
  out->assign(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

SessionCamera SessionCamera::create(const SessionCameraRecord& record, ErrorCode* error) {
  static std::atomic<std::uint64_t> n{0};
  SessionCamera c;
  if (list_folder().empty()) {
    if (error) *error = err::access_denied;
    return c;
  }
  c.id_ = std::to_string(current_process_id()) + "-" + std::to_string(n.fetch_add(1) + 1);
  c.lock_ = NamedLock::acquire(lock_name(c.id_), 0, error);
  c.record_ = record;
  return c;
}

bool SessionCamera::start(ErrorCode* error) {
  if (!valid()) {
    if (error) *error = err::invalid_handle;
    return false;
  }
  const std::string folder = list_folder();
  if (folder.empty()) {
    if (error) *error = err::access_denied;
    return false;
  }
  const std::string path = folder + "/" + id_ + std::string(kSuffix);
  const std::string tmp = path + ".tmp";
  const std::string text = record_text(record_);
  File f = File::open(tmp, OpenOptions{.write = true, .create = Create::create_always, .no_follow = true}, error);
  if (!f || !f.write_all(text.data(), text.size(), error) || !f.close(error) || !move_replace(tmp, path, false, error)) {
    remove_file(tmp);
    return false;
  }
  listed_ = true;
  return true;
}

bool SessionCamera::remove(ErrorCode* error) {
  if (!listed_) return true;
  const std::string folder = list_folder();
  ErrorCode e = err::none;
  if (folder.empty() || (!remove_file(folder + "/" + id_ + std::string(kSuffix), &e) && e != err::file_not_found)) {
    if (error) *error = folder.empty() ? err::access_denied : e;
    return false;
  }
  listed_ = false;
  return true;
}

void SessionCamera::shutdown() {
  if (listed_) remove();
  listed_ = false;
  lock_.release();
}

std::vector<SessionCameraRecord> list_session_cameras() {
  std::vector<SessionCameraRecord> out;
  const std::string folder = list_folder();
  std::vector<DirEntry> entries;
  if (folder.empty() || !list_dir(folder, &entries)) return out;
  for (const DirEntry& e : entries) {
    const std::string& name = e.name;
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) continue;
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    const std::string path = folder + "/" + name;
    if (!NamedLock::held_elsewhere(lock_name(id))) {
      // Its creator ended without taking it off the list.
      remove_file(path);
      continue;
    }
    std::string text;
    SessionCameraRecord r;
    if (read_small(path, &text) && parse_record(text, &r)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kvos
