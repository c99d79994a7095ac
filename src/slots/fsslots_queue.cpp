// Lock-file slots: the queue. Every waiter holds a ticket in <state>/queue,
// named by its arrival so that names sort by it; this is how tickets are
// written, held for a daemon's queued clients, listed (and those of gone
// waiters swept), and how a waiter works out where it stands among them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/procs.hpp"
#include "proto/msg.hpp"
#include "slots/fsslots_parts.hpp"
#include "util/errno.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace kilnet::slots {

namespace fsslots::detail {

namespace {

// Six hex digits that keep two tickets of one process in one millisecond
// apart. A mix of the clock, a counter and the command is enough: a
// cryptographic digest would cost more to start up than the ticket itself.
std::string ticket_tag(const AcquireReq& req) {
  static std::atomic<uint64_t> counter{0};
  const auto mono = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t x = mono ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull) ^ std::hash<std::string>{}(req.command);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return fmt::format("{:06x}", x & 0xFFFFFF);
}

}  // namespace

std::string ticket_name(const AcquireReq& req) {
  return fmt::format("{:013}-{:010}-{}.json", req.enqueued_at_ms, req.pid, ticket_tag(req));
}

std::expected<std::unique_ptr<Ticket>, TicketError> write_ticket(const fs::path& queue, const AcquireReq& req) {
  const std::string name = ticket_name(req);
  const fs::path final_path = queue / name;
  // Written under a name that readers ignore and renamed into place whole, so
  // nobody reads half a ticket; locked before it becomes visible.
  const fs::path tmp = queue / ("." + name + ".tmp");
  auto failure = [&](int e) {
    ::unlink(tmp.c_str());
    return std::unexpected(TicketError{e, final_path.string() + ": " + util::errno_text(e)});
  };
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(TicketError{errno, final_path.string() + ": " + util::errno_text(errno)});
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failure(errno);
  if (!util::write_all(fd.get(), proto::encode(req))) return failure(errno);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return failure(errno);
  return std::make_unique<Ticket>(final_path, std::move(fd));
}

std::map<std::string, AcquireReq> list_queue(const fs::path& queue, bool sweep,
                                             std::map<std::string, AcquireReq>* known,
                                             const std::function<bool(std::string_view)>& wanted) {
  std::map<std::string, AcquireReq> out;
  // Tickets in a folder that is not this user's are nobody's of ours.
  if (config::foreign_dir(queue)) return out;
  for (std::string& name : fsslots::names_in(queue)) {
    if (!name.ends_with(".json") || (wanted && !wanted(name))) continue;
    const fs::path path = queue / name;
    std::optional<AcquireReq> req;
    if (known) {
      if (auto k = known->find(name); k != known->end()) req = std::move(k->second);
    }
    Fd fd;
    if (!req || sweep) {
      fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd) continue;
    }
    if (!req) {
      // Unreadable tickets are read again next time: they neither block nor count.
      const auto text = util::read_all(fd.get(), kMaxFile);
      if (!text) continue;
      auto decoded = proto::decode<AcquireReq>(util::trim(*text));
      if (!decoded) continue;
      req = std::move(*decoded);
    }
    if (sweep) {
      // A waiter holds the flock on its ticket for as long as it waits, so a
      // ticket we can lock belongs to nobody (its owner was killed, or it was
      // left by hand). The pid is a fallback for file systems without flock.
      bool gone = false;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        gone = true;
      } else if (errno != EWOULDBLOCK) {
        gone = static_cast<int32_t>(req->pid) > 0 && !platform::process_exists(static_cast<int32_t>(req->pid));
      }
      if (gone) {
        ::unlink(path.c_str());
        continue;
      }
    }
    out.emplace(std::move(name), std::move(*req));
  }
  return out;
}

std::vector<const ResourceReq*> first_line_of_each_key(const AcquireReq& req) {
  std::vector<const ResourceReq*> sorted;
  for (const auto& line : req.resources) sorted.push_back(&line);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key == b->key; }),
               sorted.end());
  return sorted;
}

Listing QueueView::listed(const fs::path& queue) {
  known_ = list_queue(queue, false, &known_);
  return listing();
}

Listing QueueView::swept(const fs::path& queue) {
  known_ = list_queue(queue, true, &known_);
  return listing();
}

Listing QueueView::listing() const {
  Listing out;
  out.reserve(known_.size());
  for (const auto& [name, req] : known_) out.emplace_back(name, &req);
  return out;
}

