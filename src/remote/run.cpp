// The requester's whole conversation with an agent for one build.
#include "remote/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/owndir.hpp"
#include "util/files.hpp"
#include "util/host.hpp"
#include "node/layout.hpp"
#include "util/fd.hpp"
#include "remote/probe.hpp"
#include "remote/secrets.hpp"
#include "remote/session.hpp"
#include "slots/client.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/worker.hpp"

namespace kilnet::remote {

namespace from_agent = proto::from_agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr util::Thrown kPushPanicked{.otherwise = "push thread panicked", .tell_what = false};

std::string short_commit(const std::string& c) { return c.substr(0, std::min<size_t>(12, c.size())); }

}  // namespace

std::string damaged_text(std::string_view node, const RemoteResult& r) {
  std::string what;
  for (const auto& d : r.damaged) what += (what.empty() ? "" : "; ") + d;
  return util::escaped(fmt::format("{}: {} requested artifact(s) did not arrive intact ({}), so the run failed",
                                   node, r.damaged.size(), what));
}

bool slot_wait_timed_out(std::string_view error) {
  // The agent's text: "timed out after <n>s waiting for a slot on <node>…".
  const auto at = error.find(": timed out after ");
  return at != std::string_view::npos && error.find("s waiting for a slot on ", at) != std::string_view::npos;
}

std::string pushed_note(std::string_view node, const Source& src, uint64_t elapsed_ms) {
  bool dirty = src.dirty();
  std::string detail;
  if (!src.siblings.empty())
    detail = fmt::format(" and {} sibling repo(s){}", src.siblings.size(),
                         dirty ? ", with uncommitted changes snapshotted" : "");
  else if (dirty)
    detail = " (snapshot of uncommitted changes)";
  return fmt::format("{}: pushed {}{} in {}", node, short_commit(src.snapshot.commit), detail,
                     util::human_ms(elapsed_ms));
}

namespace {

struct Mirror {
  fs::path path;
  std::string id;
  std::string commit;
  std::string remote;  // the mirror's path on the node
};

// Called every second or so while pushes run, on the thread that waits
// for them.
using Waiting = std::function<void()>;

// Pushes every mirror, at most MAX_PUSHES at once. The errors, in entry
// order; empty when all went through.
std::vector<std::optional<std::string>> push_all(transport::Transport& t, const std::vector<Mirror>& mirrors,
                                                 const std::string& ref, const Waiting& waiting = {}) {
  std::vector<std::optional<std::string>> errs(mirrors.size());
  std::atomic<size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  size_t ended = 0;
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < mirrors.size();) {
      auto r = util::caught(
          [&]() -> std::optional<std::string> {
            auto pushed = t.push(mirrors[i].path, mirrors[i].remote, mirrors[i].commit, ref);
            if (!pushed) return fmt::format("{}: {}", util::tilde(mirrors[i].path), pushed.error());
            return std::nullopt;
          },
          kPushPanicked);
      errs[i] = r ? std::move(*r) : std::optional<std::string>(r.error());
    }
    std::lock_guard lk(m);
    ++ended;
    cv.notify_all();
  };
  std::vector<std::jthread> threads;
  const size_t n = std::min(MAX_PUSHES, mirrors.size());
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  {
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, std::chrono::seconds(1), [&] { return ended == n; })) {
      lk.unlock();
      if (waiting) waiting();
      lk.lock();
    }
  }
  threads.clear();
  return errs;
}

// Registration with this machine's daemon, so its status lists the job.
std::optional<slots::DaemonConn> announce(const config::Config& cfg, const RemoteJob& job, const std::string& node,
                                          const config::EnvLookup& env) {
  if (!cfg.use_daemon(env)) return std::nullopt;
  auto conn = slots::DaemonConn::connect(cfg, std::chrono::milliseconds(200));
  if (!conn) return std::nullopt;
  proto::AcquireReq req;
  req.pid = static_cast<uint32_t>(::getpid());
  req.label = job.origin;
  req.command = util::clip(util::join(job.command, " "), 200);
  req.enqueued_at_ms = util::now_ms();
  req.running = false;
  req.remote = node;
  if (!conn->send(proto::to_daemon::Acquire{std::move(req)})) return std::nullopt;
  return std::move(*conn);
}

