// A silent doorbell: the system's file events tell of no close, and a
// waiter's own periodic look is all there is. Written for a macOS port but
// never compiled here.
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
