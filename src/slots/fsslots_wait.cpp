// Lock-file slots: the wait. A request that finds no free slot queues with
// a ticket and looks again whenever the doorbell rings (a slot released, a
// ticket come or gone) and at least every pass, trying to take its slots
// only when everyone earlier can still have theirs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/doorbell.hpp"
#include "util/saturating.hpp"
#include "slots/fsslots_parts.hpp"

namespace kilnet::slots {

using namespace fsslots::detail;
using util::sat_add32;

namespace fsslots::detail {

// How many slot files of each line's key are held now, whatever their
// index or note: a file being taken, whose note is not written yet, counts,
// and so does one whose holder could not write its note (a full disk).
// Probed with a shared lock, so lookers never hide a free slot from each
// other; a file that cannot be opened counts as held.
std::vector<uint32_t> busy_files(const fs::path& locks, const std::vector<const ResourceReq*>& lines) {
  std::vector<std::string> suffixes;
  for (const auto* line : lines) suffixes.push_back("." + fsslots::slug(line->key) + ".lock");
  std::vector<uint32_t> busy(lines.size(), 0);
  std::error_code ec;
  fs::directory_iterator it(locks, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos ||
        !std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string_view rest = std::string_view(name).substr(dot);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (rest != suffixes[i]) continue;
      Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      const bool held = fd ? ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 : errno != ENOENT;  // ENOENT: removed meanwhile
      if (held) busy[i] = sat_add32(busy[i], 1);
      break;
    }
  }
  return busy;
}

}  // namespace fsslots::detail

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<FsGrant, FsFailure>;

Outcome failed(std::string text) { return std::unexpected(FsFailure{FsFailure::Failed, {}, std::move(text)}); }

// Whether a waiter may try now: every key must have more free slots than
// earlier waiters want of it, so whatever this waiter takes leaves one for
// each of them. Answers nothing when it may, else the "<key> n/c busy" text
// of the first key without room (empty when earlier waiters fill it).
std::optional<std::string> room_for(const fs::path& locks, const std::vector<const ResourceReq*>& lines,
                                    const Standing& ahead, const Sizing& sizing) {
  std::vector<uint32_t> caps;
  for (size_t i = 0; i < lines.size(); ++i) {
    caps.push_back(sizing.cap(*lines[i]));
    if (ahead.per_line[i] >= caps.back()) return std::string();  // no slot file need be looked at
  }
  const std::vector<uint32_t> busy = busy_files(locks, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint32_t taken = sat_add32(sizing.foreign_of(lines[i]->key), busy[i]);
    if (sat_add32(taken, clamp32(ahead.per_line[i])) >= caps[i]) return busy_text(lines[i]->key, taken, caps[i]);
  }
  return std::nullopt;
}

// A name that sorts after every ticket's (they begin with digits): the
// place of a waiter without a ticket, behind everyone.
constexpr std::string_view kAfterEveryTicket = "\x7f";

// The longest a waiter without a doorbell goes without looking again,
// whatever its pass.
constexpr std::chrono::milliseconds kSilentPass{250};

// The name a ticket gets once written in full, from the name it is written
// under (".<name>.tmp"); empty for any other name.
std::string arriving_ticket(const std::string& name) {
  if (name.size() <= 5 || name.front() != '.' || !name.ends_with(".tmp")) return {};
  return name.substr(1, name.size() - 5);
}

// Whether fewer earlier waiters want each of the lines' keys than it has
// slots: only then can this waiter's turn come with the next release.
bool near_front(const Standing& ahead, const std::vector<const ResourceReq*>& lines, const Sizing& sizing) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (ahead.per_line[i] >= sizing.cap(*lines[i])) return false;
  return true;
}

// What a waiter heard while it listened.
struct Heard {
  bool sweep = false;     // the next look also sweeps the queue
  bool released = false;  // a slot file was closed
};

