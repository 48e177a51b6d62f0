/*
 * Loads, saves and uses the pairing key shared with one peer. pair_json_load fills the single
 * CtlPairing from pair.json, rewrites the file when a plain key or a missing id calls for it, and
 * ends by deriving the SRT passphrase. ctl_login_check later proves both sides hold that key and
 * sets up the line signer. The state is guarded by one non-recursive mutex, which the functions
 * here take themselves, so none that locks it may be called with it held. Temporary key material
 * is wiped before the functions return.
 */
#include "plugin/core/ctl_pairing.h"

#include <obs-data.h>
#include <util/platform.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/protect.h"
#include "plugin/core/event_log.h"
#include "plugin/core/plugin_log.h"
#include "plugin/core/srt_shared.h"
#include "receiver/core/crypto.h"
#include "receiver/core/ctl_labels.h"
#include "receiver/core/hex_base64.h"
#include "receiver/core/secrets.h"

namespace kvplugin {
namespace {

namespace labels = kvcore::ctl_labels;

// A label as its whole 32-byte message: the text, then zeros.
struct Padded {
  // The zeros after the text are part of the message and so of the HMAC result. The text has to
  // fit into padded_size, as the copy has no check of its own, and range() points into this
  // object, which must outlive its use.
  std::uint8_t bytes[labels::padded_size] = {};
  explicit Padded(std::string_view text) { std::memcpy(bytes, text.data(), text.size()); }
  kvcore::ByteRange range() const { return {bytes, sizeof bytes}; }
};

// Zeroes a key-sized buffer whatever way the function leaves.
struct Wiped {
  std::uint8_t bytes[32] = {};
  ~Wiped() { kvcore::wipe_bytes(bytes, sizeof bytes); }
};

std::string pair_json_path(const std::string& config_dir) { return config_dir + "/" + kPairJson; }

// Copies the value, since the pointer belongs to `data` and dies with its release. Longer text is
// cut to `max` bytes; the caller's cap of 128 for the plain key is above the 64 digits it needs,
// so a key of 65 digits keeps its wrong length and is refused.
std::string text_of(obs_data_t* data, const char* name, std::size_t max) {
  const char* v = obs_data_get_string(data, name);
  std::string s = v ? v : "";
  if (s.size() > max) s.resize(max);
  return s;
}

// The safe writer keeps the file it replaced as pair.json.bak; after a plain key was moved that
// backup still holds it in the clear, so it is overwritten and removed.
void scrub_backup(const std::string& path) {
  const std::string backup = path + ".bak";
  std::error_code ec;
  const auto size = std::filesystem::file_size(backup, ec);
  // With no backup there is no size to read, and nothing is left to do.
  if (ec) return;
  {
    // Opening for both reading and writing keeps the present contents, so the zeros go over them
    // from the first byte; opening for writing alone would cut the file to nothing first.
    std::fstream f(backup, std::ios::in | std::ios::out | std::ios::binary);
    if (f) {
      const std::string zeros(static_cast<std::size_t>(size), '\0');
      f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      f.flush();
    }
  }
  // The stream is closed by now, at the end of its block, as Windows won't remove a file that is
  // still open this way. The removal is tried even when the overwrite couldn't open the file.
  if (!std::filesystem::remove(backup, ec) || ec)
    plugin_log_at(LOG_WARNING, "could not remove %s: remove it by hand, it may hold the old pairing key",
               backup.c_str());
}

}  // namespace

CtlPairing& ctl_pairing() {
  static CtlPairing* p = new CtlPairing;  // the listener's sessions may still look at it late
  return *p;
}

bool ctl_paired() {
  CtlPairing& p = ctl_pairing();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.paired;
}

bool pair_json_save(const std::string& config_dir) {
  if (config_dir.empty()) return false;
  CtlPairing& p = ctl_pairing();
  std::string sealed_hex, peer, id;
  {
    // The state is copied under the lock and the disk work done after it, so a slow disk doesn't
    // hold up a login.
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.paired) {
      std::string blob;
      const bool ok = kvos::protect(kPairingDescription,
                                    std::string_view(reinterpret_cast<const char*>(p.key), sizeof p.key), &blob);
      if (!ok) {
        // Writing now would lose the key: the file keeps what it has.
        plugin_log_at(LOG_WARNING, "pair.json not saved: the pairing key could not be protected for this user");
        return false;
      }
      sealed_hex = kvcore::hex_encode_str(blob.data(), blob.size());
    }
    peer = p.peer;
    id = p.pc_id;
  }
  obs_data_t* data = obs_data_create();
  // The plain member is written empty on each save, which is what drops a legacy key from the
  // file. When unpaired, `key_dpapi` is empty as well.
  obs_data_set_string(data, "key", "");
  obs_data_set_string(data, "key_dpapi", sealed_hex.c_str());
  obs_data_set_string(data, "peer", peer.c_str());
  obs_data_set_string(data, "id", id.c_str());
  os_mkdirs(config_dir.c_str());
  // Writes pair.json.tmp first and then swaps it in, so a failed write leaves the old file in
  // place. The replaced file becomes pair.json.bak.
  const bool ok = obs_data_save_json_safe(data, pair_json_path(config_dir).c_str(), "tmp", "bak");
  obs_data_release(data);
  return ok;
}

