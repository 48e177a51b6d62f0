#include "plugin/module/dongle_hooks.h"

#include <cstdint>
#include <vector>

#include "plugin/card/onsets.h"
#include "plugin/dongle/dongle_brb.h"
#include "plugin/dongle/dongle_sync.h"
#include "receiver/output/brb_slate.h"

namespace kvmodule {
namespace {

// The dongle's Be Right Back picture is the slate with its default look and no picture of its own.
bool dongle_brb_draw(int width, int height, std::vector<std::uint8_t>& bgra) {
  return kvoutput::render_brb_slate(width, height, bgra, kvoutput::BrbSlateSettings{}, nullptr);
}

}  // namespace

void set_dongle_hooks() {
  kvdongle::KvdSyncDetectors detectors;
  detectors.flash_onsets = kvcard::detect_flash_onsets;
  detectors.beep_edges = kvcard::detect_beep_edges;
  kvdongle::set_dongle_sync_detectors(detectors);
  kvdongle::set_dongle_brb_drawer(dongle_brb_draw);
}

}  // namespace kvmodule
