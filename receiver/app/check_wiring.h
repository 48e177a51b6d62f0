#pragma once
// The stream and Music checks, the safe test cues and the sync point, wired into the receiver: the
// check driver over the real request channel, the control session's check.* kinds and status poll
// part, and the panel's POST /api/test.
#include "receiver/link/control_session.h"

namespace kvrx {

// Makes the session services answer the check kinds with the driver and give the status poll its
// test cue part; `av_check` is the continuous test mode of "--av-check".
void checks_attach(kvlink::SessionServices& services, bool av_check);
// POST /api/test: arms a run of safe test cues, or 409 {"error":why}; POST /api/musicfix: the Music
// check's routing fix and its undo; and the OBS generation the panel's Music check result is held to.
void set_test_cue_route();
// /api/card, the check handshake's card.sync.ack and status part, the card sync summary and the
// capture-card sound watch; `standalone`: the receiver runs the camera or playback without OBS.
void card_checks_start(bool standalone);

}  // namespace kvrx
