#pragma once

namespace kilnet::platform {

// In a freshly forked child, before exec: every signal back to its default
// action and an empty signal mask, so the program starts as if from a shell
// and not with kilnet's ignored SIGPIPE or handlers' blocked signals.
// Async-signal-safe.
void reset_signals_in_child() noexcept;

}  // namespace kilnet::platform