// Asks for every mirror at once (the agent answers them in order after its
// welcome): one round trip to the node instead of one per repository, and
// the agent knows which mirrors this session may push to before any push
// starts, even if this process dies right after.
std::expected<void, std::string> ask_for_mirrors(Session& session, const std::vector<Mirror>& mirrors) {
  for (const auto& m : mirrors)
    if (auto sent = session.send(proto::to_agent::PrepareMirror{m.id}); !sent) return std::unexpected(sent.error());
  return {};
}

// The answers, in order: each mirror's place on the node.
std::expected<void, std::string> mirrors_ready(Session& session, std::vector<Mirror>& mirrors) {
  const std::string& node = session.node();
  for (auto& m : mirrors) {
    auto answer = session.recv_msg(std::chrono::seconds(60));
    if (!answer) return std::unexpected(answer.error());
    if (auto* ready = std::get_if<from_agent::MirrorReady>(&*answer))
      m.remote = ready->path;
    else if (auto* e = std::get_if<from_agent::Error>(&*answer))
      return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(e->message)));
    else
      return std::unexpected(fmt::format("{}: unexpected {}", node, proto::debug(*answer)));
  }
  return {};
}

// Where the node said a repository's mirror is, remembered per node so
// that the next build's push can start beside the greeting.
fs::path mirror_memory(const config::Config& cfg, const config::EnvLookup& env, std::string_view node,
                       std::string_view repo) {
  return cfg.state_dir(env) / "mirrors" / util::sanitize_id(node) / repo;
}

// A remembered place: one line of UTF-8 text without control characters;
// nothing for anything else (the next answer is written over it).
std::optional<std::string> remembered_mirror(const fs::path& file) {
  // Only what this user remembered: a place planted by another user (in a
  // state folder others can write to) would get the first push.
  if (config::foreign_dir(file.parent_path()) || config::foreign_dir(file.parent_path().parent_path()))
    return std::nullopt;
  util::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size <= 0 ||
      st.st_size > 4096)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  if (!util::valid_utf8(text)) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return text;
}

void remember_mirror(const fs::path& file, const std::string& path) {
  if (remembered_mirror(file) == path) return;
  if (config::foreign_dir(file.parent_path().parent_path()) || config::own_dir(file.parent_path())) return;
  // A failure only costs the next build its early push.
  (void)util::write_atomic(file, path);
}

// Every mirror with its remembered place; nothing unless all are known.
std::optional<std::vector<Mirror>> remembered_mirrors(const config::Config& cfg, const config::EnvLookup& env,
                                                      const std::string& node, std::vector<Mirror> mirrors) {
  for (auto& m : mirrors) {
    if (!node::valid_repo_id(m.id)) return std::nullopt;
    auto place = remembered_mirror(mirror_memory(cfg, env, node, m.id));
    if (!place) return std::nullopt;
    m.remote = std::move(*place);
  }
  return mirrors;
}

// Pushes started before the node has said where its mirrors are, on a
// thread of their own; their results are read only after wait().
class EarlyPush {
 public:
  EarlyPush(transport::Transport& t, std::vector<Mirror> guessed, const std::string& ref)
      : mirrors_(std::move(guessed)), errs_(mirrors_.size()) {
    thread_ = std::jthread([this, &t, ref] {
      // Nothing thrown leaves the thread: it becomes every push's error.
      auto pushed = util::caught([&] { return push_all(t, mirrors_, ref); }, kPushPanicked);
      std::vector<std::optional<std::string>> errs =
          pushed ? std::move(*pushed) : std::vector<std::optional<std::string>>(mirrors_.size(), pushed.error());
      std::lock_guard lk(m_);
      errs_ = std::move(errs);
      ended_ = true;
      cv_.notify_all();
    });
  }
  EarlyPush(const EarlyPush&) = delete;
  EarlyPush& operator=(const EarlyPush&) = delete;

