// The broker's offer pipe on Windows: one non-blocking instance that the loop polls between 5 ms
// waits for the stop request. The pipe's access list says who may come; the system itself answers
// "busy" to whoever comes while another client has its turn.
#include "camera/broker/broker.h"
#include "platform/clock.h"

namespace kvvc {

bool create_offer_pipe(BrokerObjects* b, const ObjectDescriptor&, const ObjectDescriptor& pipe_d,
                       kvos::ErrorCode* error) {
  b->pipe = kvos::win::OfferPipe::create(broker_pipe_name(b->test_mode), sizeof(BrokerOffer), pipe_d.grants, error);
  return b->pipe.valid();
}

void serve_offers(BrokerObjects* b, const std::function<bool(int)>& wait_stop) {
  using Pipe = kvos::win::OfferPipe;
  bool serving = false;
  std::uint64_t deadline = 0;
  while (!wait_stop(5)) {
    if (!serving) {
      const Pipe::Connect c = b->pipe.connect();
      if (c == Pipe::Connect::gone) {
        b->pipe.disconnect();  // it came and went before its offer: listen again
      } else if (c == Pipe::Connect::client) {
        // Counted before the write: a client that has its offer may already ask how many were served.
        b->served.fetch_add(1);
        if (b->pipe.write(&b->offer, sizeof b->offer)) {
          deadline = kvos::tick_ms() + 150;
          serving = true;
        } else {
          b->served.fetch_sub(1);
          b->pipe.disconnect();
        }
      }
      continue;
    }
    // The client's turn lasts until it writes or closes, or for 150 ms after its offer.
    if (b->pipe.read_byte() == Pipe::Read::nothing && kvos::tick_ms() < deadline) continue;
    b->pipe.disconnect();
    serving = false;
  }
}

}  // namespace kvvc
