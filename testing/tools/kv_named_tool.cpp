// Helper program for the named-object tests: holds or uses one named object in a process of its
// own, so that tests see what another process (or one that dies) leaves behind.
//
//   kv_named_tool hold-mapping NAME SIZE BYTE   creates the block, fills byte 0 with BYTE, prints
//                                               "created", holds it until killed
//   kv_named_tool hold-lock NAME                takes the lock, prints "held" (or "busy"), holds it
//   kv_named_tool hold-event NAME manual|auto   creates the event, prints "created", holds it
//   kv_named_tool set-event NAME COUNT          opens the event and sets it COUNT times; "set"
//   kv_named_tool give-away NAME UID            (as root) makes the shared object NAME belong to
//                                               user UID; "given" or "failed"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/named_objects.h"

namespace {

[[noreturn]] void hold_forever() {
  for (;;) kvos::sleep_ms(1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  if (cmd == "hold-mapping" && argc == 5) {
    kvos::ErrorCode e = 0;
    kvos::SharedMapping m = kvos::SharedMapping::create(
        argv[2], static_cast<std::size_t>(std::atoll(argv[3])), kvos::SharedMapping::IfLive::refuse, &e);
    if (!m) {
      std::printf("failed %u\n", e);
      return 1;
    }
    static_cast<unsigned char*>(m.data())[0] = static_cast<unsigned char>(std::atoi(argv[4]));
    std::printf("created\n");
    std::fflush(stdout);
    hold_forever();
  }
  if (cmd == "hold-lock" && argc == 3) {
    kvos::NamedLock lock = kvos::NamedLock::acquire(argv[2], 0);
    std::printf("%s\n", lock ? "held" : "busy");
    std::fflush(stdout);
    if (!lock) return 1;
    hold_forever();
  }
  if (cmd == "hold-event" && argc == 4) {
    kvos::NamedEvent ev = kvos::NamedEvent::create(argv[2], std::strcmp(argv[3], "manual") == 0);
    std::printf("%s\n", ev ? "created" : "failed");
    std::fflush(stdout);
    if (!ev) return 1;
    hold_forever();
  }
  if (cmd == "set-event" && argc == 4) {
    kvos::NamedEvent ev = kvos::NamedEvent::open(argv[2]);
    if (!ev) {
      std::printf("missing\n");
      return 1;
    }
    for (int i = 0; i < std::atoi(argv[3]); ++i) ev.set();
    std::printf("set\n");
    return 0;
  }
  if (cmd == "give-away" && argc == 4) {
    const std::string path = kvos::object_name(argv[2]);
    const auto uid = static_cast<uid_t>(std::atoll(argv[3]));
    const bool ok = kvos::object_name(argv[2]).size() > 0 && chown(path.c_str(), uid, uid) == 0;
    std::printf("%s\n", ok ? "given" : "failed");
    return ok ? 0 : 1;
  }
  return 2;
}
