#pragma once
// The control session's Be Right Back messages: brbslate.set (the slate's look), brbpic.* (the stored picture), set_brb_active and
// brb.* (the presenter), and the status poll's "brb" part. Each session's picture upload and join
// mark live here beside it, keyed by its connection number, until its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/link/control_session.h"
#include "receiver/output/brb_state.h"

namespace kvoutput {

// The answer to a Be Right Back kind (the control session has already refused brbpic.* from a
// session that may not upload); nullopt for any other kind.
std::optional<std::string> brb_link_answer(BrbRuntime& rt, std::string_view kind, const std::string& message,
                                           const kvlink::MessageContext& context);
// The status poll's "brb" member value, or "".
std::string brb_poll_answer(BrbRuntime& rt, const std::string& poll, const kvlink::MessageContext& context);
// A session's end: its records go, and the receiver's upload when the session owned it.
void brb_link_session_end(BrbRuntime& rt, std::int32_t conn);

// Sets the control session's hooks for Be Right Back, keeping the handler and the end hook already
// set for the other kinds.
void brb_attach(kvlink::SessionServices& services);

}  // namespace kvoutput
