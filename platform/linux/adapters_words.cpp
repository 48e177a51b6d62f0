#include "platform/adapters.h"

namespace kvos {

// The addresses themselves come from the kernel at once; what can stay silent is the category
// lookup over the system bus.
const char* network_answerer_name() { return "the network category lookup (NetworkManager, firewalld)"; }

// No category is kept per network here: the user's mark is what trusts a network.
const char* system_network_category_steps(bool) { return ""; }

}  // namespace kvos
