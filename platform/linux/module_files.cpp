#include "platform/module_files.h"

namespace kvos {

const char* module_file_pattern() { return "*.so"; }

// ELF shared objects and programs have no version resource; a program tells its own version.
std::string file_version(const std::string&) { return {}; }

}  // namespace kvos