// Waits for what could change this waiter's lot, at most until the next
// pass or the time limit. Most rings cannot: a slot freed while more
// earlier waiters want each of its keys than the key has slots, or a later
// ticket coming or going. Those are heard without touching the folders, so
// a long queue is not woken all at once by every release. Answers whether
// the next look is to sweep the queue for gone waiters (no ring within the
// pass, rings lost); `closed_tickets` gets tickets closed by their waiter
// that may still be there (a killed waiter). With `soon`, a look is due
// after that long even without a ring.
Heard listen(platform::Doorbell& bell, QueueView& view, const std::string& own_name,
             const std::vector<const ResourceReq*>& lines, const Sizing& sizing,
             std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit,
             std::chrono::milliseconds pass, std::optional<std::chrono::milliseconds> soon,
             std::vector<std::string>& closed_tickets) {
  using Clock = std::chrono::steady_clock;
  closed_tickets.clear();
  const auto listening = Clock::now();
  const auto until = soon ? std::min(pass, *soon) : pass;
  for (;;) {
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(limit - (now - start), until - (now - listening)));
    if (left.count() <= 0) return {.sweep = !soon};
    const auto rings = bell.wait(left);
    if (rings.empty()) return {.sweep = !soon};
    bool look = false, released = false, earlier_gone = false;
    for (const auto& r : rings) {
      if (r.kind == platform::Ring::Lost) return {.sweep = true};
      if (r.folder == 0) {  // a slot file released
        look = released = true;
        continue;
      }
      if (const std::string coming = arriving_ticket(r.name); !coming.empty()) {
        look = look || coming < own_name;  // an earlier ticket arriving late: its keys are unknown
      } else if (r.kind == platform::Ring::Removed) {
        earlier_gone = earlier_gone || (r.name < own_name && view.knows(r.name));
        view.forget(r.name);
      } else if (view.knows(r.name) && r.name < own_name) {
        closed_tickets.push_back(r.name);
        look = true;
      }
    }
    if (!look && !earlier_gone) continue;
    // Only a waiter that every key could have room for has a reason to look.
    if (closed_tickets.empty() && !near_front(standing(view.listing(), own_name, lines, sizing), lines, sizing))
      continue;
    return {.released = released};
  }
}


// Nobody waits for any of these keys: a free slot is taken at once,
// without a ticket, whose writing and removal are most of an uncontended
// wait. A waiter whose ticket lands meanwhile came at the same moment;
// the flock decides between the two. Nothing when the request must queue.
std::optional<Outcome> take_uncontended(const FsSlots& slots, const AcquireReq& req,
                                        const std::vector<const ResourceReq*>& lines, const Sizing& sizing) {
  QueueView view;
  if (standing(view.listed(slots.queue), std::string(kAfterEveryTicket), lines, sizing).earlier != 0)
    return std::nullopt;
  auto got = slots.take(req, sizing.capacity, sizing.foreign);
  if (!got) return failed(std::move(got.error()));
  if (auto* g = std::get_if<FsGrant>(&*got)) return std::move(*g);
  return std::nullopt;
}

// One request's wait in the queue, from its ticket to a grant or the end.
class Waiter {
 public:
  Waiter(const FsSlots& slots, const AcquireReq& req, const Sizing& sizing,
         std::vector<const ResourceReq*> lines, std::chrono::milliseconds limit, const ProgressFn& progress)
      : slots_(slots), req_(req), sizing_(sizing), lines_(std::move(lines)), limit_(limit), progress_(progress) {}

  // Takes its place in the queue: the ticket of `place`, or a new one. A
  // full disk takes no new ticket, but the slot files that exist still
  // lock: waiting without a ticket keeps the capacity. Such a waiter stands
  // behind every ticket there is (its name sorts after all of them), and
  // others cannot see it, so it may be passed over or go before waiters that
  // came after it, until the disk has room: then it takes its ticket, named
  // by its first arrival, and with it its place. Answers any other failure.
  std::optional<std::string> queue(std::optional<FsPlace> place);

  Outcome wait();

 private:
  void renew_silent_bell();
  void retry_ticket();
  // Lists the queue (sweeping it when due) and answers where this waiter stands.
  Standing look(WaitState& st);
  // Tries to take the slots when this waiter's turn may have come; a grant,
  // or slots that cannot be used, end the wait.
  std::optional<Outcome> attempt(const Standing& ahead);
  void describe(const Standing& ahead, WaitState& st) const;
  // Ends the wait at its limit, and tells the progress callback (at most
  // once a second), which may end it too.
  std::optional<Outcome> report(WaitState& st);
  // "busy/capacity" of the first requested key.
  std::string slots_text() const;
  void start_listening();
  void back_off() const;
  void listen_for_turn(const Standing& ahead);

  const FsSlots& slots_;
  const AcquireReq& req_;
  const Sizing& sizing_;
  const std::vector<const ResourceReq*> lines_;
  const std::chrono::milliseconds limit_;
  const ProgressFn& progress_;

