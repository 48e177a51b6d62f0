// The setup manifest's validation on hostile text. Beyond "no crash": every refusal is one of the
// known texts, and an accepted manifest keeps the documented limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "receiver/core/paths.h"
#include "receiver/core/text.h"
#include "receiver/obsimport/setup_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvobsimport::SetupManifest m;
  try {
    // Any exception other than runtime_error escapes the catch and ends the run as a crash.
    m = kvobsimport::setup_validate(text);
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // Refusals that begin with "Setup file: " may go on with any detail; the other four must match
    // in full.
    if (!what.starts_with("Setup file: ") && what != "Invalid JSON" && what != "Setup JSON is too complex." &&
        what != "Invalid setup JSON." && what != "Invalid setup JSON encoding or size.")
      std::abort();
    return 0;
  }
  if (m.media.size() > kvobsimport::k_setup_media_max_entries || m.profile_files.size() > 3) std::abort();
  // The limit is on the sum of all entries, so it is compared once, after the loop.
  std::uint64_t total = 0;
  for (const auto& e : m.media) {
    total += e.size;
    // Both tests are needed: the prefix alone would let "media/../x" through.
    if (!kvcore::is_safe_rel_path(e.bundle_path) || !e.bundle_path.starts_with("media/")) std::abort();
  }
  if (total > kvobsimport::k_setup_media_max_total) std::abort();
  for (const auto& p : m.plugins)
    if (p.module.empty() || p.module.size() > 128 || p.version.size() > 64) std::abort();
  // Letter case is ignored, so "Profile/Basic.INI" counts. Without a profile this file is not
  // required.
  if (m.has_profile) {
    bool basic = false;
    for (const auto& f : m.profile_files) basic = basic || kvcore::ascii_lower(f) == "profile/basic.ini";
    if (!basic) std::abort();
  }
  return 0;
}
