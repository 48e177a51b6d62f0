// The edit relay's stand-in on the command line, for the obs-studio end-to-end scripts: reads and
// writes the plug-in's edit block the way the receiver's relay does.
//
//   kv_edit_relay open                      "ready", "absent" or "wrong_version"
//   kv_edit_relay state                     watches the state slot and prints its text once fresh
//                                           (waits up to 5 s), else "none"
//   kv_edit_relay post LETTER ENVELOPE BODY makes the receiver's main feed block and request channel
//                                           (the plug-in starts watching it), posts the request and
//                                           prints the answer slot's text for its ticket, else "none"
//   kv_edit_relay grant VALUE               sets the grant word by the relay's rule
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "testing/edit_relay_side.h"
#include "testing/receiver_side.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kv_edit_relay open|state|post LETTER ENVELOPE BODY|grant VALUE\n");
  return 2;
}

std::string wait_answer(const kvtest::EditRelaySide& relay, const kvtest::EditRelaySide::Posted& p, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    auto a = relay.read_answer();
    if (a && a->ticket_session == p.session && a->ticket_request == p.request) return a->text;
    kvos::sleep_ms(10);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string what = argv[1];
  kvtest::EditRelaySide relay;
  if (what == "open") {
    kvos::SharedMapping view;
    const kvtest::EditOpen o = relay.open(view, false);
    std::printf("%s\n", o == kvtest::EditOpen::ready ? "ready" : o == kvtest::EditOpen::absent ? "absent" : "wrong_version");
    return 0;
  }
  if (what == "state") {
    relay.watch();
    for (int waited = 0; waited < 5000; waited += 50) {
      if (auto st = relay.read_state()) {
        std::printf("%s\n", st->text.c_str());
        return 0;
      }
      kvos::sleep_ms(50);
    }
    std::printf("none\n");
    return 1;
  }
  if (what == "grant" && argc == 3) return relay.set_grant_word(std::strtoull(argv[2], nullptr, 10)) ? 0 : 1;
  if (what == "post" && argc == 5) {
    kvtest::ReceiverSide receiver;
    if (!receiver.start()) {
      std::printf("none\n");
      return 1;
    }
    const std::string text = std::string(argv[3]) + "\n" + argv[4];
    // The plug-in finds a new feed block within about a second; until then a post is not taken.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const kvtest::EditRelaySide::Posted p = relay.post(argv[2][0], text);
      if (!p.ok) {
        std::printf("%s\n", p.error.c_str());
        return 1;
      }
      const std::string answer = wait_answer(relay, p, 1500);
      if (!answer.empty()) {
        std::printf("%s\n", answer.c_str());
        return 0;
      }
    }
    std::printf("none\n");
    return 1;
  }
  return usage();
}