  std::unique_ptr<Ticket> ticket_;  // none while no ticket could be written
  std::string own_name_{kAfterEveryTicket};
  Clock::time_point start_;
  std::optional<Clock::time_point> last_call_;
  // Set up after the first look fails, and followed by another look at
  // once: a release before the watch began is seen by that look, any
  // later one rings. An acquire that is granted at once never needs it.
  std::optional<platform::Doorbell> bell_;
  QueueView view_;
  bool sweep_ = true;  // also look for tickets of waiters that are gone
  int misses_ = 0;     // tries in a row that found no slot
  std::vector<std::string> closed_tickets_;
  Heard heard_;
  bool listening_to_releases_ = true;
  bool tried_ = false;               // this look tried to take the slots
  std::optional<std::string> full_;  // a key without room, when that is why it waits
};

std::optional<std::string> Waiter::queue(std::optional<FsPlace> place) {
  if (place) {
    ticket_ = std::make_unique<Ticket>(std::move(place->path), std::move(place->fd));
  } else if (auto written = write_ticket(slots_.queue, req_)) {
    ticket_ = std::move(*written);
  } else if (const int e = written.error().err; e == ENOSPC || e == EDQUOT) {
    if (slots_.announce)
      slots_.announce(fmt::format("cannot queue for a slot ({}): waiting for a free slot without a place in the "
                                  "queue, so first come may not be first served",
                                  written.error().text));
  } else {
    return std::move(written.error().text);
  }
  if (ticket_) own_name_ = ticket_->path.filename().native();
  return std::nullopt;
}

Outcome Waiter::wait() {
  start_ = Clock::now();
  for (;;) {
    renew_silent_bell();
    retry_ticket();
    WaitState st;
    const Standing ahead = look(st);
    if (auto end = attempt(ahead)) return std::move(*end);
    describe(ahead, st);
    if (auto end = report(st)) return std::move(*end);
    if (!bell_) {
      start_listening();
      continue;
    }
    back_off();
    listen_for_turn(ahead);
  }
}

// No doorbell could be had (the user's watches all in use by other
// programs): asked for again before each look, so that a waiter
// hears releases again once one is free, instead of only looking on
// its passes for the rest of its wait. Set up before the look, a
// release after it rings.
void Waiter::renew_silent_bell() {
  if (!bell_ || !bell_->silent()) return;
  bell_ = platform::Doorbell::watch({slots_.locks, slots_.queue});
  listening_to_releases_ = true;
}

void Waiter::retry_ticket() {
  if (ticket_) return;
  auto again = write_ticket(slots_.queue, req_);
  if (!again) return;
  ticket_ = std::move(*again);
  own_name_ = ticket_->path.filename().native();
  if (slots_.announce) slots_.announce("the disk has room again: queued for a slot in the place of its first arrival");
}

Standing Waiter::look(WaitState& st) {
  auto listing = sweep_ ? view_.swept(slots_.queue) : view_.listed(slots_.queue);
  // A ticket closed but still there: its waiter was killed. Swept now,
  // so that it does not hold up everyone behind it until the next pass.
  if (!sweep_ && any_listed(listing, closed_tickets_)) listing = view_.swept(slots_.queue);
  st.total = clamp32(listing.size());
  return standing(listing, own_name_, lines_, sizing_);
}

std::optional<Outcome> Waiter::attempt(const Standing& ahead) {
  full_.reset();
  tried_ = ahead.earlier == 0 && !bell_;  // the first look of the head of the queue: simply try
  if (!tried_) {
    full_ = room_for(slots_.locks, lines_, ahead, sizing_);
    tried_ = !full_;
  }
  if (!tried_) {
    misses_ = 0;
    return std::nullopt;
  }
  auto got = slots_.take(req_, sizing_.capacity, sizing_.foreign);
  if (!got) return failed(std::move(got.error()));
  if (auto* g = std::get_if<FsGrant>(&*got)) return std::move(*g);
  if (ahead.earlier == 0) full_ = std::get<std::string>(*got);
  ++misses_;
  return std::nullopt;
}

void Waiter::describe(const Standing& ahead, WaitState& st) const {
  if (ahead.earlier > 0) {
    st.waiting_for = {fmt::format("behind {} earlier request(s)", ahead.earlier)};
    st.position = clamp32(ahead.earlier + 1);
  } else {
    st.waiting_for = {full_.value_or("")};
    st.position = 1;
  }
}

