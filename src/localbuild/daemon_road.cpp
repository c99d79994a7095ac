// The daemon road: the per-user daemon grants slots (leading a build, which
// also holds lock-file slots while it runs) or tells the build to follow an
// identical one already in flight and pass its output on.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "localbuild/roads.hpp"
#include "exec/summary.hpp"
#include "platform/doorbell.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"

namespace kilnet::localbuild {

namespace fd_msg = proto::from_daemon;
namespace summary = exec::summary;
using namespace std::chrono_literals;
using slots::Claim;
using slots::DaemonConn;
using slots::FsSlots;
using slots::Recv;
using slots::RecvClosed;
using slots::RecvFrame;
using slots::RecvTimeout;

// A daemon grant also holds lock-file slots for as long as the build runs:
// builds that fall back to lock files (no daemon, a daemon killed or
// stopped) then count it, and so does a restarted daemon until this client
// announces itself again. The daemon granted it, so the request does not
// queue behind lock-file tickets; it only waits, rarely and briefly, for a
// lock-file build that took the last slot file after the daemon counted.
// While it waits it holds a ticket of its first arrival (unless the daemon
// still holds one for it), so that lock-file clients that came later let
// it go first.
// Nothing (no slot files) when lock-file slots cannot be used at all.
std::optional<slots::FsGrant> Build::hold_lockfile_slots() {
  FsSlots lf = FsSlots::in(cfg.state_dir());
  lf.announce = [this](const std::string& line) { sink.note(line); };
  auto cap = [this](const proto::ResourceReq& r) {
    if (auto it = early_cap.find(r.key); !r.cap && it != early_cap.end()) return std::max<uint32_t>(it->second, 1);
    return capacity(r);
  };
  auto frn = [this](const std::string& k) {
    if (auto it = early_foreign.find(k); it != early_foreign.end()) return it->second;
    return foreign(k);
  };
  std::optional<Clock::time_point> noted;
  // Rung when a slot file is released; the 50 ms look stays for what it
  // cannot hear (a silent bell, a release just before it started watching).
  std::optional<platform::Doorbell> bell;
  std::optional<slots::fsslots::HeldTicket> place;
  for (;;) {
    auto got = lf.take(req, cap, frn);
    // Later looks read them again.
    early_cap.clear();
    early_foreign.clear();
    if (!got) return std::nullopt;
    if (auto* g = std::get_if<slots::FsGrant>(&*got)) return std::move(*g);
    if (!noted) {
      sink.note(fmt::format("waiting for a lock-file build to free its slot ({})", std::get<std::string>(*got)));
      noted = Clock::now();
      if (!slots::fsslots::queued_as(lf.queue, req))
        if (auto t = slots::fsslots::hold_ticket(lf.queue, req)) place.emplace(std::move(*t));
      bell = platform::Doorbell::watch({lf.locks});
      continue;  // a release before the watch began would otherwise wait out the first look
    }
    bell->wait(50ms);
  }
}

// The exit code of a follower whose leader went away after part of its
// output was passed on: nothing was built here, and running it again is up
// to the caller.
constexpr int32_t EXIT_CUT_SHORT = 75;

LocalOutcome Build::cut_short(const std::string& why) {
  sink.note(why +
            " \u2014 part of the followed build's output was already passed on, so it is not run again here "
            "(the output would be two runs spliced together); run the command again");
  LocalOutcome o;
  o.followed = followed_pid;
  o.mode = "daemon";
  o.code = EXIT_CUT_SHORT;
  o.duration_ms = ms_of(waited());
  return o;
}

namespace {

// The claim's daemon socket, served by the child's waits.
class ClaimSide final : public exec::Side {
 public:
  explicit ClaimSide(Claim& c) : claim_(c) {}
  int fd(short& events) override {
    auto w = claim_.wants();
    if (!w) return -1;
    events = w->events;
    return w->fd;
  }
  void ready(short revents) override { claim_.ready(revents); }

