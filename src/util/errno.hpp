#pragma once
// The one text for an errno value, so that every message names a system
// error the same way.
#include <string>

namespace kilnet::util {

// The system's description ("No such file or directory"); "error N" for a
// number the system has no description for.
std::string errno_text(int e);
// The description with its number, as errors that travel between programs
// carry it: "Broken pipe (os error 32)".
std::string os_error_text(int e);

}  // namespace kilnet::util
