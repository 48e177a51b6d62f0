#pragma once
// How the camera's classes are found: the receiver asks whether the camera can be shown, the
// camera library's hosts load what is registered. Both read a class registration value the way the
// system's own readers do, so both answer alike for the same registry.
#include <string>

namespace kvvc {

// A class registration value qualifies as the system reads it: a text (plain or expandable) of 3
// to 1038 bytes and, when `expected` is given, equal to it without regard to case. `path` is below
// the classes' CLSID key ("{class}\InprocServer32"), read where the registrations are written.
bool registration_value_ok(const std::string& path, const std::string& name, const char* expected);

}  // namespace kvvc
