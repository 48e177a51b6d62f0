#pragma once
// Loadable modules as this system names their files, and the version a program or module file
// carries: what a report lists of another program's modules.
#include <string>

namespace kvos {

// The file name pattern of a loadable module here ("*.dll" on Windows, "*.so" on Linux).
const char* module_file_pattern();
// The file version of a program or module from its version resource, as "major.minor.build.revision";
// empty when the file has none, cannot be read, or (Linux) the system's files carry no such record.
std::string file_version(const std::string& path);

}  // namespace kvos
