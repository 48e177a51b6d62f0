#pragma once
// The scene edit relay inside the receiver: its hooks over the request channel, the pairing state,
// the grants store and the plug-in's edit block, and its place in the control link (edit.*
// messages, the end of each connection) and in the panel state.
#include <cstdint>
#include <string>

#include "receiver/edit/edit_rx.h"
#include "receiver/link/control_session.h"

namespace kvrx {

// The editor host channel: each call opens the edit block, does one thing and unmaps it.
kvedrx::PostRc post_to_host(char letter, const std::string& text, const std::string& tag, const std::string& kid,
                            std::uint64_t generation, kvedrx::Ticket& ticket);
// Empties the request slot when it still holds the request of this ticket.
void forget_edit_request(const kvedrx::Ticket& ticket);
bool read_edit_answer_slot(std::uint32_t& a, std::uint32_t& b, std::string& text);
bool read_edit_meters_slot(std::uint32_t& a, std::uint32_t& b, std::string& text);
bool read_edit_soundcheck_slot(std::uint32_t& a, std::uint32_t& b, std::string& text);
std::string read_edit_state_slot();
bool set_edit_clip_word(std::int64_t value);
bool set_edit_grant_word(std::uint64_t value);
void wake_edit_host();
// Brings the grant word up to the active gaming PC's grant.
void notify_edit_host();
// 1 or 0 as the projector status says it is active, 0 when unavailable, -1 when unknown.
int projector_state_of(const std::string& status);

// The receiver's hooks for the relay.
void make_receiver_edit_rx(kvedrx::Rx& rx);
// Start-up: the relay's builder, the revocation's services and the panel's "edit" member.
void edit_relay_start();
// edit.* messages go to the relay; the end of a connection detaches its edit session.
void edit_relay_attach(kvlink::SessionServices& services);

}  // namespace kvrx
