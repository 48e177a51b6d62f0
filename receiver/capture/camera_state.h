#pragma once
// The control link's side of the camera gate: "cam.state" from the active gaming PC goes to the
// gate, and the gate keeps the camera words of the camera and mic block.
#include "receiver/bridge/rx_block.h"
#include "receiver/link/control_session.h"

namespace kvcapture {

// Answers "cam.state" on every control session (the other kinds go on to the handler before).
void camera_state_attach(kvlink::SessionServices& services);
// The camera and mic block the gate writes its words into; null while it is not mapped.
void camera_gate_attach_block(kvbridge::RxBlock* aux);

}  // namespace kvcapture
