#include "platform/adapters.h"

namespace kvos {

// The addresses themselves come from the kernel at once; what can stay silent is the category
// lookup over the system bus.
const char* network_answerer_name() { return "the network category lookup (NetworkManager, firewalld)"; }

}  // namespace kvos
