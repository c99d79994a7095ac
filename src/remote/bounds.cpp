// The requester's bounds on each part of a job on a node.
#include "remote/bounds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace kilnet::remote {

namespace {

using std::chrono::milliseconds;

// Whole seconds print as seconds and anything else in milliseconds: 60000 gives "60s" and 1500
// gives "1500ms".
std::string span_text(milliseconds t) {
  const auto ms = t.count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// Negative spans become 0 instead of wrapping round in the unsigned conversion.
uint64_t ms_of(milliseconds t) { return t.count() > 0 ? static_cast<uint64_t>(t.count()) : 0; }

}  // namespace

// A zero slot wait or run limit is raised to one second, and the job begins in the Ordered part
// with the bytes heard by then.
RunBounds::RunBounds(std::string node, uint64_t wait_s, uint64_t run_s, const Patience& patience,
                     Clock::time_point ordered, uint64_t bytes)
    : node_(std::move(node)), wait_s_(std::max<uint64_t>(wait_s, 1)), run_s_(std::max<uint64_t>(run_s, 1)),
      p_(patience) {
  enter(Part::Ordered, ordered, bytes);
}

// Every part starts fresh: the silence clock, the Ending window and the once-only notice all
// restart at now, so time spent in an earlier part never counts against the next.
void RunBounds::enter(Part part, Clock::time_point now, uint64_t bytes) {
  part_ = part;
  part_at_ = now;
  bytes_ = bytes;
  heard_at_ = now;
  window_at_ = now;
  window_from_ = bytes;
  told_ = false;
}

void RunBounds::started(Clock::time_point now, uint64_t bytes) { enter(Part::Running, now, bytes); }

void RunBounds::exited(Clock::time_point now, uint64_t bytes) { enter(Part::Ending, now, bytes); }

std::optional<std::string> RunBounds::check(Clock::time_point now, uint64_t bytes, const Say& say) {
  // Any change in the count counts as hearing from the node and restarts the silence clock.
  if (bytes != bytes_) {
    bytes_ = bytes;
    heard_at_ = now;
    // After `exited` each stretch of silence is news: the bound moves with
    // what arrives.
    if (part_ == Part::Ending) told_ = false;
  }
  Clock::time_point until;
  if (part_ == Part::Ending) {
    // The window restarts only once window_bytes have arrived since it began. With 4096 bytes per
    // 60 s, 3000 bytes and then 2000 more restart it at the second arrival, while 3000 alone lets
    // it lapse.
    if (bytes - window_from_ >= p_.window_bytes) {
      window_at_ = now;
      window_from_ = bytes;
    }
    until = window_at_ + p_.window;
    if (now >= until)
      return fmt::format("{}: {} arrived in the last {} after the build ended, less than {}; gave up waiting", node_,
                         util::human_bytes(bytes - window_from_), span_text(p_.window),
                         util::human_bytes(p_.window_bytes));
  } else {
    // Ordered is bounded by the slot wait and Running by the run limit, each counted from entering
    // the part, plus the grace. A 0 s wait becomes 1 s, so with a 60 s grace the requester gives
    // up 61 s after ordering.
    const uint64_t given = part_ == Part::Ordered ? wait_s_ : run_s_;
    until = part_at_ + util::sat_seconds(given) + p_.grace;
    if (now >= until)
      return part_ == Part::Ordered
                 ? fmt::format("{}: the build had not started after a slot wait of {}s and {} more; gave up waiting",
                               node_, given, span_text(p_.grace))
                 : fmt::format("{}: the build had not ended after a run limit of {}s and {} more; gave up waiting",
                               node_, given, span_text(p_.grace));
  }
  // Before Ending the notice is said at most once per part, since told_ resets there only in
  // enter; the time left is rounded up to whole seconds.
  if (!told_ && now - heard_at_ >= p_.quiet) {
    told_ = true;
    if (say) {
      const char* unless = part_ == Part::Ordered   ? "the build starts"
                           : part_ == Part::Running ? "the build ends"
                                                    : "more arrives";
      say(fmt::format("{}: nothing heard for {}; kilnet gives up on it in {} unless {}", node_,
                      util::human_ms(ms_of(std::chrono::duration_cast<milliseconds>(now - heard_at_))),
                      util::human_ms(ms_of(std::chrono::ceil<std::chrono::seconds>(until - now))), unless));
    }
  }
  return std::nullopt;
}

}  // namespace kilnet::remote
