#pragma once
// One control connection of the receiver from the hello to its end: the login (link versions 2, 3
// and 4), then the loop that opens each sealed message, checks that the connection still speaks
// for a paired gaming PC, dispatches it by kind and seals the answer.
//
// The handlers that belong to other parts of the receiver (Be Right Back, checks, destinations,
// the scene edit relay, diagnostics...) reach the session through `SessionServices::handler`; the
// answers the session gives itself (inactive refusals, the status poll, the slate, the telemetry
// answers) are built here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "platform/clock.h"
#include "receiver/link/control_server.h"
#include "receiver/link/link_crypto.h"
#include "receiver/link/network.h"
#include "receiver/link/paired_pcs.h"
#include "receiver/link/pairing_exchange.h"
#include "receiver/link/rx_state.h"

namespace kvlink {

// What a handler is told about the message it answers.
struct MessageContext {
  std::string kid;
  std::uint64_t generation = 0;
  std::int32_t conn = 0;
  bool active = false;
  bool encrypted = false;
  bool v4 = false;
  bool private_path = false;
  LinkCrypto* crypto = nullptr;
  Conn* connection = nullptr;
  const LinkHandle* link = nullptr;
  std::int64_t* dest_counter = nullptr;  // the session's last accepted destinations counter
};

// What the status reply is built from besides the state record.
struct StatusInputs {
  kvrx::State* state = nullptr;
  const kvos::Clock* clock = nullptr;
};

// The status reply over the state and the OBS live-state block (status_reply.h).
std::string status_reply(const StatusInputs& in);

struct SessionServices {
  kvrx::State* state = nullptr;              // null: kvrx::state()
  const kvos::Clock* clock = nullptr;        // null: the system clock (also the Unix time of the cut-off)
  const std::atomic<bool>* stop = nullptr;   // null: kvrx::stop_requested
  PairingExchangeEnv pairing;                // the exchange a first "p2.start" runs
  // LinkV4; empty: link_v4_enabled().
  std::function<bool()> v4_enabled;
  // The network the receiver is bound to; empty: none.
  std::function<kvnet::BindChoice()> bound;
  // The status reply body over the state and the OBS live-state block.
  std::function<std::string(const StatusInputs&)> status_reply = kvlink::status_reply;
  // A kind owned by another part of the receiver. The reply to seal and send; an empty text when
  // the handler sent its own frames; nullopt ends the session (also: no handler for the kind).
  std::function<std::optional<std::string>(std::string_view kind, const std::string& message,
                                           const MessageContext& context)>
      handler;
  // Telemetry: the part inserted into the status reply of the active gaming PC, and the install id
  // ("" none). Empty: telemetry is not running.
  std::function<std::string(const std::string& poll, const std::string& kid)> telemetry_status;
  // The telemetry install id for "telemetry.id"; empty: no telemetry sender.
  std::function<std::string()> telemetry_id;
  // "telemetry.forget": (the id files are gone, the old id); empty: nothing to forget.
  std::function<std::pair<bool, std::string>()> telemetry_forget;
  // "telemetry.settings" of the active gaming PC on an encrypted link: true when the panel's
  // usage-sharing settings are being shown. Empty: the request is refused.
  std::function<bool()> telemetry_settings;
  // Be Right Back part of a status poll carrying "brb_v" (may throw); empty: none.
  std::function<std::string(const std::string& poll, const MessageContext& context)> brb_status;
  // Test cues and sync point in a status poll of the active gaming PC (its playback figures kept on
  // every link; "want_test" and "cue_tag" only on an encrypted login): the members for the reply.
  // `asked` and `why` are the connection's own memory of "want_test". Empty: none.
  std::function<std::string(const std::string& poll, const MessageContext& context, std::int64_t& asked,
                            std::string& why)>
      cue_status;
  // Run at every session end with the connection number (upload owner reset, edit detach...).
  std::function<void(std::int32_t conn)> on_session_end;
};

// Makes the handler answer dest.get and dest.set with the stream destinations store; every other
// kind goes on to the handler set before.
void dest_attach(SessionServices& services);

// The whole session; returns when it ends. Its clean-up runs on every end.
void control_session(Session& session, const SessionServices& services = {});

// The answers for message kinds whose subsystems this receiver does not have: each gets its honest
// refusal and the link stays up; nullopt for a kind that is not one of them (the session ends).
std::optional<std::string> unbuilt_feature_answer(std::string_view kind, const std::string& message,
                                                  const MessageContext& context);

// The "op" of a brbpic.* answer: the kind's text after "brbpic." (at most 12 characters) when it is
// all lower-case letters, else "".
std::string brbpic_op(std::string_view kind);

// The control link's logins, and the sessions ended by 30 s without a message, since the last
// call (both taken and cleared) for the status monitor's minute summary.
void take_link_counts(std::int64_t* logins, std::int64_t* quiet);

// The hello text of one connection.
std::string hello_text(const std::uint8_t* er, const std::uint8_t nr[16], bool pairing_open, bool remote);

}  // namespace kvlink
