#pragma once
// The one gaming PC the plug-in's control path trusts: its 32-byte pairing key, kept in pair.json
// in the module's config folder sealed with the user's protected storage; the auth2 login that
// proves the peer holds the same key; and the SRT passphrase derived from it.
//
// This path never pairs by itself. The key comes from an earlier install (or a test) that wrote
// pair.json; a plain legacy key found there is moved into protected storage at load.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "plugin/core/ctl_lines.h"

namespace kvplugin {

inline constexpr char kPairJson[] = "pair.json";
inline constexpr char kPairingDescription[] = "Korvanel pairing";
inline constexpr char kP2ClosedLine[] = "{\"t\":\"p2.closed\"}";
inline constexpr char kAuthFailLine[] = "{\"t\":\"auth.fail\"}";

struct CtlPairing {
  // The pairing mutex: guards everything here and the listener's client list.
  std::mutex mutex;
  std::uint8_t key[32] = {};
  bool paired = false;
  std::string peer;
  std::string pc_id;
  std::int32_t generation = 0;  // pairings stored during this OBS run: none on this path
};

CtlPairing& ctl_pairing();
bool ctl_paired();

// Reads pair.json from `config_dir` (see the rules in the .cpp), makes a PC id when there is none,
// moves a plain key into protected storage, and updates the SRT passphrase. An empty folder name
// leaves the path unpaired and writes nothing.
void pair_json_load(const std::string& config_dir);
// Writes pair.json from the pairing state; false when nothing was written.
bool pair_json_save(const std::string& config_dir);
// Derives the SRT passphrase from the key (empty when not paired) and pushes it out.
void srt_passphrase_update();
// The 47-character passphrase of a key.
std::string srt_passphrase_of(const std::uint8_t key[32]);

// The auth2 login on the first line, with the nonce the greeting carried. On success `signer` is
// filled (not yet on) and `ok_line` holds the "auth2.ok" line with the plug-in's proof.
bool ctl_login_check(std::string_view line, const std::uint8_t server_nonce[16], LineSigner* signer,
                     std::string* ok_line);

}  // namespace kvplugin