  // The errors, in mirror order, once every push has ended; `waiting` as
  // for push_all meanwhile.
  const std::vector<std::optional<std::string>>& wait(const Waiting& waiting = {}) {
    {
      std::unique_lock lk(m_);
      while (!cv_.wait_for(lk, std::chrono::seconds(1), [&] { return ended_; })) {
        lk.unlock();
        if (waiting) waiting();
        lk.lock();
      }
    }
    if (thread_.joinable()) thread_.join();
    return errs_;
  }
  const std::vector<Mirror>& mirrors() const { return mirrors_; }
  // The job will not run: the refs that arrived are deleted again, as far
  // as that works.
  void undo(transport::Transport& t, const std::string& ref) {
    wait();
    for (size_t i = 0; i < mirrors_.size(); ++i)
      if (!errs_[i]) (void)t.push(mirrors_[i].path, mirrors_[i].remote, "", ref);
  }

 private:
  std::vector<Mirror> mirrors_;
  std::vector<std::optional<std::string>> errs_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::jthread thread_;
};

// The node's result completed with what arrived here: the artifacts as they
// landed, what did not arrive intact, and this requester's own job id and
// commit (a node that names others is noted, not believed).
void settle(RemoteResult& result, const Receiver& receiver, const RemoteJob& job, const std::string& commit) {
  std::vector<std::string> failures = receiver.failures();
  result.damaged = receiver.damaged();
  const auto key = [](std::string_view name, const proto::ArtifactEntry& e) {
    return fmt::format("{}\n{}\n{}\n{}", name, e.bytes, e.sha256, e.blake3);
  };
  std::set<std::string> got;
  std::set<std::string> damaged_names = receiver.damaged_names();
  for (const auto& e : receiver.received()) got.insert(key(e.name, e));
  for (const auto& listed : result.artifacts) {
    const std::string name = node::artifacts::landed_name(listed.name);
    if (got.contains(key(name, listed))) continue;
    failures.push_back(fmt::format("{}: not received intact", name));
    // Listed as sent but never here: damage too, said once per name.
    if (damaged_names.insert(name).second) result.damaged.push_back(failures.back());
  }
  result.artifacts = receiver.received();
  // The node's own texts are shown to people wherever a result goes.
  for (auto& m : result.missing) m = util::escaped(m);
  for (auto& n : result.notes) n = util::escaped(n);
  result.missing.insert(result.missing.end(), failures.begin(), failures.end());
  if (result.job_id != job.job_id) {
    result.notes.push_back(fmt::format("the node reported the job id {} for {}", util::quoted(result.job_id),
                                       util::quoted(job.job_id)));
    result.job_id = job.job_id;
  }
  if (result.commit != commit) {
    result.notes.push_back(
        fmt::format("the node reported the commit {} for {}", util::quoted(result.commit), util::quoted(commit)));
    result.commit = commit;
  }
}

// Whether a node that leaves the machine answered goes into the memory of
// unreachable nodes, so that the roads which skip a node that failed within
// the last minute (fan-out, node choice, offload) skip it after a failed
// build too, and a node that answers again is asked again at once.
void remember_reach(const config::Config& cfg, const transport::Transport& transport,
                    const std::optional<std::string>& error) {
  if (!transport.leaves_machine()) return;
  const config::NodeCfg* node = cfg.find_node(transport.node());
  if (!node) return;
  if (error || recently_unreachable(cfg, *node)) mark_reachable(cfg, *node, error);
}

// The repositories to push: the main one and each sibling repository once.
std::vector<Mirror> mirrors_of(const Source& src) {
  std::vector<Mirror> mirrors{{src.path, src.repo_id, src.snapshot.commit, {}}};
  for (const auto& s : src.siblings)
    if (std::none_of(mirrors.begin(), mirrors.end(), [&](const Mirror& m) { return m.id == s.repo_id; }))
      mirrors.push_back({s.path, s.repo_id, s.snapshot.commit, {}});
  return mirrors;
}

