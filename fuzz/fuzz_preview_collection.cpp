// The preparation and preview on random collections. Beyond "no crash": every refusal is one of the
// known texts, the previewed collection carries its new name, and no member outside the identity
// members (names, ids, the current scene) holds a secret text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "receiver/obsimport/setup_bundle.h"
#include "receiver/obsimport/setup_collection.h"
#include "receiver/obsimport/setup_preview.h"
#include "receiver/obsimport/setup_secrets.h"

namespace {

// Names the keys whose string value no_secret_left leaves untested. The match is exact and
// case-sensitive, and it holds at every depth, not just at the top of the collection.
bool identity(std::string_view key) {
  return key == "name" || key == "uuid" || key == "id" || key == "versioned_id" || key == "current_scene" ||
         key == "current_program_scene" || key == "current_transition";
}

// Walks the whole tree and tests each string from its parent, because only the parent knows the
// key. An array element has no key, so it is tested even in an array under "name". A bare string
// passed in as the root would go untested.
void no_secret_left(const kvobsimport::Json& v) {
  if (v.kind == kvobsimport::Json::k_array) {
    for (const kvobsimport::Json& e : v.values) {
      if (e.kind == kvobsimport::Json::k_string && kvobsimport::is_secret_value(e.text)) std::abort();
      no_secret_left(e);
    }
  } else if (v.kind == kvobsimport::Json::k_object) {
    // keys and values run in parallel: keys[i] names values[i].
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
      const kvobsimport::Json& m = v.values[i];
      if (m.kind == kvobsimport::Json::k_string && !identity(v.keys[i]) && kvobsimport::is_secret_value(m.text))
        std::abort();
      no_secret_left(m);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kvobsimport::Json collection;
  try {
    // A refusal here just ends the run; the refusals of the later steps have their texts checked.
    collection = kvobsimport::setup_json_parse(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  kvobsimport::SetupManifest manifest;
  manifest.collection_name = "Fuzz";
  manifest.media = {{"C:\\a.png", "media/a.png", 1, false, false}};
  kvobsimport::ObsInventory inventory;
  inventory.media_folder = "/stage/media";
  inventory.obs_version = "29.0.2";
  try {
    kvobsimport::setup_collection_prepare(collection);
    // The collection is moved from here on, so the checks below read p.collection.
    const kvobsimport::SetupPreview p = kvobsimport::preview_collection(manifest, std::move(collection), {}, inventory);
    if (p.collection.member("name").as_string() != p.collection_name) std::abort();
    no_secret_left(p.collection);
  } catch (const std::runtime_error& e) {
    // Only runtime_error is caught, so an out_of_range, for one, would escape and count as a
    // crash.
    const std::string what = e.what();
    if (what != "The setup's collection is not an OBS scene collection." && what != "Invalid version number." &&
        what != "No free name" && what != "No free file name")
      std::abort();
  }
  return 0;
}
