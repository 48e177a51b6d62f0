#include "platform/adapters.h"

namespace kvos {

// The adapter tables and the Network List Manager are Windows' own.
const char* network_answerer_name() { return "Windows"; }

const char* system_network_category_steps(bool trust) {
  return trust ? "Windows keeps whether a network is your home network: open Settings > Network & internet, choose this "
                 "network and set its network profile type to Private. A running Receiver moves onto it within 30 s."
               : "Windows keeps whether a network is your home network: open Settings > Network & internet, choose this "
                 "network and set its network profile type to Public.";
}

}  // namespace kvos
