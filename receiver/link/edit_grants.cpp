#include "receiver/link/edit_grants.h"

#include <atomic>
#include <thread>

#include "platform/file.h"
#include "receiver/core/files.h"
#include "receiver/core/json.h"
#include "receiver/core/log.h"
#include "receiver/link/rx_process.h"

namespace kvlink {

namespace {

std::atomic<int> g_stop_threads{0};

bool exists(const std::string& path) {
  kvos::FileInfo info;
  return kvos::path_info(path, false, &info);
}

bool parse_grants(const std::string& text, EditGrantsRecord* out) {
  kvobsimport::Json j;
  if (!kvobsimport::json_parse_string(text, j)) return false;
  std::uint64_t v = 0;
  if (!j.member("v").as_int(v) || v != 1) return false;
  EditGrantsRecord r;
  j.member("next").as_int(r.next);
  const auto& list = j.member("grants");
  if (list.kind != kvobsimport::Json::k_array) return false;
  for (const auto& g : list.values) {
    EditGrant e;
    e.kid = g.member("kid").as_string();
    if (e.kid.empty()) return false;
    e.scope = g.member("scope").as_string();
    g.member("generation").as_int(e.generation);
    e.on = g.member("on").as_bool();
    g.member("since").as_int(e.since);
    r.grants.push_back(std::move(e));
  }
  *out = std::move(r);
  return true;
}

}  // namespace

EditGrants& edit_grants_store() {
  static EditGrants* store = [] {
    auto* s = new EditGrants;
    if (!kvrx::no_save.load()) s->path = kvcore::data_path("edit-grants.json");
    s->loaded = false;
    return s;
  }();
  return *store;
}

void EditGrants::load() {
  if (loaded) return;
  loaded = true;
  record = {};
  if (path.empty()) return;
  kvos::FileInfo info;
  if (!kvos::path_info(path, false, &info)) return;
  std::string text;
  if (info.type != kvos::FileType::regular || !kvcore::read_small_file(path, k_grants_file_limit, &text) ||
      !parse_grants(text, &record)) {
    record = {};
    quarantine();
    return;
  }
  if (exists(marker_path()))
    for (auto& g : record.grants) g.on = false;
}

bool EditGrants::get(const std::string& kid) const {
  for (const auto& g : record.grants)
    if (g.kid == kid) return g.on;
  return false;
}

std::string EditGrants::to_json(const EditGrantsRecord& r) {
  std::string out = "{\"v\":1,\"next\":" + std::to_string(r.next) + ",\"grants\":[";
  for (std::size_t i = 0; i < r.grants.size(); ++i) {
    const auto& g = r.grants[i];
    if (i) out += ',';
    out += "{\"kid\":" + kvobsimport::json_quote(g.kid) + ",\"scope\":" + kvobsimport::json_quote(g.scope) +
           ",\"generation\":" + std::to_string(g.generation) + ",\"on\":" + (g.on ? "true" : "false") +
           ",\"since\":" + std::to_string(g.since) + "}";
  }
  return out + "]}";
}

bool EditGrants::save(const EditGrantsRecord& r) const {
  return !path.empty() && kvcore::write_file_atomic_flush(path, to_json(r));
}

bool EditGrants::quarantine() {
  if (path.empty()) return false;
  bool ok = true;
  std::string kept;
  if (exists(path) && !kvcore::set_aside_file(path, "bad", &kept)) {
    // It could not be moved: at least make it hold no grant.
    ok = write_grants_in_place(*this);
    kvlog::out("Edit grants: %s is unreadable and could not be set aside; its grants were cleared in place\n",
               kvlog::text(path).c_str());
  } else if (!kept.empty()) {
    kvlog::out("Edit grants: %s was unreadable; kept as %s, and every edit grant is revoked\n",
               kvlog::text(path).c_str(), kvlog::text(kept).c_str());
  }
  return kvcore::write_file_atomic_flush(marker_path(), "revoked\n") && ok;
}

bool remove_edit_grant(EditGrants& store, const std::string& kid) {
  std::lock_guard<std::mutex> l(store.mutex);
  store.load();
  EditGrantsRecord copy = store.record;
  for (auto it = copy.grants.begin(); it != copy.grants.end(); ++it) {
    if (it->kid != kid) continue;
    copy.grants.erase(it);
    if (!store.save(copy)) {
      store.quarantine();
      return false;
    }
    store.record = std::move(copy);
    return true;
  }
  return true;
}

bool write_grants_in_place(EditGrants& store) {
  if (store.path.empty() || !exists(store.path)) return false;
  kvos::OpenOptions o;
  o.write = true;
  o.create = kvos::Create::open_existing;
  kvos::File f = kvos::File::open(store.path, o);
  if (!f.valid()) return false;
  const std::string text = EditGrants::to_json(store.record);
  return f.truncate(0) && f.write_all(text.data(), text.size()) && f.sync();
}

bool clear_revoked_marker(EditGrants& store) {
  if (store.path.empty() || !exists(store.marker_path())) return true;
  return kvos::remove_file(store.marker_path());
}

EditRelayServices& edit_relay_services() {
  static EditRelayServices services;
  return services;
}

int edit_stop_threads_running() { return g_stop_threads.load(); }

void revoke_edit_grant(const std::string& kid) {
  static std::mutex own_relay_lock;
  auto& relay = edit_relay_services();
  EditGrants& store = edit_grants_store();
  bool was_on = false;
  {
    std::lock_guard<std::mutex> l(store.mutex);
    store.load();
    was_on = store.get(kid);
  }
  {
    std::lock_guard<std::mutex> l(relay.relay_lock ? *relay.relay_lock : own_relay_lock);
    remove_edit_grant(store, kid);
    EditBlockView view;
    if (relay.open_edit_block && relay.open_edit_block(view)) {
      if (view.base && view.size >= k_edit_block_min_size) {
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(view.base + k_edit_block_word_a))
            .exchange(0);
        std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(view.base + k_edit_block_word_b))
            .exchange(0);
        if (relay.wake_edit_host) relay.wake_edit_host();
      }
      if (view.close) view.close();
    }
  }
  if (was_on || (relay.session_busy && relay.session_busy())) {
    ++g_stop_threads;
    std::thread([stop = relay.stop_session] {
      if (stop) stop();
      --g_stop_threads;
    }).detach();
  }
}

}  // namespace kvlink
