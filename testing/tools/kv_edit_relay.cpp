// The edit relay's stand-in on the command line, for the obs-studio end-to-end scripts: reads and
// writes the plug-in's edit block the way the receiver's relay does.
//
//   kv_edit_relay open                      "ready", "absent" or "wrong_version"
//   kv_edit_relay state                     watches the state slot and prints its text once fresh
//                                           (waits up to 5 s), else "none"
//   kv_edit_relay post LETTER ENVELOPE BODY makes the receiver's main feed block and request channel
//                                           (the plug-in starts watching it), posts the request and
//                                           prints the answer slot's text for its ticket, else "none"
//                                           (exit 1); posts again only a request OBS never took
//   kv_edit_relay grant VALUE               sets the grant word by the relay's rule
//   kv_edit_relay soundcheck ENVELOPE CONN CLIP OUT
//                                           one whole sound check from one receiver run: sets the
//                                           clip word to CONN, starts clip CLIP, polls until it is
//                                           ready, gets its 32 parts and writes their sound to OUT;
//                                           prints each answer but the parts' sound, exit 1 on a
//                                           refusal
//   kv_edit_relay repeat LETTER ENVELOPE BODY COUNT
//                                           posts the request COUNT times from one receiver run,
//                                           300 ms apart, and prints each answer on its own line
//   kv_edit_relay serve                     one receiver run for many requests: prints "serving",
//                                           then reads post, repeat and soundcheck commands from
//                                           stdin, one a line with their words split by tabs, and
//                                           prints each one's output and then "done RC"
// Letters m and b read the meters and sound-check slots, every other letter the answer slot.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "receiver/core/hex_base64.h"
#include "testing/edit_relay_side.h"
#include "testing/receiver_side.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kv_edit_relay open|state|post LETTER ENVELOPE BODY|grant VALUE|soundcheck ENVELOPE CONN CLIP OUT\n");
  return 2;
}

// One look at the slot a letter's answer goes to: the answer to ticket `p`, else empty.
std::string answer_to(const kvtest::EditRelaySide& relay, const kvtest::EditRelaySide::Posted& p, char letter) {
  auto a = letter == 'm' ? relay.read_meters() : letter == 'b' ? relay.read_soundcheck() : relay.read_answer();
  return a && a->ticket_session == p.session && a->ticket_request == p.request ? a->text : std::string{};
}

std::string wait_answer(const kvtest::EditRelaySide& relay, const kvtest::EditRelaySide::Posted& p, int ms,
                        char letter) {
  for (int waited = 0; waited < ms; waited += 10) {
    std::string a = answer_to(relay, p, letter);
    if (!a.empty()) return a;
    kvos::sleep_ms(10);
  }
  return {};
}

// Posts until the plug-in answers, and never posts again a request the plug-in may still answer.
// The plug-in takes nothing until it watches this receiver run (it gives up the last run's block
// only once that block has been quiet for seconds) and drops a request that waited too long for
// OBS's UI thread, silently both times; but on a busy machine a taken one can also be answered late,
// and posting that one again runs it twice (a second edit.open ends the first session, a second
// edit.close finds none). So a probe that changes nothing goes to another slot first, again until
// it is answered: then the plug-in watches this run and the request goes once. Unanswered after a
// quiet wait, it is probed for again: the probe overwrote the request, so once the probe is answered
// the request was either taken or never will be. Taken is not answered, though: OBS runs its queued
// UI tasks from inside its own collection switch, so while a restore switches collections the probe
// is answered first, the restore still running beneath it. So the request gets a generous while to
// answer before it counts as never taken and is posted again.
constexpr int kQuietMs = 1500;
constexpr int kRunningRequestMs = 30000;

// Probes until one is answered; meanwhile an answer to `p` (when given) ends the wait, in `answer`.
// false when no probe was answered, or a post failed (its error in `answer`).
bool probe_answered(const kvtest::EditRelaySide& relay, char letter, const kvtest::EditRelaySide::Posted* p,
                    std::string& answer) {
  const char probe_letter = letter == 'm' ? 'p' : 'm';
  // A local envelope: the plug-in refuses the probe at once, changing nothing.
  const std::string probe = "{\"kid\":\"\",\"gen\":0,\"grant\":0,\"ggen\":0,\"name\":\"\",\"local\":1}\n"
                            "{\"t\":\"edit.probe\",\"v\":1}";
  for (int probes = 0; probes < 40; ++probes) {
    const kvtest::EditRelaySide::Posted q = relay.post(probe_letter, probe);
    if (!q.ok) {
      answer = q.error;
      return false;
    }
    for (int waited = 0; waited < kQuietMs; waited += 10) {
      if (p && !(answer = answer_to(relay, *p, letter)).empty()) return true;
      if (!answer_to(relay, q, probe_letter).empty()) return true;
      kvos::sleep_ms(10);
    }
  }
  answer = "none";
  return false;
}