// pair.json's members: "key_dpapi" (hex of a protected blob, either case) wins when it is non-empty
// and of even length; otherwise a legacy "key" of exactly 64 hex digits is taken and moved.
void pair_json_load(const std::string& config_dir) {
  CtlPairing& p = ctl_pairing();
  bool move_key = false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    // The old key goes before anything is read, so a file that is missing or doesn't open ends up
    // unpaired instead of leaving the last key in force.
    p.paired = false;
    kvcore::wipe_bytes(p.key, sizeof p.key);
  }
  if (config_dir.empty()) {
    srt_passphrase_update();
    return;
  }
  const std::string path = pair_json_path(config_dir);
  // Falls back to pair.json.bak when the main file can't be read; `data` is null when neither
  // gives an object.
  obs_data_t* data = obs_data_create_from_json_file_safe(path.c_str(), "bak");
  std::string peer, id;
  if (data) {
    std::string sealed_hex = text_of(data, "key_dpapi", 1 << 16);
    std::string plain_hex = text_of(data, "key", 128);
    std::lock_guard<std::mutex> lock(p.mutex);
    // Only an empty or odd-length value lets the legacy key have its turn. A blob of even length
    // that fails to decode or open leaves the path unpaired, even with a good plain key beside it.
    if (!sealed_hex.empty() && sealed_hex.size() % 2 == 0) {
      std::string blob(sealed_hex.size() / 2, '\0');
      std::string plain;
      if (kvcore::hex_decode_into(sealed_hex, reinterpret_cast<std::uint8_t*>(blob.data()), blob.size()) &&
          kvos::unprotect(blob, &plain) && plain.size() == sizeof p.key) {
        std::memcpy(p.key, plain.data(), sizeof p.key);
        p.paired = true;
      }
      kvcore::wipe_shrink(plain);
    } else if (plain_hex.size() == 64) {
      Wiped key;
      if (kvcore::hex_decode_into(plain_hex, key.bytes, sizeof key.bytes)) {
        std::memcpy(p.key, key.bytes, sizeof p.key);
        p.paired = true;
        // Only noted here: pair_json_save takes the mutex held at this point, so the move has to
        // wait until it is released.
        move_key = true;
      }
    }
    kvcore::wipe_string(plain_hex);
    peer = text_of(data, "peer", 63);
    id = text_of(data, "id", 39);
    obs_data_release(data);
  }
  bool new_id = false;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.peer = peer;
    if (id.empty()) {
      std::uint8_t bytes[8];
      // Eight random bytes make an id of 16 hex digits.
      if (kvcore::random_bytes(bytes, sizeof bytes)) id = kvcore::hex_encode_str(bytes, sizeof bytes);
      new_id = true;
    }
    p.pc_id = id;
  }
  if (new_id) {
    pair_json_save(config_dir);
    if (move_key) scrub_backup(path);
  } else if (move_key && pair_json_save(config_dir)) {
    // The file just replaced, with the plain key in it, is now the backup. After a failed save
    // this branch isn't entered, and the plain key stays in pair.json for the next load to move.
    scrub_backup(path);
    plugin_log("pairing key moved to DPAPI (pair.json no longer holds it in plain text)");
  }
  srt_passphrase_update();
}

