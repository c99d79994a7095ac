// The agent session: the reader thread, the shared writer, the greeting and
// the loop that answers a requester until its job (or the session) ends.
#include "agent/serve.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/info.hpp"
#include "agent/job.hpp"
#include "agent/leftovers.hpp"
#include "config/owndir.hpp"
#include "git/git.hpp"
#include "node/layout.hpp"
#include "node/mirror.hpp"
#include "platform/pipes.hpp"
#include "platform/signals.hpp"
#include "proto/frame.hpp"
#include "util/channel.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::agent {

using namespace std::chrono_literals;

bool send(Writer& w, const proto::FromAgent& m) {
  std::lock_guard lk(w.m);
  return proto::frame::write_msg(w.fd, m).has_value();
}

bool send_data(Writer& w, uint8_t stream, std::string_view bytes) {
  if (bytes.empty()) return true;
  std::lock_guard lk(w.m);
  return proto::frame::write_data(w.fd, stream, bytes).has_value();
}

bool fail(Writer& w, std::string_view text) { return send(w, proto::from_agent::Error{std::string(text)}); }

bool CancelCheck::operator()() {
  if (flag_) return true;
  Item item;
  switch (in_.chan.recv(item, 0ms)) {
    case util::Channel<Item>::Recv::Timeout:
      return false;
    case util::Channel<Item>::Recv::Closed:
      flag_ = true;
      return true;
    case util::Channel<Item>::Recv::Item:
      break;
  }
  if (!item || std::holds_alternative<proto::to_agent::Cancel>(*item)) flag_ = true;
  return flag_;
}

void start_reader(int in_fd, const std::shared_ptr<Input>& input) {
  std::thread([in_fd, input] {
    for (;;) {
      std::optional<proto::ToAgent> msg;
      std::string why;
      try {
        auto frame = proto::frame::read_frame(in_fd);
        if (!frame) {
          why = frame.error().message;
        } else if (*frame && !(*frame)->is_msg()) {
          why = "expected a message frame, got data";
        } else if (*frame) {
          auto m = (*frame)->decode<proto::ToAgent>();
          if (m)
            msg = std::move(*m);
          else
            why = m.error().message;
        }
      } catch (...) {
        why = "no memory to read a message";  // the input is over
      }
      if (input->receiver_gone.load()) break;
      if (!msg) {
        if (!why.empty()) input->set_unreadable("cannot read the requester's message: " + why);
        input->chan.send(std::nullopt);
        break;
      }
      input->chan.send(std::move(msg));
    }
    // Nothing more will come: receivers see the channel closed once drained.
    input->chan.close();
  }).detach();
}

namespace {

// The session's own thread sets this when it returns, so the reader does
// not keep feeding a channel nobody reads.
struct Gone {
  std::shared_ptr<Input> in;
  ~Gone() { in->receiver_gone.store(true); }
};

// How long an abandoned session waits for pushes still landing in its
// mirrors before it leaves them to the next session's sweep.
constexpr std::chrono::milliseconds kPushSettle = std::chrono::minutes(2);

std::string refused_proto(const config::Config& cfg, const proto::to_agent::Hello& h) {
  const std::string node = cfg.local_name();
  return "kilnet on " + node + " is " + std::string(proto::VERSION) + " (protocol " +
         std::to_string(proto::AGENT_PROTO) + "); the client is " + h.version + " (protocol " +
         std::to_string(h.proto) + ") \u2014 run `kilnet --install-node " + node + "` from the client";
}

// The mirror's lock stays in `held` until the session ends, so that no
// other session's sweep deletes the job ref the requester pushes next.
void prepare_mirror(Writer& w, const node::Dirs& dirs, const std::string& repo, std::vector<util::FileLock>& held,
                    std::vector<std::string>& prepared) {
  if (!node::valid_repo_id(repo)) {
    fail(w, "bad repository id " + util::quoted(repo));
    return;
  }
  const auto path = dirs.mirror(repo);
  if (auto made = node::ensure_bare(git::Git(git::git_program()), path); !made) {
    fail(w, made.error());
    return;
  }
  held.push_back(use_mirror(dirs, repo));
  if (std::find(prepared.begin(), prepared.end(), repo) == prepared.end()) prepared.push_back(repo);
  send(w, proto::from_agent::MirrorReady{util::lossy_utf8(path.string())});
}

}  // namespace