// Every mirror's push once the node has said where the mirrors are: the
// early ones that went to the right place count, the rest go now. When one
// fails, the node keeps nothing of a job that never ran: the refs that did
// arrive are deleted again, as far as that works.
std::expected<void, std::string> push_sources(const config::Config& cfg, const config::EnvLookup& env,
                                              transport::Transport& transport, std::optional<EarlyPush>& early,
                                              const std::vector<Mirror>& mirrors, const std::string& ref,
                                              const Waiting& waiting) {
  const std::string node = transport.node();
  std::vector<bool> pushed(mirrors.size(), false);
  if (early) {
    const auto& got = early->wait(waiting);
    for (size_t i = 0; i < mirrors.size(); ++i) {
      if (!got[i] && early->mirrors()[i].remote == mirrors[i].remote) {
        pushed[i] = true;
        continue;
      }
      // The node keeps its mirror elsewhere now: whatever arrived at the
      // old place is taken back.
      if (!got[i]) (void)transport.push(mirrors[i].path, early->mirrors()[i].remote, "", ref);
    }
  }
  for (const auto& m : mirrors) remember_mirror(mirror_memory(cfg, env, node, m.id), m.remote);
  std::vector<Mirror> rest;
  std::vector<size_t> rest_at;
  for (size_t i = 0; i < mirrors.size(); ++i)
    if (!pushed[i]) {
      rest.push_back(mirrors[i]);
      rest_at.push_back(i);
    }
  std::optional<std::string> failed;
  auto errs = push_all(transport, rest, ref, waiting);
  for (size_t k = 0; k < rest.size(); ++k) {
    if (errs[k] && !failed) failed = errs[k];
    if (!errs[k]) pushed[rest_at[k]] = true;
  }
  if (!failed) return {};
  for (size_t i = 0; i < mirrors.size(); ++i)
    if (pushed[i]) (void)transport.push(mirrors[i].path, mirrors[i].remote, "", ref);
  return std::unexpected(fmt::format("{}: {}", node, *failed));
}

// The order the node runs.
proto::RunSpec run_spec(const Source& src, const RemoteJob& job, const std::string& ref) {
  proto::RunSpec spec;
  spec.job_id = job.job_id;
  spec.repo = src.repo_id;
  spec.commit = src.snapshot.commit;
  spec.refname = ref;
  spec.main_path = src.main_path;
  spec.subdir = src.subdir;
  for (const auto& s : src.siblings) spec.siblings.push_back({s.repo_id, s.snapshot.commit, s.rel});
  spec.argv = job.command;
  spec.env = job.env;
  spec.artifacts = job.artifacts;
  spec.wait_s = job.wait_s;
  spec.timeout_s = job.timeout_s;
  spec.lock = job.lock;
  spec.requester = job.origin;
  return spec;
}

// The node's words about its progress, as notes; repeated queue positions
// are said again only every ten seconds.
class ProgressNotes {
 public:
  ProgressNotes(std::string node, const RemoteJob& job, exec::Sink& sink)
      : node_(std::move(node)), job_(job), sink_(sink) {}
  // False for a message that is not about progress.
  bool take(const proto::FromAgent& msg) {
    if (auto* p = std::get_if<from_agent::Phase>(&msg)) {
      if (p->phase != "queued")
        sink_.note(util::escaped_clip(
            fmt::format("{}: {}{}", node_, p->phase, p->detail.empty() ? "" : " " + p->detail)));
    } else if (auto* q = std::get_if<from_agent::Queued>(&msg)) {
      const auto now = Clock::now();
      if (!queued_ || queued_->position != q->position || queued_->total != q->total ||
          now - queued_->at >= std::chrono::seconds(10)) {
        sink_.note(util::escaped_clip(fmt::format("{}: queued #{} of {} \u2014 waiting for {}", node_, q->position,
                                                  q->total, util::join(q->waiting_for, ", "))));
        queued_ = Noted{q->position, q->total, now};
      }
    } else if (std::holds_alternative<from_agent::Started>(msg)) {
      sink_.note(fmt::format("{}: running {}", node_, util::join(job_.command, " ")));
    } else if (auto* x = std::get_if<from_agent::Exited>(&msg)) {
      sink_.note(fmt::format("{}: exited {} after {}", node_, x->code, util::human_ms(x->duration_ms)));
    } else {
      return false;
    }
    return true;
  }

