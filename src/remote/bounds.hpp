#pragma once
// How long the requester waits on a node once a job is ordered. Each part
// of the job is bounded by what it was given: until `started` the slot wait
// and a grace; from `started` to `exited` the run limit and the grace (the
// node stops a build at its limit, so a node still busy past it is broken,
// stopped or cut off); after `exited` the artifacts and the result must keep
// moving, a few KiB in every minute, not a byte now and then. A stretch of
// silence is said once, with when kilnet will give up.
//
// A plain value: the caller passes the times and the count of bytes heard,
// so every rule can be checked without a clock of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kilnet::remote {

// The bounds beyond what the job itself was given.
struct Patience {
  // Added to the slot wait and to the run limit: the node's own steps
  // around them (checkout, stopping a build at its limit).
  std::chrono::milliseconds grace{60'000};
  // Silence this long is said, once per part of the job.
  std::chrono::milliseconds quiet{30'000};
  // After `exited`: at least `window_bytes` in every `window`.
  std::chrono::milliseconds window{60'000};
  uint64_t window_bytes = 4096;
  // A transfer that takes longer says how far it got this often.
  std::chrono::milliseconds progress_every{10'000};
};

class RunBounds {
 public:
  using Clock = std::chrono::steady_clock;
  using Say = std::function<void(const std::string&)>;

  // The job was ordered at `ordered`; `bytes` is the count heard by then.
  // A slot wait or run limit of 0 is a second, as on the node.
  RunBounds(std::string node, uint64_t wait_s, uint64_t run_s, const Patience& patience, Clock::time_point ordered,
            uint64_t bytes);

  void started(Clock::time_point now, uint64_t bytes);
  void exited(Clock::time_point now, uint64_t bytes);
  // Looks at the count of bytes heard so far: the give-up text once a bound
  // has passed, else nothing; the line about a silence goes to `say`.
  std::optional<std::string> check(Clock::time_point now, uint64_t bytes, const Say& say);

 private:
  enum class Part { Ordered, Running, Ending };
  void enter(Part part, Clock::time_point now, uint64_t bytes);

  std::string node_;
  uint64_t wait_s_, run_s_;
  Patience p_;
  Part part_ = Part::Ordered;
  Clock::time_point part_at_;
  // Bytes heard, and when the count last grew.
  uint64_t bytes_ = 0;
  Clock::time_point heard_at_;
  // The window after `exited`: where it began and the count then.
  Clock::time_point window_at_;
  uint64_t window_from_ = 0;
  bool told_ = false;  // the silence of this part (or stretch, after `exited`) was said
};

}  // namespace kilnet::remote
