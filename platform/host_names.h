#pragma once
// The names this PC and its user go by: shown to the gaming PC, and recognised by redaction in logs.
#include <string>

namespace kvos {

// This computer's name as the network knows it (the host name), or the empty text when the system
// cannot tell.
std::string host_name();
// This computer's name: the host name up to its first dot; empty when it cannot be read.
std::string computer_name();
// The signed-in user's name: on Linux USER, else LOGNAME; on Windows the account's own name
// (GetUserNameW), whatever the environment says. Empty when it cannot be told.
std::string user_name();

}  // namespace kvos
