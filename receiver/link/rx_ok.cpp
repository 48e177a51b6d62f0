/*
 * Keeps the setup-test marks in step with the pairing list and with their protected file. Marking
 * and pruning change the ids under the state mutex and raise rx_ok_revision; the saver compares
 * that number with the one it last saved. It copies the ids under the lock and does the file work
 * after releasing it. Loading needs paired_pcs filled first, because ids missing from that list
 * are dropped.
 */
#include "receiver/link/rx_ok.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/protect.h"
#include "receiver/core/files.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/log.h"
#include "receiver/core/secrets.h"
#include "receiver/link/pairing_store.h"
#include "receiver/link/rx_process.h"

namespace kvlink {

namespace {
constexpr std::string_view k_file = "receiver-rx-ok.bin";
constexpr std::string_view k_description = "Korvanel pairing";

// With the state lock held: drops ids of PCs no longer paired; true when any went.
bool prune(kvrx::State& st) {
  const std::size_t before = st.rx_ok_ids.size();
  std::erase_if(st.rx_ok_ids, [&](const std::string& id) {
    return std::none_of(st.paired_pcs.begin(), st.paired_pcs.end(),
                        [&](const kvrx::PairingRecord& p) { return p.kid == id; });
  });
  if (st.rx_ok_ids.size() == before) return false;
  ++st.rx_ok_revision;
  return true;
}
}  // namespace

void load_rx_ok(kvrx::State& st) {
  std::string text;
  std::vector<std::string> ids;
  const std::string path = kvcore::data_path(k_file);
  if (path.empty() || !kvcore::read_protected_file(path, 16384, &text)) return;
  const bool ok = parse_key_id_list(text, &ids);
  kvcore::wipe_string(text);
  if (!ok) return;
  std::lock_guard<std::mutex> l(st.mutex);
  st.rx_ok_ids = std::move(ids);
  // If this drops an id, the revision rises and the saver's next pass rewrites the file.
  prune(st);
}

bool mark_rx_ok(kvrx::State& st, const std::string& kid, std::uint64_t generation) {
  if (st.paired_pcs.empty() || !st.paired || !kvcore::is_hex16(kid) || st.paired_pcs.front().kid != kid ||
      generation != st.pairing_generation)
    return false;
  if (std::find(st.rx_ok_ids.begin(), st.rx_ok_ids.end(), kid) != st.rx_ok_ids.end()) return true;
  // New ids go to the back, so the front is the oldest mark.
  if (st.rx_ok_ids.size() >= k_rx_ok_max) st.rx_ok_ids.erase(st.rx_ok_ids.begin());
  st.rx_ok_ids.push_back(kid);
  ++st.rx_ok_revision;
  return true;
}

void RxOkSaver::save(kvrx::State& st, std::uint64_t now_ms) {
  std::string text;
  std::uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> l(st.mutex);
    prune(st);
    if (st.rx_ok_revision == saved_revision_ || now_ms < retry_at_) return;
    // Taken together with the text: a mark made during the write below raises the state's revision
    // past this one and is saved on the next pass.
    revision = st.rx_ok_revision;
    for (const auto& id : st.rx_ok_ids) text += id + "\n";
  }
  bool ok = true;
  // With no_save set the pass counts as a success, so the revision is recorded and no retry
  // starts.
  if (!kvrx::no_save.load()) {
    const std::string path = kvcore::data_path(k_file);
    if (path.empty()) {
      ok = false;
    } else if (text.empty()) {
      kvos::ErrorCode err = 0;
      ok = kvos::remove_file(path, &err) || err == kvos::err::file_not_found || err == kvos::err::path_not_found;
    } else {
      std::string blob;
      ok = kvos::protect(k_description, text, &blob) && kvcore::write_file_atomic_flush(path, blob);
    }
  }
  kvcore::wipe_string(text);
  saved_ok_.store(ok);
  if (ok) {
    saved_revision_ = revision;
    retry_at_ = 0;
  } else {
    retry_at_ = now_ms + k_rx_ok_retry_ms;
    kvlog::out("note: could not save the setup test result (retrying)\n");
  }
}

RxOkSaver& rx_ok_saver() {
  static RxOkSaver saver;
  return saver;
}

void save_rx_ok() { rx_ok_saver().save(kvrx::state(), kvos::tick_ms()); }

}  // namespace kvlink
