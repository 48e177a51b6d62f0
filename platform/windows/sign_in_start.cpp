#include "platform/sign_in_start.h"

namespace kvos {

// Windows' own settings and the receiver's Run value speak of starting with Windows.
const char* sign_in_start_name() { return "Start with Windows"; }

}  // namespace kvos