 private:
  struct Noted {
    uint32_t position, total;
    Clock::time_point at;
  };
  std::string node_;
  const RemoteJob& job_;
  exec::Sink& sink_;
  std::optional<Noted> queued_;
};

// A transfer that takes long says how far it got, every so often; a short
// one says nothing.
class TransferNotes {
 public:
  TransferNotes(std::chrono::milliseconds every) : every_(every) {}
  // Called now and then while the transfer runs: true when a line is due.
  bool due(Clock::time_point now) {
    if (now - last_ < every_) return false;
    last_ = now;
    return true;
  }
  void begin(Clock::time_point now) { last_ = now; }

 private:
  std::chrono::milliseconds every_;
  Clock::time_point last_ = Clock::now();
};

// The run's frames until `done`: output into the sink, artifacts into the
// receiver, progress as notes. Each part of the job is bounded by what it
// was given (RunBounds); the bytes heard count, whole frames or not.
std::expected<proto::JobResult, std::string> follow_run(Session& session, Receiver& receiver, const RemoteJob& job,
                                                        exec::Sink& sink) {
  const std::string node = session.node();
  ProgressNotes progress(node, job, sink);
  RunBounds bounds(node, job.wait_s, job.timeout_s, job.patience, Clock::now(), session.bytes_heard());
  TransferNotes transfer(job.patience.progress_every);
  const auto say = [&sink](const std::string& line) { sink.note(line); };
  // Often enough for the silence line and the bounds to come on time
  // without a frame; frames that wait are taken at once.
  const auto tick = std::clamp<std::chrono::milliseconds>(job.patience.quiet / 4, std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(1000));
  for (;;) {
    auto got = session.recv(tick);
    if (!got) return std::unexpected(got.error());
    const auto now = Clock::now();
    if (auto late = bounds.check(now, session.bytes_heard(), say)) return std::unexpected(*late);
    if (receiver.busy() && transfer.due(now)) {
      const auto p = receiver.in_progress();
      sink.note(fmt::format("{}: receiving {}: {} of {}", node, p->name, util::human_bytes(p->received),
                            util::human_bytes(p->bytes)));
    }
    if (!*got) continue;
    proto::Frame& f = **got;
    if (!f.is_msg()) {
      if (f.stream == 1)
        sink.out(f.bytes);
      else if (f.stream == 3) {
        if (auto r = receiver.take_data(std::move(f.bytes)); !r) return std::unexpected(r.error());
      } else
        sink.err(f.bytes);
      continue;
    }
    auto msg = f.decode<proto::FromAgent>();
    if (!msg) return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(msg.error().message)));
    if (std::holds_alternative<from_agent::Started>(*msg)) bounds.started(now, session.bytes_heard());
    if (std::holds_alternative<from_agent::Exited>(*msg)) bounds.exited(now, session.bytes_heard());
    if (progress.take(*msg)) continue;
    if (auto* a = std::get_if<from_agent::ArtifactBegin>(&*msg)) {
      if (auto r = receiver.begin(*a); !r) return std::unexpected(r.error());
      transfer.begin(now);
    } else if (auto* e = std::get_if<from_agent::Error>(&*msg)) {
      return std::unexpected(fmt::format("{}: {}", node, util::escaped_clip(e->message)));
    } else if (auto* d = std::get_if<from_agent::Done>(&*msg)) {
      return std::move(d->result);
    }
  }
}

// The result once `done` came: the session closed, the artifacts settled
// and recorded beside them in manifest.json.
std::expected<RemoteResult, std::string> complete(proto::JobResult done, Session& session, Receiver& receiver,
                                                  const RemoteJob& job, const std::string& commit) {
  RemoteResult result;
  static_cast<proto::JobResult&>(result) = std::move(done);
  std::move(session).close();
  receiver.give_up();
  settle(result, receiver, job, commit);
  if (!result.artifacts.empty()) {
    result.out_dir = job.out_dir.string();
    if (auto w = receiver.write_manifest(result); !w) return std::unexpected(w.error());
  }
  return result;
}

}  // namespace

