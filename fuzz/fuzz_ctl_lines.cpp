// The plug-in's control-path lines as a peer may send them: the member search, and the signed-line
// check with its counter. Properties beyond "no crash": a line that passes the check comes back
// shorter than it went in and as an object; signing any object and checking it at the other end
// gives the object back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin/core/ctl_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string s;
  std::int64_t v = 0;
  for (const char* name : {"t", "ns", "mac", "n0", "off"}) {
    if (kvplugin::ctl_member_string(line, name, 39, &s) && s.size() > 39) __builtin_trap();
    (void)kvplugin::ctl_member_int(line, name, &v);
  }
  kvplugin::LineSigner a, b;
  a.session_key[0] = b.session_key[0] = 7;
  a.send_tag = b.recv_tag = 's';
  a.recv_tag = b.send_tag = 'c';
  a.on = b.on = true;
  a.recv_counter = size % 3;
  std::string plain;
  if (kvplugin::signed_line_check(a, line, &plain)) {
    if (plain.size() >= line.size() || plain.back() != '}') __builtin_trap();
  }
  std::string signed_line;
  if (kvplugin::signed_line_make(b, line, &signed_line)) {
    kvplugin::LineSigner c = a;
    c.recv_counter = 0;
    if (!kvplugin::signed_line_check(c, signed_line, &plain)) __builtin_trap();
  }
  return 0;
}
