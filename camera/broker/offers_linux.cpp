// The broker's offer socket where the system has local sockets without access lists: the socket
// checks who came, and the waits sit in the socket calls.
#include "camera/broker/broker.h"
#include "platform/clock.h"

namespace kvvc {

bool create_offer_pipe(BrokerObjects* b, const ObjectDescriptor& ring_d, const ObjectDescriptor& pipe_d,
                       kvos::ErrorCode* error) {
  // Only the owner, the user and the frame server's account reach the pipe, each to take its offer.
  b->pipe = kvos::MessageSocket::listen_granted(broker_pipe_name(b->test_mode), 8, pipe_d.grants, error);
  if (!b->pipe) return false;
  b->admitted.clear();
  b->admitted.push_back(ring_d.owner_uid);
  for (const kvos::ObjectGrant& g : pipe_d.grants) b->admitted.push_back(g.uid);
  return true;
}

namespace {

void shut_out_waiting(BrokerObjects* b) {
  while (kvos::MessageSocket other = b->pipe.accept()) other.close();
}

}  // namespace

void serve_offers(BrokerObjects* b, const std::function<bool(int)>& wait_stop) {
  kvos::MessageSocket client;
  std::uint64_t deadline = 0;
  auto admitted = [b](const kvos::MessageSocket& s) {
    kvos::PeerIdentity who;
    if (!s.peer(&who)) return false;
    for (std::uint32_t uid : b->admitted)
      if (uid == who.uid) return true;
    return false;
  };
  // The waits sit in the socket calls, so a client is answered the moment it comes; the stop is
  // looked at between them.
  while (!wait_stop(0)) {
    if (!client) {
      kvos::MessageSocket next = b->pipe.accept(5);
      if (!next) continue;
      if (!admitted(next)) continue;  // closed at once: nobody else gets an offer
      // Counted before the send: a client that has its offer may already ask how many were served.
      b->served.fetch_add(1);
      deadline = kvos::tick_ms() + 150;
      if (next.send(&b->offer, sizeof b->offer)) {
        client = std::move(next);
      } else {
        b->served.fetch_sub(1);
      }
      continue;
    }
    // Serving: whoever else comes now is shut out at once and sees a busy broker.
    shut_out_waiting(b);
    std::uint8_t byte = 0;
    std::size_t got = 0;
    const auto r = client.receive(&byte, 1, 5, &got);
    if (r == kvos::MessageSocket::Receive::nothing && kvos::tick_ms() < deadline) continue;
    // It wrote, closed, failed, or its 150 ms are over. Whoever came during the turn is shut out
    // before the turn ends, however late this loop got to look (a busy machine can hold it off for
    // longer than a turn): the queue must not hand the next turn to a client that came while this
    // one held it, just as Windows' one-instance pipe answers such a client "busy".
    shut_out_waiting(b);
    client.close();
  }
}

}  // namespace kvvc
