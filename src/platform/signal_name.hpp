#pragma once
// The short names of signals, for messages about how a child ended: each
// system keeps its own table (Linux: signal_name_linux.cpp).
#include <string>

namespace kilnet::platform {

// "SIGTERM" for SIGTERM; "signal N" for a number the system has no name for.
std::string signal_name(int sig);

}  // namespace kilnet::platform
