// The Remote lanes' readers of outside input: the inv.hello, rlogin and r4 messages, the opening of
// a sealed message by a V4Conn in each state, and the text of the Remote pairing file.
#include <cstdint>
#include <cstring>
#include <string>

#include "receiver/core/crypto.h"
#include "receiver/link/remote_live.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      kvrw::RemoteTable t;
      if (kvrw::parse_remote_bind_text(text, t)) {
        kvrw::RemoteTable back;
        if (!kvrw::parse_remote_bind_text(kvrw::remote_bind_state_text(t), back)) __builtin_trap();
      }
      break;
    }
    case 1: {
      std::uint8_t id[8], ns[16], mac[32];
      kvrw::read_inv_hello(text, id, ns, mac);
      break;
    }
    case 2:
    case 3: {
      kvr2::V4Conn v;
      kvcore::EcdhKeyPair pair;
      static const std::uint8_t nr[16] = {1};
      if (!kvcore::ecdh_p256_keypair(pair)) return 0;
      v.take_key_pair(pair, nr);
      if (data[0] % 5 == 3) {
        v.state = 2;
        v.peer_id = "0123456789abcdef";
        v.r4(text);
      } else {
        v.rlogin(text, [](const std::string&, bool, const std::uint8_t*, std::uint8_t key[32]) {
          std::memset(key, 7, 32);
          return true;
        });
      }
      break;
    }
    case 4: {
      kvr2::V4Conn v;
      v.state = 3 + (size % 4);
      v.role = static_cast<std::uint8_t>(1 + size % 3);
      const std::uint8_t master[32] = {9};
      v.crypto->v3 = v.crypto->v4 = 1;
      v.crypto->recv_chain.init(master, 'C', 'S', 4096);
      std::string out;
      v.open(text, &out);
      break;
    }
  }
  return 0;
}
