#pragma once
// The receiver's main function, behind the program's entry.
#include <string>
#include <vector>

namespace kvrx {

// args[0] is the program; `hidden` asks for no window. Gives the process exit code.
int receiver_main(const std::vector<std::u16string>& args, bool hidden);

// The program's UTF-8 arguments as UTF-16 text.
std::vector<std::u16string> wide_args(int argc, const char* const* argv);

}  // namespace kvrx
