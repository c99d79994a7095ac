// One client's connection to the slot daemon: its greeting, its requests
// (a slot, the build started or finished, the status, a shutdown), the
// output a leader relays to its followers, and the writer thread for what
// others send it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <thread>

#include "platform/peercred.hpp"
#include "platform/procs.hpp"
#include "platform/startstamp.hpp"
#include "proto/frame.hpp"
#include "slots/client.hpp"
#include "slots/daemon_parts.hpp"
#include "util/time.hpp"

namespace kilnet::slots {

using namespace std::chrono_literals;
using namespace daemon::detail;

ThreadPool& daemon::detail::threads() {
  static ThreadPool* pool = new ThreadPool(32, 60s);
  return *pool;
}

namespace {

enum class Next { Go, End, Shutdown };

struct ConnState {
  enum class Phase { Greeting, Idle, Job } phase = Phase::Greeting;
  uint64_t job = 0;
  std::optional<pid_t> peer_pid;  // the client as the socket reported it
  uint64_t connected_at = UINT64_MAX;  // when it connected, as a process start stamp
};

proto::StatusReport status_report(Inner& in, const std::string& node) {
  daemon::refresh_foreign(in);
  uint64_t now = util::now_ms();
  proto::StatusReport r;
  r.node = node;
  r.mode = "daemon";
  r.version = std::string(proto::VERSION);
  r.resources = in.scheduler.resource_states(in.foreign_counts, in.foreign_caps);
  auto snap = in.scheduler.snapshot(now, in.foreign_counts);
  r.running = std::move(snap.running);
  r.queued = std::move(snap.queued);
  r.following = std::move(snap.following);
  r.remote = std::move(snap.remote);
  r.foreign = in.foreign;
  for (auto* list : {&r.running, &r.queued}) {
    for (auto& ji : *list) {
      Job probe;
      probe.req.pid = ji.pid;
      if (daemon::client_stopped(probe)) ji.state = ji.state.empty() ? "stopped" : ji.state + "; stopped";
    }
  }
  return r;
}

void follow_spool(const std::shared_ptr<OutQueue>& q, const std::shared_ptr<Spool>& sp) {
  q->spool(sp);
  sp->watch(q);
}

void acquire(Inner& in, const std::shared_ptr<OutQueue>& q, ConnState& cs, proto::AcquireReq req) {
  // A new name adds its own capacity and leaves the others alone.
  for (const auto& line : req.resources) {
    if (!line.key.starts_with("lock:") || in.configured_caps.count(line.key) || in.extra_caps.count(line.key))
      continue;
    const uint32_t cap = in.config.capacity(line.key);
    in.extra_caps.emplace(line.key, cap);
    in.scheduler.set_cap(line.key, cap);
  }

  uint64_t now = util::now_ms();
  auto sub = in.scheduler.submit(std::move(req), now);
  uint64_t id = sub.id;
  in.senders[id] = q;
  cs.phase = ConnState::Phase::Job;
  cs.job = id;

  switch (sub.state.kind) {
    case JobState::Waiting: {
      daemon::dispatch(in, daemon::schedule(in, now, id));
      // Foreign counts are as old as the last tick: a lock-file build that
      // has just ended would hold this one back for up to half a second.
      // Count again before making it wait behind foreign holders.
      auto still = in.scheduler.job(id);
      if (still && still->state.kind == JobState::Waiting) {
        bool foreign = false;
        for (const auto& line : still->req.resources)
          if (auto f = in.foreign_counts.find(line.key); f != in.foreign_counts.end() && f->second > 0) foreign = true;
        if (foreign) {
          daemon::refresh_foreign(in);
          daemon::dispatch(in, daemon::schedule(in, now, id));
        }
      }
      queue_ticket(in, id);
      if (auto m = daemon::queued_msg(in, id)) q->msg(std::move(*m));
      break;
    }
    case JobState::Holding:
    case JobState::Remote:
      q->msg(fd_::Granted{true, std::nullopt, std::nullopt, daemon::main_slots(in, id)});
      break;
    case JobState::Following: {
      uint64_t leader = sub.state.leader();
      const Job* l = in.scheduler.job(leader);
      fd_::Granted g{false, std::nullopt, std::nullopt, ""};
      if (l) {
        g.leader_pid = l->req.pid;
        g.leader_label = l->req.label;
      }
      q->msg(std::move(g));
      if (l && l->child_pid) {
        q->msg(fd_::LeaderStarted{});
      } else if (auto m = daemon::queued_msg(in, id)) {
        q->msg(std::move(*m));
      }
      // All the output so far and whatever follows, from the first byte; a
      // leader without output yet attaches its followers when it has some.
      if (auto sp = in.spools.find(leader); sp != in.spools.end()) follow_spool(q, sp->second);
      break;
    }
  }
}

// The greeting touches no shared state, so it needs no lock: a client is
// welcomed even while the ticker counts holders.
Next greet(OutQueue& q, ConnState& cs, const td::Hello& h, const std::string& node) {
  if (h.proto != proto::DAEMON_PROTO) {
    q.msg(fd_::Error{"daemon speaks protocol " + std::to_string(proto::DAEMON_PROTO) + ", client " +
                     std::to_string(h.proto) + ": restart one of them"});
    return Next::End;
  }
  q.msg(fd_::Welcome{proto::DAEMON_PROTO, std::string(proto::VERSION), node});
  if (cs.phase == ConnState::Phase::Greeting) cs.phase = ConnState::Phase::Idle;
  return Next::Go;
}

Next on_message(Inner& in, const std::shared_ptr<OutQueue>& q, ConnState& cs, proto::ToDaemon msg,
                const std::string& node) {
  using Phase = ConnState::Phase;
  if (auto* h = std::get_if<td::Hello>(&msg)) return greet(*q, cs, *h, node);
  if (cs.phase == Phase::Greeting) return Next::End;
  if (auto* a = std::get_if<td::Acquire>(&msg)) {
    if (cs.phase == Phase::Job) {
      q->msg(fd_::Error{"one acquire per connection"});
      return Next::End;
    }
    acquire(in, q, cs, std::move(a->req));
    return Next::Go;
  }
  if (auto* s = std::get_if<td::Started>(&msg)) {
    if (cs.phase == Phase::Job) {
      if (!daemon::note_build(in, cs.job, s->child_pid, cs.peer_pid, cs.connected_at)) {
        // A short build is often over before its report is read: that is
        // the ordinary case, and worth no line in a log that a service
        // manager keeps for good.
        auto child = s->child_pid >= 2 && s->child_pid <= static_cast<uint32_t>(INT_MAX)
                         ? platform::system_processes().info(static_cast<pid_t>(s->child_pid))
                         : std::nullopt;
        if (s->child_pid < 2 || (child && !child->zombie)) {
          const std::string client = cs.peer_pid ? std::to_string(*cs.peer_pid) : std::string("?");
          say("kilnet daemon: pid " + std::to_string(s->child_pid) + " is not a child of client pid " + client +
              "; it will never be signalled\n");
        }
      }
      // A client whose grant was taken back while it was stopped may have
      // started anyway (it read the grant before it was stopped): its build
      // runs, so it counts. Its lock-file slots kept the two from overlapping.
      if (in.taken_back.erase(cs.job)) {
        in.scheduler.regrant(cs.job, util::now_ms());
        // It holds again: the older tool counts it again too.
        if (const Job* j = in.scheduler.job(cs.job); j && legacy_on(in.config)) {
          in.published.erase(cs.job);
          publish(in, cs.job, *j);
        }
      }
      // Its slot files are taken: lock-file waiters see it as a holder now.
      in.tickets.erase(cs.job);
      daemon::dispatch(in, in.scheduler.started(cs.job, s->child_pid));
    }
    return Next::Go;
  }
  if (auto* f = std::get_if<td::Finished>(&msg)) {
    if (cs.phase != Phase::Job) return Next::Go;
    in.senders.erase(cs.job);
    in.gone_since.erase(cs.job);
    in.published.erase(cs.job);
    in.tickets.erase(cs.job);
    in.taken_back.erase(cs.job);
    daemon::end_spool(in, cs.job);
    in.builds.erase(cs.job);
    daemon::dispatch(in, in.scheduler.finish(cs.job, f->code));
    recount_lockfile_waiters(in);
    daemon::dispatch(in, daemon::schedule(in, util::now_ms()));
    cs.phase = Phase::Idle;
    return Next::Go;
  }
  if (std::holds_alternative<td::Status>(msg)) {
    q->msg(fd_::Status{status_report(in, node)});
    return Next::Go;
  }
  if (std::holds_alternative<td::Shutdown>(msg)) {
    q->msg(fd_::Error{"shutting down"});
    return Next::Shutdown;
  }
  return Next::Go;
}

// Output reaches followers only from a build that runs: granted (or
// registered as running) and started. Anything else a client sends as data
// is not a leader's output.
bool relays_output(const Inner& in, const ConnState& cs) {
  if (cs.phase != ConnState::Phase::Job) return false;
  const Job* j = in.scheduler.job(cs.job);
  return j && j->state.kind == JobState::Holding && j->child_pid.has_value();
}

// The spool a leader's output goes to, made at its first output; nothing
// when the data is not a running leader's output.
std::shared_ptr<Spool> spool_of(Inner& in, const ConnState& cs) {
  if (!relays_output(in, cs)) return nullptr;
  auto& sp = in.spools[cs.job];
  if (!sp) {
    sp = Spool::create(in.config.state_dir());
    for (uint64_t f : in.scheduler.followers(cs.job))
      if (auto it = in.senders.find(f); it != in.senders.end()) follow_spool(it->second, sp);
  }
  return sp;
}

// Whether a read would find something at once.
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A receive time-out on the socket (0: none).
void set_read_limit(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The connection's writer thread, started when someone other than the
// connection's own thread has something to say to its client (it waits for
// a slot, follows a build, or did not take an answer at once). A client that
// only greets, asks for the status or is granted at once and left alone
// never needs it.
class Writer {
 public:
  Writer(int fd, std::shared_ptr<OutQueue> q) : fd_(fd), q_(std::move(q)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A thread is kept for the writer before the client's job is taken in,
  // and woken only when there is something for it that this thread does
  // not write itself: a woken thread would compete with this one for the
  // processor while the client waits, and a client granted at once that
  // nobody else talks to never needs it. False when no thread could be
  // had: the connection cannot go on, but the daemon can, so the caller
  // tells its client and ends it.
  bool hold() {
    if (started_ || armed_) return true;
    try {
      held_ = threads().hold(task());
    } catch (const std::exception& e) {
      failure_ = limit_text(e);
      return false;
    }
    armed_ = true;
    // Called under the queue's lock, from whichever thread queued.
    q_->start_writer_by([this] {
      threads().start(held_);
      started_ = true;
    });
    return true;
  }
  // Starts the writer now; false as hold().
  bool start() {
    if (started_) return true;
    if (!armed_ && !hold()) return false;
    q_->start_writer();
    return true;
  }
  const std::string& failure() const { return failure_; }

  // Waits for the writer to deliver what is queued; a client that does not
  // read gets its socket shut down after a grace period instead of pinning
  // the connection's threads forever.
  void finish() {
    q_->close();  // from here on nothing starts the writer
    if (!started_) {
      held_ = ThreadPool::Held();
      return;
    }
    (void)stopped_.wait_for(2s);
    shutdown(fd_, SHUT_RDWR);
    stopped_.wait();
  }

 private:
  std::function<void()> task() const {
    return [fd = fd_, q = q_, done = done_] {
      q->write_loop(fd);
      done->set_value();
    };
  }

  int fd_;
  std::shared_ptr<OutQueue> q_;
  std::atomic<bool> started_{false};
  bool armed_ = false;    // held_ is had and waits for its first work
  ThreadPool::Held held_;  // under the queue's lock once armed
  std::string failure_;
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  std::future<void> stopped_ = done_->get_future();
};

// A connection whose writer thread could not be had (one is held for it
// before the client's job is taken in, so this is always before a grant):
// this client is told, on this thread, and builds on lock files; the
// daemon goes on serving the others. A client that does not read gets a
// few seconds.
void tell_no_thread(int fd, OutQueue& q, const std::string& why) {
  say("kilnet daemon: cannot start a thread for a client: " + why + "; it is refused before any grant and builds on lock files\n");
  q.msg(fd_::Error{std::string(client::kCannotAccept) + ": cannot start a thread for this connection: " + why});
  q.close();
  timeval tv{};
  tv.tv_sec = 5;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  q.write_loop(fd);
}

}  // namespace

void daemon::handle(int fd, std::shared_ptr<Shared> shared, std::string node, fs::path socket,
                    const std::function<void()>& answered) {
  // Called on every way out too, so that nothing waits on it for good.
  struct Answered {
    const std::function<void()>& f;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      if (f) f();
    }
    ~Answered() { (*this)(); }
  } answer_once{answered};
  // Nothing is read before the peer is known to be this daemon's user.
  auto cred = platform::peer_credentials(fd);
  if (!cred || cred->uid != geteuid()) {
    (void)proto::frame::write_msg(fd, proto::FromDaemon(fd_::Error{"refused: not this daemon's user"}));
    close(fd);
    return;
  }
  auto q = std::make_shared<OutQueue>();
  Writer writer(fd, q);
  ConnState cs;
  cs.peer_pid = cred->pid;
  cs.connected_at = platform::start_stamp_now();
  // Answers are written by this thread as soon as no further request is
  // already buffered (so a hello and an acquire sent together are answered
  // in one write); what is left, and whatever others send from then on, is
  // the writer thread's.
  bool held = false;
  bool no_writer = false;  // a writer thread was needed and could not be started
  auto flush = [&] {
    if (!held || no_writer) return;
    held = false;
    if (q->release(fd) && !writer.start()) no_writer = true;
  };

  // A connection that never greets would hold a descriptor and a thread
  // for good: it gets a few seconds to say hello.
  set_read_limit(fd, daemon::kHelloLimit);
  bool read_limit = true;
  proto::FrameReader reader(fd);
  bool shutting_down = false;
  bool own_failure = false;
  bool served = false;  // a request was handled
  try {
    for (;;) {
      if (!reader.ready()) {
        flush();
        if (no_writer) break;
        // Once this client has its answers, or before waiting for it, the
        // next one may be taken in; a client that keeps sending never
        // holds that up past its first batch of requests.
        if (served || !readable_now(fd)) answer_once();
      }
      auto r = reader.next();
      if (!r || !*r) break;
      proto::Frame& fr = **r;
      served = true;
      if (!fr.is_msg()) {
        // Written outside the lock: a slow disk holds up only this leader.
        if (auto sp = locked(*shared, [&](Inner& in) { return spool_of(in, cs); })) sp->append(fr.stream, fr.bytes);
        continue;
      }
      auto msg = proto::decode<proto::ToDaemon>(fr.bytes);
      if (!msg) {
        q->msg(fd_::Error{"kilnet frame did not parse: " + msg.error()});
        break;
      }
      if (!held) q->hold();
      held = true;
      // A job may need its client told things at any time (a grant, the
      // queue, the end of its leader): the writer thread is had before the
      // job is taken in. Without one the client is refused now, before any
      // grant, and queues on lock files; a granted build is then never
      // given up for want of a thread.
      if (std::holds_alternative<td::Acquire>(*msg) && cs.phase == ConnState::Phase::Idle && !writer.hold()) {
        held = false;
        (void)q->release(fd);
        no_writer = true;
        break;
      }
      Next next;
      if (auto* h = std::get_if<td::Hello>(&*msg)) {
        next = greet(*q, cs, *h, node);
      } else {
        next = locked(*shared, [&](Inner& in) { return on_message(in, q, cs, std::move(*msg), node); });
      }
      if (next == Next::End) break;
      if (next == Next::Shutdown) {
        shutting_down = true;
        break;
      }
      if (read_limit && cs.phase != ConnState::Phase::Greeting) {
        set_read_limit(fd, std::chrono::seconds(0));
        read_limit = false;
      }
    }
  } catch (const std::exception& e) {
    // Out of memory reading a frame and the like: this connection ends.
    // That is the daemon's own want, not its client's end: a build it was
    // granted runs on (its lock-file slots count it meanwhile) and its
    // client registers it again.
    try {
      say(std::string("kilnet daemon: connection ended: ") + limit_text(e) + "\n");
    } catch (...) {
    }
    own_failure = true;
  }
  // The last answer (an error, "shutting down") goes out before anything else.
  held = true;
  flush();
  if (no_writer) tell_no_thread(fd, *q, writer.failure());

  if (shutting_down) {
    std::this_thread::sleep_for(100ms);  // time for the writer to deliver the answer
    unlink(socket.c_str());
    say("kilnet daemon: shutdown requested\n");
    daemon::end_process();
  }
  if (cs.phase == ConnState::Phase::Job) {
    const bool client_lives = cs.peer_pid && platform::process_exists(*cs.peer_pid);
    try {
      locked(*shared, [&](Inner& in) { daemon::drop_job(in, cs.job, !(own_failure && client_lives)); });
    } catch (const std::bad_alloc&) {
      // The job stays until the ticker finds its client gone; the
      // connection still ends here, with its writer.
    }
  }
  writer.finish();
  close(fd);
}

}  // namespace kilnet::slots