 private:
  Claim& claim_;
};

// A grant the daemon took back while this client was stopped is followed by
// a `queued` that is already here when the client resumes; a later grant
// counts again.
bool grant_taken_back(DaemonConn& conn) {
  bool granted = true;
  for (;;) {
    Recv got = conn.recv(std::chrono::milliseconds(0));
    auto* fr = std::get_if<RecvFrame>(&got);
    if (!fr) return !granted;
    if (!fr->frame.is_msg()) continue;
    auto msg = fr->frame.decode<proto::FromDaemon>();
    if (!msg) continue;
    if (std::holds_alternative<fd_msg::Queued>(*msg)) granted = false;
    if (auto* g = std::get_if<fd_msg::Granted>(&*msg); g && g->leader) granted = true;
  }
}

}  // namespace

// Granted as leader: runs the build under a claim. A build interrupted
// through kilnet (SIGTERM, SIGHUP, Ctrl-C) is not a result to hand on: it
// leaves as a lost leader, so that one of its followers runs the build, and
// it does so while its child is still unreaped, so that the daemon's stop
// of a vanished leader's child can only reach that (dead) child.
LocalOutcome Build::lead(DaemonConn conn, const std::string& slots) {
  sink.note(fmt::format("slot acquired ({}) \u2014 building {}", slots, req.label));
  std::optional<slots::FsGrant> files = hold_lockfile_slots();
  const uint64_t queued = ms_of(waited());
  // The claim leaves its socket to this thread: the waits below read it
  // beside the child, and a keeper thread starts only if the daemon goes.
  Claim claim(cfg, std::move(conn), req, Claim::Keeper::Caller);
  ClaimSide side(claim);
  bool abandoned = false;
  bool printed = false;  // output went out, to followers too
  CtrlZ ctrl_z;
  CtrlZ::running();
  auto t0 = Clock::now();
  RunResult r = run_command(
      cfg, plan, opts, piped, sink,
      [&](uint32_t pid) {
        if (files) slots::fsslots::mark_running(*files, req, pid);
        claim.started(pid);
        CtrlZ::started(static_cast<pid_t>(pid));
      },
      [&](uint8_t stream, std::string_view bytes) {
        if (!bytes.empty()) printed = true;
        claim.data(stream, bytes);
      },
      [&](const RunResult& end) {
        CtrlZ::ended();
        if (files) slots::fsslots::release(*files);
        abandoned = end.interrupted && end.code != 0;
        if (abandoned)
          claim.abandon();
        else
          claim.finish(end.code);
      },
      &side);
  // A follower that has shown part of this build's output cannot splice a
  // second run onto it (it stops with 75); one that has shown none runs it.
  if (abandoned && !printed)
    sink.note(fmt::format("interrupted (exit {}), releasing slot \u2014 builds following this one will run it "
                          "themselves",
                          r.code));
  else if (abandoned)
    sink.note(fmt::format("interrupted (exit {}), releasing slot \u2014 builds following this one that already "
                          "showed part of its output stop with exit 75 (run them again); any that showed none of "
                          "it yet run it themselves",
                          r.code));
  else
    sink.note(fmt::format("done (exit {}), releasing slot \u2014 next boards", r.code));
  return LocalOutcome{.tests = std::move(r.tests), .mode = "daemon", .duration_ms = ms_of(Clock::now() - t0),
                      .queued_ms = queued, .code = r.code};
}

namespace {

// The daemon road between two messages: whether this build follows another,
// and what it has seen of that one.
struct DaemonWait {
  using Step = std::optional<std::variant<LocalOutcome, std::string>>;  // nothing: wait on

  Build& b;
  DaemonConn conn;
  bool following = false, leader_started = false;
  uint32_t leader_pid = 0;
  std::optional<Clock::time_point> last_line;
  summary::TestParser parser;

