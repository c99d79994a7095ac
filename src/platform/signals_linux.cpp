#include "platform/signals.hpp"

namespace kilnet::platform {

// The kernel marks what the terminal's keys send as its own.
bool sent_by_a_process(const siginfo_t* info) noexcept { return info != nullptr && info->si_code != SI_KERNEL; }

}  // namespace kilnet::platform
