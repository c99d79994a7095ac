// A silent doorbell: the system's file events are not used here, and a
// waiter's own periodic look is all there is.
#include <thread>

#include "platform/doorbell.hpp"

namespace kilnet::platform {

Doorbell& Doorbell::operator=(Doorbell&& o) noexcept = default;
Doorbell::~Doorbell() = default;

Doorbell Doorbell::watch(const std::vector<std::filesystem::path>&) { return Doorbell(); }

void Doorbell::listen_to(size_t, bool) {}

std::vector<Ring> Doorbell::wait(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  return {};
}

}  // namespace kilnet::platform
