#pragma once
// The shared pieces the dongle source needs from other parts of the plug-in: the sync detectors of
// the capture card's checks and the Be Right Back slate's drawing. Set at the module's load.
namespace kvmodule {
void set_dongle_hooks();
}
