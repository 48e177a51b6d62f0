#pragma once
// One connection of the plug-in's control path from its greeting to its end: the first line (a
// pairing start, an older sender, or the auth2 login), then signed request lines answered one by
// one from the command table.
#include <string>
#include <string_view>

#include "plugin/core/ctl_listener.h"

namespace kvplugin {

inline constexpr char kCtlVersion[] = "0.6.10";
inline constexpr int kCtlFirstLineMs = 3000;
inline constexpr int kCtlRequestMs = 30000;

// What a command answers: one line, then an optional binary payload sent as it is.
struct CtlReply {
  std::string line;
  std::string payload;
  bool ended = false;  // the command ran a stream on the connection: the session is over
};

// The only line reader and writer of a control connection; once the connection's signer is on
// they check and sign.
bool ctl_read_line(CtlConn& conn, std::string* line, int timeout_ms);
bool ctl_send_line(CtlConn& conn, std::string_view text);
// Sends all bytes, repeating the send; false when a send returned 0 or less.
bool ctl_send_all(kvos::TcpSocket& socket, const void* data, std::size_t n);

// The reply to one request line after login (`kind` is its "t").
void ctl_command(CtlConn& conn, std::string_view kind, std::string_view line, CtlReply* reply);

// Runs the session on the connection's socket until it is over; the caller closes the socket.
void ctl_session(CtlConn& conn);

// The subsystems that answer some kinds of this path: the USB capture dongle ("dongle.*") and the
// lip sync check ("lip.start", "lip.finish", "cams"), through the module's hooks; a module without
// them answers that the feature is not here.
void ctl_dongle_command(std::string_view kind, std::string_view line, CtlReply* reply);
void ctl_lip_command(std::string_view kind, std::string_view line, CtlReply* reply);

}  // namespace kvplugin
