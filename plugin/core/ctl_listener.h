#pragma once
// The plug-in's control endpoint on 127.0.0.1:47801: the listening thread, one thread per accepted
// connection, the limits on connections (10 live, 4 not yet logged in, one of those per address),
// which peers count as being on the user's own network, and the bounded stop at unload.
#include <cstdint>
#include <string>

#include "platform/net.h"
#include "plugin/core/ctl_lines.h"

namespace kvplugin {

inline constexpr int kCtlMaxLive = 10;
inline constexpr int kCtlPeerSlots = 4;

// One connection's state, owned by its thread; the session reads and writes it.
struct CtlConn {
  kvos::TcpSocket* socket = nullptr;
  bool trusted = false;
  int peer_slot = -1;
  std::int32_t login_generation = -1;
  LineSigner* signer = nullptr;  // null while lines are plain
};

// Peer and local IPv4 addresses in host byte order.
bool ctl_trusted_network(std::uint32_t peer, std::uint32_t local);

// Starts the listener thread on 127.0.0.1:port; false when the thread could not be started (a
// port that cannot be bound is logged by the thread itself).
bool ctl_listener_start(int port);
// Sets the stop flag, joins the listener, shuts every client socket down and waits at most 5 s
// for the connections to end.
void ctl_listener_stop();
bool ctl_stop_requested();
// Connections whose thread runs.
int ctl_live_connections();
// The module's load steps of the control path: pair.json from `config_dir`, then the listener on
// `port`. True when the path is paired.
bool ctl_path_load(const std::string& config_dir, int port);
// The unload step: the listener's bounded stop.
void ctl_path_unload();
// Frees the connection's pending slot (after a login), so that the slots limit only connections
// that have not logged in.
void ctl_peer_slot_release(CtlConn& conn);

}  // namespace kvplugin