  // A follower whose leader runs waits for it however long it takes.
  bool exempt() const { return following && leader_started; }
  Step wait_over();
  std::chrono::milliseconds next_wait();
  void pass_on(const proto::Frame& frame);
  Step on_message(const proto::FromDaemon& msg);
  Step on_granted(const fd_msg::Granted& g);
  Step on_leader_done(const fd_msg::LeaderDone& d);
  Step on_leader_lost(const fd_msg::LeaderLost& l);
};

// Out of time for a slot, or asked to leave.
DaemonWait::Step DaemonWait::wait_over() {
  if (b.timed_out()) {
    b.sink.note(fmt::format(
        "timed out after {}s waiting for a slot on {} ({} to wait longer; `kilnet --status` shows who holds it)",
        b.opts.timeout.count() / 1000, conn.node(),
        b.opts.timeout_option ? "give a longer --timeout" : "set KILNET_TIMEOUT"));
    LocalOutcome o;
    o.code = 75;
    o.mode = "daemon";
    o.queued_ms = ms_of(b.waited());
    return o;
  }
  if (b.wants_to_leave()) {
    LocalOutcome o;
    o.code = 0;
    o.left = true;
    o.mode = "daemon";
    o.queued_ms = ms_of(b.waited());
    return o;
  }
  return std::nullopt;
}

// Up to a second per frame, less when the slot wait ends sooner.
std::chrono::milliseconds DaemonWait::next_wait() {
  auto wait = std::chrono::milliseconds(1000);
  if (!exempt()) {
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(b.left_to_wait());
    wait = std::clamp(rest, std::chrono::milliseconds(1), wait);
  }
  return wait;
}

// Output comes only from a leader this build follows.
void DaemonWait::pass_on(const proto::Frame& frame) {
  if (!following) return;
  parser.feed(frame.stream, frame.bytes);
  if (!frame.bytes.empty()) b.passed_on = true;
  if (frame.stream == exec::STDOUT)
    b.sink.out(frame.bytes);
  else
    b.sink.err(frame.bytes);
}

DaemonWait::Step DaemonWait::on_message(const proto::FromDaemon& msg) {
  if (auto* e = std::get_if<fd_msg::Error>(&msg)) return fmt::format("daemon refused the request: {}", e->message);
  if (auto* q = std::get_if<fd_msg::Queued>(&msg)) {
    auto now = Clock::now();
    if (!last_line || now - *last_line >= 10s) {
      b.sink.note(queue_line(q->position, q->total, q->slots, q->oldest, q->waiting_for, b.opts.warn_after()));
      last_line = now;
    }
    return std::nullopt;
  }
  if (auto* g = std::get_if<fd_msg::Granted>(&msg)) return on_granted(*g);
  if (std::holds_alternative<fd_msg::LeaderStarted>(msg)) {
    leader_started = true;
    return std::nullopt;
  }
  if (auto* d = std::get_if<fd_msg::LeaderDone>(&msg)) return on_leader_done(*d);
  if (auto* l = std::get_if<fd_msg::LeaderLost>(&msg)) return on_leader_lost(*l);
  // welcome, status and ping need nothing.
  return std::nullopt;
}

DaemonWait::Step DaemonWait::on_granted(const fd_msg::Granted& g) {
  if (g.leader) {
    if (grant_taken_back(conn)) return std::nullopt;
    return b.lead(std::move(conn), g.slots);
  }
  // Only a request with a coalescing key can be identical to another's:
  // an order to follow without one is not the daemon's to give.
  if (!b.req.coalesce_key || b.req.coalesce_key->empty())
    return std::string("the daemon told this build to follow another, but it asked without a coalescing key: "
                       "not following");
  // Also after a lost leader: the build that took over is named here.
  b.sink.note(fmt::format(
      "an identical build (same tree, directory and command) is already in flight as pid {} ({}) \u2014 "
      "following its output instead of running it again",
      g.leader_pid ? std::to_string(*g.leader_pid) : std::string("?"), g.leader_label.value_or("")));
  following = true;
  leader_pid = g.leader_pid.value_or(0);
  b.followed_pid = leader_pid;
  return std::nullopt;
}

DaemonWait::Step DaemonWait::on_leader_done(const fd_msg::LeaderDone& d) {
  std::string who = leader_pid != 0 ? fmt::format("pid {}", leader_pid)
                                    : std::string("which took over from an abandoned one, pid unknown");
  b.sink.note(fmt::format("the build this followed ({}) finished \u2014 exit {}", who, d.code));
  LocalOutcome o;
  o.tests = parser.finish();
  o.followed = leader_pid;
  o.mode = "daemon";
  o.code = d.code;
  o.queued_ms = 0;
  o.duration_ms = ms_of(b.waited());
  return o;
}

DaemonWait::Step DaemonWait::on_leader_lost(const fd_msg::LeaderLost& l) {
  if (b.passed_on) return b.cut_short(fmt::format("the build this was following (pid {}) was abandoned", l.pid));
  b.sink.note(fmt::format("the build this was following (pid {}) was abandoned; it will run again", l.pid));
  parser = summary::TestParser();
  leader_started = false;
  leader_pid = 0;
  return std::nullopt;
}

}  // namespace

// The connection arrives with the acquire already sent (with hello).
std::variant<LocalOutcome, std::string> Build::daemon_road(DaemonConn conn) {
  DaemonWait w{*this, std::move(conn)};
  for (;;) {
    if (!w.exempt())
      if (auto over = w.wait_over()) return std::move(*over);
    Recv got = w.conn.recv(w.next_wait());
    if (std::holds_alternative<RecvTimeout>(got)) {
      if (!w.exempt() && Clock::now() - w.conn.last() > opts.daemon_silence)
        return std::string("the daemon stopped answering");
      continue;
    }
    if (auto* closed = std::get_if<RecvClosed>(&got)) return fmt::format("lost the daemon ({})", closed->text);

    proto::Frame& frame = std::get<RecvFrame>(got).frame;
    if (!frame.is_msg()) {
      w.pass_on(frame);
      continue;
    }
    auto msg = frame.decode<proto::FromDaemon>();
    if (!msg) return fmt::format("bad daemon message: {}", msg.error().message);
    if (auto step = w.on_message(*msg)) return std::move(*step);
  }
}

}  // namespace kilnet::localbuild