// Two HMAC steps: the pairing key over the padded SRT label gives an intermediate key, and that
// key over the passphrase word gives 32 bytes. Their 64 hex digits are cut to the first 47. A
// failed HMAC gives an empty string.
std::string srt_passphrase_of(const std::uint8_t key[32]) {
  const Padded srt(labels::srt);
  Wiped c, d;
  if (!kvcore::hmac_sha256(key, 32, {srt.range()}, c.bytes) ||
      !kvcore::hmac_sha256(c.bytes, sizeof c.bytes, {labels::passphrase_word}, d.bytes))
    return {};
  std::string hex = kvcore::hex_encode_str(d.bytes, sizeof d.bytes);
  std::string out = hex.substr(0, 47);
  kvcore::wipe_string(hex);
  return out;
}

void srt_passphrase_update() {
  CtlPairing& p = ctl_pairing();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.paired) text = srt_passphrase_of(p.key);
  }
  // Runs for an unpaired state too, so an empty text replaces an earlier passphrase.
  srt_passphrase_store(text);
  kvcore::wipe_string(text);
}

bool ctl_login_check(std::string_view line, const std::uint8_t server_nonce[16], LineSigner* signer,
                     std::string* ok_line) {
  if (line.find("\"t\":\"auth2\"") == std::string_view::npos) return false;
  std::string ns, mac_hex;
  std::uint8_t client_nonce[16], given[32];
  // The nonce must be exactly 32 hex digits, 16 bytes, and the mac below 64 digits, 32 bytes; both
  // are checked before the key is touched.
  if (!ctl_member_string(line, "ns", 39, &ns) || ns.size() != 32 ||
      !kvcore::hex_decode_into(ns, client_nonce, sizeof client_nonce))
    return false;
  if (!ctl_member_string(line, "mac", 69, &mac_hex) || mac_hex.size() != 64 ||
      !kvcore::hex_decode_into(mac_hex, given, sizeof given))
    return false;

  // One tag byte opens each side's message. Without it the plug-in's proof would equal the
  // client's mac, since key and nonces are the same, and would prove nothing.
  const std::uint8_t client_tag = static_cast<std::uint8_t>(labels::client_tag[0]);
  const std::uint8_t server_tag = static_cast<std::uint8_t>(labels::server_tag[0]);
  const kvcore::ByteRange sn{server_nonce, 16}, cn{client_nonce, sizeof client_nonce};
  Wiped a, b, expected, proof;
  CtlPairing& p = ctl_pairing();
  {
    // Held until the signer is filled, so the check, the proof and the session key come from the
    // same pairing key.
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.paired) return false;
    const Padded login(labels::login), session(labels::session);
    if (!kvcore::hmac_sha256(p.key, sizeof p.key, {login.range()}, a.bytes) ||
        !kvcore::hmac_sha256(a.bytes, sizeof a.bytes, {{&client_tag, 1}, sn, cn}, expected.bytes))
      return false;
    // Compares in constant time, so the duration doesn't tell how many leading bytes matched. The
    // proof is computed only after this passes.
    if (!kvcore::ct_equal(expected.bytes, given, sizeof given)) return false;
    if (!kvcore::hmac_sha256(a.bytes, sizeof a.bytes, {{&server_tag, 1}, sn, cn}, proof.bytes) ||
        !kvcore::hmac_sha256(p.key, sizeof p.key, {session.range()}, b.bytes) ||
        !kvcore::hmac_sha256(b.bytes, sizeof b.bytes, {sn, cn}, signer->session_key))
      return false;
    // Counters and tags are set only once each HMAC has succeeded. The directions are the
    // plug-in's: it sends with the server tag and expects the client tag.
    signer->send_counter = signer->recv_counter = 0;
    signer->send_tag = server_tag;
    signer->recv_tag = client_tag;
  }
  *ok_line = "{\"t\":\"auth2.ok\",\"mac\":\"" + kvcore::hex_encode_str(proof.bytes, sizeof proof.bytes) + "\"}";
  return true;
}

}  // namespace kvplugin