std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    const Source& src, const RemoteJob& job, exec::Sink& sink,
                                                    const config::EnvLookup& env) {
  // Here the scan comes first and only then the connection. The one-node
  // road opens the session beside the scan instead; see below for what it
  // carries until then.
  if (transport.leaves_machine())
    if (auto why = refuse_committed_secrets(cfg, src, transport.node(), env)) return std::unexpected(*why);
  auto session = Session::start(transport);
  if (!session) return std::unexpected(session.error());
  return run_remote(cfg, transport, std::move(*session), src, job, sink, env);
}

std::expected<RemoteResult, std::string> run_remote(const config::Config& cfg, transport::Transport& transport,
                                                    Session started, const Source& src, const RemoteJob& job,
                                                    exec::Sink& sink, const config::EnvLookup& env) {
  const std::string node = transport.node();
  std::optional<slots::DaemonConn> daemon = announce(cfg, job, node, env);

  // The session may already be open, but so far it has carried only the
  // greeting (protocol and version): nothing that names the source (mirror
  // ids, commits, refs) goes out before this check has passed. Answered
  // from the scan memory when the caller has just checked.
  if (transport.leaves_machine())
    if (auto why = refuse_committed_secrets(cfg, src, node, env)) return std::unexpected(*why);

  std::vector<Mirror> mirrors = mirrors_of(src);
  Session& session = started;
  // Sent behind the greeting without waiting for the welcome; a send error
  // is the agent gone, which the welcome's wait words better.
  auto asked = ask_for_mirrors(session, mirrors);

  // The pushes need only the mirrors' places on the node: when the node
  // told them before, they start now, beside the greeting, on a second
  // connection. The node's answers below decide; a push that went to a
  // place the node no longer uses is taken back and made again.
  const std::string ref = "refs/kilnet/" + job.job_id;
  const auto push_start = Clock::now();
  const uint64_t sent_before = transport.push_sent.load();
  std::optional<EarlyPush> early;
  if (auto guessed = remembered_mirrors(cfg, env, node, mirrors); guessed && asked)
    early.emplace(transport, std::move(*guessed), ref);
  auto give_up = [&](std::string why) -> std::unexpected<std::string> {
    if (early) early->undo(transport, ref);
    return std::unexpected(std::move(why));
  };

  auto w = session.welcomed(std::chrono::seconds(60), [&sink](const std::string& t) { sink.note(t); });
  remember_reach(cfg, transport, w ? std::nullopt : std::optional<std::string>(w.error()));
  if (!w) return give_up(w.error());
  if (!asked) return give_up(asked.error());
  for (const auto& n : src.notes) sink.note(fmt::format("{}: {}", node, n));
  if (auto ready = mirrors_ready(session, mirrors); !ready) return give_up(ready.error());

  // A push that takes long says how much it has sent.
  TransferNotes pushing(job.patience.progress_every);
  pushing.begin(push_start);
  const Waiting waiting = [&] {
    if (pushing.due(Clock::now()))
      sink.note(fmt::format("{}: pushing, {} sent so far", node,
                            util::human_bytes(transport.push_sent.load() - sent_before)));
  };
  if (auto pushed = push_sources(cfg, env, transport, early, mirrors, ref, waiting); !pushed)
    return std::unexpected(pushed.error());
  const auto push_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - push_start).count());
  sink.note(pushed_note(node, src, push_ms));

  if (auto sent = session.send(proto::to_agent::Run{run_spec(src, job, ref)}); !sent)
    return std::unexpected(sent.error());
  Receiver receiver(node, job.out_dir, job.artifacts);
  auto done = follow_run(session, receiver, job, sink);
  if (!done) return std::unexpected(done.error());
  return complete(std::move(*done), session, receiver, job, src.snapshot.commit);
}

}  // namespace kilnet::remote