int serve(const config::Config& cfg, int in_fd, int out_fd, const ServeOpts& opts) {
  platform::ignore_signal(SIGHUP);
  Writer w(out_fd);
  // sshd reads artifacts from this pipe: wider than the default 64 KiB, it
  // takes more of them per wake-up. Not a pipe, or over the user's pipe
  // quota: the call fails and nothing changes.
  platform::widen_pipe(out_fd, 1 << 20);
  auto input = std::make_shared<Input>();
  try {
    start_reader(in_fd, input);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "kilnet: failed to spawn thread: %s\n", e.what());
    return 2;
  }
  Gone gone{input};
  const node::Dirs dirs{cfg.data_dir(), cfg.state_dir()};
  // Mirrors hold snapshots of uncommitted work: the data folder is closed
  // to others, as the state folder is (one made by an older kilnet with
  // the umask's modes included).
  config::close_own_dir(dirs.data);
  node::reap_stale(dirs);
  sweep_job_refs(dirs, git::Git(git::git_program()));
  std::vector<util::FileLock> mirrors_in_use;

  // A message that cannot be read ends the session with an answer saying
  // why (a requester that is still there shows it).
  auto unreadable = [&] {
    if (std::string why = input->unreadable(); !why.empty()) fail(w, why);
  };

  // The greeting: silence, the end or anything but hello gets no answer
  // beyond why a message could not be read.
  Item first;
  if (input->chan.recv(first, opts.greeting) != util::Channel<Item>::Recv::Item || !first) {
    unreadable();
    return 2;
  }
  const auto* hello = std::get_if<proto::to_agent::Hello>(&*first);
  if (!hello) return 2;
  if (hello->proto != 2 && hello->proto != proto::AGENT_PROTO) {
    fail(w, refused_proto(cfg, *hello));
    return 2;
  }
  send(w, proto::from_agent::Welcome{hello->proto, std::string(proto::VERSION), cfg.local_name()});

  // A session that prepared mirrors and ends without a job: its
  // requester may still have a push landing there for nobody.
  std::vector<std::string> prepared;
  auto ended = [&] {
    mirrors_in_use.clear();
    if (!prepared.empty())
      sweep_after_abandoned(dirs, git::Git(git::git_program()), prepared, kPushSettle);
    return 0;
  };
  for (;;) {
    auto item = input->chan.recv();
    if (!item || !*item) {
      unreadable();
      return ended();
    }
    const proto::ToAgent& msg = **item;
    if (std::holds_alternative<proto::to_agent::Cancel>(msg) || std::holds_alternative<proto::to_agent::Ack>(msg))
      return ended();
    if (std::holds_alternative<proto::to_agent::Probe>(msg)) {
      send(w, proto::from_agent::Info{node_info(cfg)});
    } else if (std::holds_alternative<proto::to_agent::Status>(msg)) {
      send(w, proto::from_agent::Status{status_report(cfg)});
    } else if (const auto* pm = std::get_if<proto::to_agent::PrepareMirror>(&msg)) {
      prepare_mirror(w, dirs, pm->repo, mirrors_in_use, prepared);
    } else if (const auto* run = std::get_if<proto::to_agent::Run>(&msg)) {
      int status = run_job(cfg, dirs, run->spec, *input, w);
      if (status == 3) unreadable();
      node::prune_later(cfg.local.cache_max_gib);
      return status;
    }
    // A second hello is ignored.
  }
}

}  // namespace kilnet::agent
