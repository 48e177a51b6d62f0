// The profile import on hostile files: the input is split into basic.ini and an encoder file at its
// first 0xFE byte. Beyond "no crash": the only refusal is the encoding one, the
// rewritten basic.ini has a Name line, every kept encoder file is a compact JSON object, and the
// profile always gets a name on this PC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "receiver/core/json.h"
#include "receiver/obsimport/setup_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\xFE');
  const std::string ini(text.substr(0, cut));
  const std::string encoder(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  kvobsimport::ImportedProfile p;
  try {
    p = kvobsimport::profile_import({{"basic.ini", ini}, {"streamEncoder.json", encoder}});
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "Unsupported OBS profile encoding.") std::abort();
    return 0;
  }
  if (p.files.empty() || p.files[0].name != "basic.ini") std::abort();
  if (p.files[0].content.find("Name=") == std::string::npos) std::abort();
  for (std::size_t i = 1; i < p.files.size(); ++i)
    if (kvobsimport::json_parse(p.files[i].content).kind != kvobsimport::Json::k_object) std::abort();
  kvobsimport::SetupPreview preview;
  kvobsimport::ObsInventory inventory;
  inventory.encoders = {"obs_x264"};
  kvobsimport::check_setup_profile(preview, p, inventory);
  if (preview.profile_files.empty() || preview.profile_name.empty()) std::abort();
  return 0;
}
