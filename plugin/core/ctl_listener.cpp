/*
 * Accepts control connections on loopback and runs each one's session on a detached thread of its
 * own. The listener thread applies the connection limits and books a pending slot before it starts
 * a client thread; that thread then finds its slot by socket handle, runs the session and undoes
 * its entries in a fixed order. All of them share one Listener record, whose two tables have
 * separate mutexes and whose flags are atomic. Stopping goes the other way: raise the flag, join
 * the listener, shut the client sockets down, then wait a bounded time for the live count to reach
 * zero.
 */
#include "plugin/core/ctl_listener.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"
#include "plugin/core/ctl_pairing.h"
#include "plugin/core/ctl_session.h"
#include "plugin/core/event_log.h"
#include "plugin/core/plugin_log.h"

namespace kvplugin {
namespace {

constexpr std::uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

struct PeerSlot {
  kvos::SocketHandle socket = 0;  // 0: free
  std::uint32_t address = 0;
};

// Module-wide, static lifetime: detached connection threads may still touch it after unload gave
// up waiting for them.
struct Listener {
  std::atomic<bool> stop{false};
  std::atomic<int> live{0};
  std::thread thread;
  bool thread_started = false;
  // Guarded by the pairing mutex.
  std::array<kvos::SocketHandle, kCtlMaxLive> clients{};
  // Guarded by the peer table mutex; never held together with the pairing mutex.
  std::mutex peer_mutex;
  std::array<PeerSlot, kCtlPeerSlots> slots{};
};

// The record is allocated once and never freed, so no destructor at exit can take it away from a
// detached thread.
Listener& listener() {
  static Listener* l = new Listener;
  return *l;
}

// Compares the top `bits` bits: for a /10 both sides are shifted right by 22. `bits` must be 1 to
// 32, since a shift by 32 is undefined.
bool in(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

void clear_slot_of(kvos::SocketHandle socket) {
  Listener& l = listener();
  std::lock_guard<std::mutex> lock(l.peer_mutex);
  for (auto& s : l.slots)
    if (s.socket == socket) s = PeerSlot{};
}

void client_thread(kvos::TcpSocket socket, std::uint32_t peer) {
  Listener& l = listener();
  // Kept apart from the socket because it is the key under which both tables know this connection.
  const kvos::SocketHandle handle = socket.handle();
  CtlConn conn;
  conn.socket = &socket;
  conn.trusted = ctl_trusted_network(peer, socket.local_address());
  kvos::name_this_thread("korvanel-ctl-client");
  socket.set_no_delay(true);
  {
    std::lock_guard<std::mutex> lock(ctl_pairing().mutex);
    // A free entry exists because the table has kCtlMaxLive places and a leaving thread clears its
    // entry before it lowers the live count.
    for (auto& c : l.clients) {
      if (c == 0) {
        c = handle;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(l.peer_mutex);
    for (int i = 0; i < kCtlPeerSlots; ++i)
      if (l.slots[i].socket == handle) conn.peer_slot = i;
  }
  try {
    ctl_session(conn);
  } catch (const std::exception& e) {
    plugin_log_at(LOG_WARNING, "control: a connection ended on an error: %s", e.what());
  }
  // After a login the slot may already be free; peer_slot is then -1 and nothing is left to do.
  if (conn.peer_slot >= 0) ctl_peer_slot_release(conn);
  {
    std::lock_guard<std::mutex> lock(ctl_pairing().mutex);
    // Cleared before the socket closes, so that ctl_listener_stop cannot shut down a handle value
    // the system has since given to another socket.
    for (auto& c : l.clients)
      if (c == handle) c = 0;
  }
  socket.close();
  // Comes last because ctl_listener_stop takes a count of zero to mean the connections have
  // finished.
  l.live.fetch_sub(1);
}

void listener_thread(int port) {
  Listener& l = listener();
  kvos::name_this_thread("korvanel-ctl");
  kvos::ErrorCode error = kvos::err::none;
  kvos::TcpSocket server = kvos::TcpSocket::create(&error);
  if (!server.valid() || !server.bind_listen(kLoopback, static_cast<std::uint16_t>(port), 4, &error)) {
    plugin_log("control port %d unavailable (error %d): panel cannot connect", port, static_cast<int>(error));
    server.close();
    return;
  }
  while (!l.stop.load()) {
    kvos::TcpSocket conn;
    std::uint32_t peer = 0;
    // Any other result goes back to the loop's test, which is how a stop request gets noticed
    // while nobody connects.
    if (server.accept(500, &conn, &peer) != kvos::AcceptResult::accepted) continue;
    if (l.live.load() >= kCtlMaxLive) continue;  // closed as `conn` goes
    int free_slot = -1;
    bool same_address = false;
    {
      std::lock_guard<std::mutex> lock(l.peer_mutex);
      for (int i = 0; i < kCtlPeerSlots; ++i) {
        if (l.slots[i].socket == 0) {
          if (free_slot < 0) free_slot = i;
        } else if (l.slots[i].address == peer) {
          same_address = true;
        }
      }
      if (same_address || free_slot < 0) continue;
      // Filled before the thread starts, because client_thread looks for its own handle in this
      // table.
      l.slots[free_slot] = PeerSlot{conn.handle(), peer};
    }
    // Raised here and not in the new thread, so the next limit check already counts this
    // connection.
    l.live.fetch_add(1);
    // Read before the move: afterwards `conn` can no longer name the slot to clear.
    const kvos::SocketHandle handle = conn.handle();
    try {
      std::thread(client_thread, std::move(conn), peer).detach();
    } catch (const std::system_error&) {
      clear_slot_of(handle);
      l.live.fetch_sub(1);
      // `conn` was either moved into a thread that never ran (and closed it) or is closed here.
    }
  }
  server.close();
}

}  // namespace

bool ctl_trusted_network(std::uint32_t peer, std::uint32_t local) {
  if (in(peer, 0x64400000, 10)) return in(local, peer, 10) || in(local, 0x7f000000, 8);
  // Loopback, the private ranges 10/8, 172.16/12 and 192.168/16, and link-local 169.254/16. The
  // local address does not matter for these.
  return in(peer, 0x7f000000, 8) || in(peer, 0x0a000000, 8) || in(peer, 0xac100000, 12) ||
         in(peer, 0xc0a80000, 16) || in(peer, 0xa9fe0000, 16);
}

bool ctl_listener_start(int port) {
  Listener& l = listener();
  // A repeated start keeps the running listener; the new port is not looked at.
  if (l.thread_started) return true;
  l.stop.store(false);
  try {
    l.thread = std::thread(listener_thread, port);
    l.thread_started = true;
  } catch (const std::system_error&) {
    plugin_log_at(LOG_WARNING, "control: the listener thread could not be started: panel cannot connect");
    return false;
  }
  return true;
}

void ctl_listener_stop() {
  Listener& l = listener();
  // Must be set before the join, since the listener's loop ends only on this flag.
  l.stop.store(true);
  if (l.thread_started) {
    l.thread.join();
    l.thread_started = false;
  }
  {
    std::lock_guard<std::mutex> lock(ctl_pairing().mutex);
    // Only shut down here, which ends a blocked receive. The socket still belongs to its thread,
    // which closes it.
    for (kvos::SocketHandle c : l.clients)
      if (c != 0) kvos::shutdown_socket(c);
  }
  // 50 polls of 100 ms give the 5 s limit. After that the function returns even if connections are
  // still running.
  for (int polls = 0; polls < 50 && l.live.load() > 0; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool ctl_path_load(const std::string& config_dir, int port) {
  pair_json_load(config_dir);
  // Started after the pairing is loaded, so the first connection finds it. A failed start does not
  // change the result, which tells only whether the path is paired.
  ctl_listener_start(port);
  return ctl_paired();
}

void ctl_path_unload() { ctl_listener_stop(); }

bool ctl_stop_requested() { return listener().stop.load(); }

int ctl_live_connections() { return listener().live.load(); }

void ctl_peer_slot_release(CtlConn& conn) {
  if (conn.peer_slot < 0) return;
  Listener& l = listener();
  {
    std::lock_guard<std::mutex> lock(l.peer_mutex);
    l.slots[conn.peer_slot] = PeerSlot{};
  }
  // Makes a second release do nothing; otherwise the one at the thread's end could clear a slot
  // that a newer connection has taken.
  conn.peer_slot = -1;
}

}  // namespace kvplugin
