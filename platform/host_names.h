#pragma once
// The names this PC and its user go by: shown to the gaming PC, and recognised by redaction in logs.
#include <string>

namespace kvos {

// This computer's name as the network knows it (the host name), or the empty text when the system
// cannot tell.
std::string host_name();
// This computer's name: the host name up to its first dot; empty when it cannot be read.
std::string computer_name();
// The signed-in user's name: USER, else LOGNAME; empty when neither is set.
std::string user_name();

}  // namespace kvos