std::string ask(const kvtest::EditRelaySide& relay, char letter, const std::string& text) {
  std::string answer;
  if (!probe_answered(relay, letter, nullptr, answer)) return answer;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const kvtest::EditRelaySide::Posted p = relay.post(letter, text);
    if (!p.ok) return p.error;
    answer = wait_answer(relay, p, kQuietMs, letter);
    if (!answer.empty()) return answer;
    if (!probe_answered(relay, letter, &p, answer)) return answer;
    if (!answer.empty()) return answer;
    answer = wait_answer(relay, p, kRunningRequestMs, letter);
    if (!answer.empty()) return answer;
  }
  return "none";
}

int soundcheck(const kvtest::EditRelaySide& relay, bool served, const std::string& envelope, std::uint64_t conn,
               const std::string& clip, const char* out_path) {
  // Made only when none stands: ending one hands the channel no block.
  std::optional<kvtest::ReceiverSide> receiver;
  if (!served && !receiver.emplace().start()) receiver.reset();
  if ((!served && !receiver) || !relay.set_clip_word(conn)) {
    std::printf("none\n");
    return 1;
  }
  const std::string head = envelope + "\n{\"t\":\"edit.soundcheck\",\"v\":1,\"clip\":\"" + clip + "\",\"do\":\"";
  const auto step = [&](const std::string& act) { return ask(relay, 'b', head + act + "}"); };
  const auto refused = [](const std::string& a) { return a.find("\"state\"") == std::string::npos; };
  std::string a = step("start\"");
  std::printf("%s\n", a.c_str());
  // Five seconds of sound, polled well within the clip's keep-alive.
  for (int waited = 0; !refused(a) && a.find("\"ready\"") == std::string::npos && waited < 20000; waited += 300) {
    kvos::sleep_ms(300);
    a = step("poll\"");
  }
  std::printf("%s\n", a.c_str());
  std::string pcm;
  for (int part = 0; part < 32 && !refused(a); ++part) {
    a = step("get\",\"part\":" + std::to_string(part));
    const std::size_t at = a.find("\"pcm\":\"");
    std::string bytes;
    if (at == std::string::npos || !kvcore::base64_decode(a.substr(at + 7, 40000), bytes, 30000)) {
      std::printf("part %d: %s\n", part, a.substr(0, 200).c_str());
      relay.set_clip_word(0);
      return 1;
    }
    pcm += bytes;
  }
  if (!refused(a)) {
    a = step("poll\"");
    std::printf("%s\n", a.c_str());
  }
  relay.set_clip_word(0);
  if (refused(a)) return 1;
  std::ofstream(out_path, std::ios::binary).write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
  std::printf("parts 32, %zu bytes\n", pcm.size());
  return 0;
}


// One request command (post, repeat, soundcheck) from its words, words[0] the command. `served`: a
// receiver run of this process already stands; else the command makes its own for its length.
int request_command(const kvtest::EditRelaySide& relay, const std::vector<std::string>& words, bool served) {
  const std::string& what = words[0];
  if ((what == "post" && words.size() == 4) || (what == "repeat" && words.size() == 5)) {
    std::optional<kvtest::ReceiverSide> receiver;
    if (!served && !receiver.emplace().start()) {
      std::printf("none\n");
      return 1;
    }
    const std::string text = words[2] + "\n" + words[3];
    if (what == "post") {
      const std::string answer = ask(relay, words[1][0], text);
      std::printf("%s\n", answer.c_str());
      return answer.empty() || answer.front() != '{' ? 1 : 0;
    }
    for (long i = std::strtol(words[4].c_str(), nullptr, 10); i > 0; --i) {
      std::printf("%s\n", ask(relay, words[1][0], text).c_str());
      std::fflush(stdout);
      if (i > 1) kvos::sleep_ms(300);
    }
    return 0;
  }
  if (what == "soundcheck" && words.size() == 5)
    return soundcheck(relay, served, words[1], std::strtoull(words[2].c_str(), nullptr, 10), words[3],
                      words[4].c_str());
  return usage();
}

// The requests of a whole script from one receiver run: the plug-in moves to a new run only once the
// last one has been quiet for seconds, which every command of its own would cost again.
int serve(const kvtest::EditRelaySide& relay) {
  kvtest::ReceiverSide receiver;
  if (!receiver.start()) {
    std::printf("none\n");
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      words.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    const int rc = request_command(relay, words, true);
    std::printf("done %d\n", rc);
    std::fflush(stdout);
  }
  return 0;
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
  if (what == "serve" && argc == 2) return serve(relay);
  if (what == "post" || what == "repeat" || what == "soundcheck")
    return request_command(relay, std::vector<std::string>(argv + 1, argv + argc), false);
  return usage();
}
