#include "platform/adapters.h"

namespace kvos {

// The adapter tables and the Network List Manager are Windows' own.
const char* network_answerer_name() { return "Windows"; }

}  // namespace kvos
