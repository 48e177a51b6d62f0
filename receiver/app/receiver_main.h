#pragma once
// The receiver's main function, behind the program's entry.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvrx {

struct ReceiverOptions;
struct ProcessValues;

// The Remote lanes at start-up. The shipped program keeps the switch off (no Remote lane is
// served) and makes no invite; a build that turns it on may have one invite made at start and
// handed over in an owner-only file (JSON: "id", "gate", "bind", "code").
struct RemoteStart {
  bool remote_switch = false;
  std::string invite_file;
};
RemoteStart& remote_start();

// Start-up after the options are read, the run, and the shutdown. Gives the process exit code.
int run_receiver(const ReceiverOptions& options, ProcessValues& process);

// Whether the text of restart-hold.txt holds this PC to loopback: a positive decimal time in ms
// since 1601 that is not in the future and less than 120 s old. Garbage, or more than 31 bytes, never holds.
bool restart_hold_applies(std::string_view text, std::int64_t now_ms_1601);

// args[0] is the program; `hidden` asks for no window. Gives the process exit code.
int receiver_main(const std::vector<std::u16string>& args, bool hidden);

// The program's UTF-8 arguments as UTF-16 text.
std::vector<std::u16string> wide_args(int argc, const char* const* argv);

}  // namespace kvrx