bool any_listed(const Listing& listing, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    auto it = std::lower_bound(listing.begin(), listing.end(), n, [](const auto& e, const std::string& v) {
      return e.first < v;
    });
    if (it != listing.end() && it->first == n) return true;
  }
  return false;
}

namespace {

// Whether a waiter is stopped (Ctrl-Z, SIGSTOP): it takes nothing until it
// is continued, so it must not hold up those behind it meanwhile. It keeps
// its ticket, and with it its place once it runs again.
bool stopped_waiter(const AcquireReq& req) {
  const auto pid = static_cast<int32_t>(req.pid);
  if (pid <= 0) return false;
  auto info = platform::system_processes().info(pid);
  return info && info->stopped;
}

}  // namespace

Standing standing(const Listing& listing, const std::string& own_name, const std::vector<const ResourceReq*>& lines,
                  const Sizing& sizing) {
  Standing s;
  s.per_line.assign(lines.size(), 0);
  std::vector<uint32_t> caps;
  for (const auto* line : lines) caps.push_back(sizing.cap(*line));
  auto filled = [&] {
    for (size_t i = 0; i < lines.size(); ++i)
      if (s.per_line[i] < caps[i]) return false;
    return true;
  };
  std::vector<bool> wants(lines.size());
  for (const auto& [name, other] : listing) {
    if (name == own_name) break;
    bool shares = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      wants[i] = std::any_of(other->resources.begin(), other->resources.end(),
                             [&](const ResourceReq& r) { return r.key == lines[i]->key; });
      shares = shares || wants[i];
    }
    if (!shares || (!filled() && stopped_waiter(*other))) continue;
    for (size_t i = 0; i < lines.size(); ++i)
      if (wants[i]) ++s.per_line[i];
    ++s.earlier;
  }
  return s;
}

}  // namespace fsslots::detail

using namespace fsslots::detail;

std::vector<std::pair<fs::path, AcquireReq>> FsSlots::tickets() const {
  std::vector<std::pair<fs::path, AcquireReq>> out;
  for (auto& [name, req] : list_queue(queue, true, nullptr)) out.emplace_back(queue / name, std::move(req));
  return out;
}

std::vector<std::pair<fs::path, AcquireReq>> FsSlots::tickets_before(uint64_t enqueued_at_ms, uint32_t pid,
                                                                      const std::set<std::string>& skip) const {
  // The name starts with the arrival ("{:013}-{:010}-"), which decides
  // before any ticket is read; a name of another form is read.
  const std::string bound = fmt::format("{:013}-{:010}-", enqueued_at_ms, pid);
  const bool bounded = bound.size() == 25;  // a time past 13 digits bounds nothing
  auto wanted = [&](std::string_view name) {
    if (skip.contains(std::string(name))) return false;
    const bool arrival_form = name.size() > bound.size() && name[13] == '-' && name[24] == '-' &&
                              name.substr(0, 13).find_first_not_of("0123456789") == std::string_view::npos &&
                              name.substr(14, 10).find_first_not_of("0123456789") == std::string_view::npos;
    return !arrival_form || !bounded || name.substr(0, bound.size()) < bound;
  };
  std::vector<std::pair<fs::path, AcquireReq>> out;
  for (auto& [name, req] : list_queue(queue, true, nullptr, wanted)) out.emplace_back(queue / name, std::move(req));
  return out;
}

std::vector<AcquireReq> FsSlots::queued() const {
  std::vector<AcquireReq> out;
  for (auto& [path, req] : tickets()) out.push_back(std::move(req));
  return out;
}

namespace fsslots {

HeldTicket::~HeldTicket() {
  // Unlinked before the lock goes, as a waiter's own ticket is.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<HeldTicket, std::string> hold_ticket(const fs::path& queue, const AcquireReq& req) {
  if (auto e = make_private_dirs(queue)) return std::unexpected(std::move(*e));
  auto t = write_ticket(queue, req);
  if (!t) return std::unexpected(t.error().text);
  HeldTicket held(std::move((*t)->path), std::move((*t)->fd));
  (*t)->path.clear();
  return held;
}

bool queued_as(const fs::path& queue, const AcquireReq& req) {
  const std::string prefix = fmt::format("{:013}-{:010}-", req.enqueued_at_ms, req.pid);
  for (const std::string& name : names_in(queue))
    if (name.starts_with(prefix) && name.ends_with(".json")) return true;
  return false;
}

}  // namespace fsslots

}  // namespace kilnet::slots