std::optional<Outcome> Waiter::report(WaitState& st) {
  const auto now = Clock::now();
  const bool timed_out = now - start_ >= limit_;
  const bool due = !last_call_ || now - *last_call_ >= std::chrono::seconds(1);
  if ((timed_out || due) && !req_.resources.empty()) st.slots = slots_text();
  // Without its own ticket in the listing (none could be written), the
  // waiter still counts itself among those waiting.
  st.total = std::max(st.total, st.position);
  if (timed_out) return std::unexpected(FsFailure{FsFailure::TimedOut, std::move(st), {}});
  if (due) {
    last_call_ = now;
    if (progress_ && !progress_(st)) return std::unexpected(FsFailure{FsFailure::Stopped, std::move(st), {}});
  }
  return std::nullopt;
}

std::string Waiter::slots_text() const {
  // The capacity shown is the largest the running builds were given, so
  // that holders started with more slots never read as "3/2".
  const auto& first = req_.resources.front();
  std::map<std::string, uint32_t> given;
  (void)slots_.holders(&given);
  const uint32_t busy = sat_add32(sizing_.foreign_of(first.key), slots_.held(first.key));
  const auto g = given.find(first.key);
  return fmt::format("{}/{}", busy, std::max({sizing_.cap(first), busy, g == given.end() ? 0u : g->second}));
}

void Waiter::start_listening() {
  bell_ = platform::Doorbell::watch({slots_.locks, slots_.queue});
  sweep_ = false;
  closed_tickets_.clear();
}

// A failed try rings the bell itself (its slot files were open for
// writing), and a slot that looks free but cannot be taken (another
// taker, a looker holding it for a moment) makes the next look fail
// again: after repeated misses, back off a little before listening.
void Waiter::back_off() const {
  if (misses_ < 2) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - (Clock::now() - start_));
  const auto pause = std::min({slots_.pass, left, std::chrono::milliseconds(1 << std::min(misses_ - 2, 8))});
  std::this_thread::sleep_for(std::max(pause, std::chrono::milliseconds(0)));
}

void Waiter::listen_for_turn(const Standing& ahead) {
  // The kernel announces a close before it lets go of the closing
  // process's flock: a slot released by a holder that died (or dropped
  // it without releasing) can still look held to a waiter woken at once.
  // One more look shortly after tells.
  const bool near = near_front(ahead, lines_, sizing_);
  std::optional<std::chrono::milliseconds> soon;
  if (heard_.released && !tried_ && near) soon = std::chrono::milliseconds(2);
  // Waiters further back do not listen to releases (a long queue is not
  // woken all at once by each); one that comes near looks once more
  // after it starts listening, so that no release goes unheard.
  bell_->listen_to(0, near);
  if (near && !listening_to_releases_) {
    listening_to_releases_ = true;
    heard_ = {};
    sweep_ = false;
    closed_tickets_.clear();
    return;
  }
  listening_to_releases_ = near;
  // A pass longer than kSilentPass is for a waiter that the doorbell wakes:
  // without one, nothing else would.
  const auto pass_now = bell_->silent() ? std::min(slots_.pass, kSilentPass) : slots_.pass;
  heard_ = listen(*bell_, view_, own_name_, lines_, sizing_, start_, limit_, pass_now, soon, closed_tickets_);
  sweep_ = heard_.sweep;
}

}  // namespace

std::expected<FsGrant, FsFailure> FsSlots::acquire(const AcquireReq& req, const CapacityFn& capacity,
                                                   const ForeignFn& foreign, std::chrono::milliseconds limit,
                                                   const ProgressFn& progress, std::optional<FsPlace> place) const {
  const Sizing sizing{capacity, foreign};
  for (const fs::path* dir : {&locks, &queue}) {
    if (auto e = make_private_dirs(*dir)) return failed(std::move(*e));
  }
  std::vector<const ResourceReq*> lines = first_line_of_each_key(req);
  if (!place) {
    if (auto got = take_uncontended(*this, req, lines, sizing)) return std::move(*got);
  }
  Waiter waiter(*this, req, sizing, std::move(lines), limit, progress);
  if (auto e = waiter.queue(std::move(place))) return failed(std::move(*e));
  return waiter.wait();
}

}  // namespace kilnet::slots
