#pragma once
// A requester with real repositories (a main one, a sibling beside it and one
// nested inside it) that pushes them to an agent's mirrors and sends `run`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/harness.hpp"

namespace kilnet::test {

namespace fa = kilnet::proto::from_agent;
namespace ta = kilnet::proto::to_agent;

// Everything an agent said during one job, in order. Consecutive data frames
// of one stream count as one event ("out", "err", "art").
struct Transcript {
  std::vector<std::string> events;
  std::vector<fa::ArtifactBegin> begins;
  std::vector<std::vector<size_t>> art_frames;  // frame sizes per artifact
  std::vector<std::string> art_bytes;
  std::string out, err;
  std::vector<fa::Queued> queued;
  std::vector<fa::Phase> phases;
  std::optional<fa::Exited> exited;
  std::optional<kilnet::proto::JobResult> done;
  std::optional<std::string> error;
  bool ended = false;

  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

inline Transcript collect(Agent& a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Transcript t;
  auto note = [&](const std::string& e) {
    if (t.events.empty() || t.events.back() != e || e.find(':') != std::string::npos || e == "queued") t.events.push_back(e);
  };
  for (;;) {
    Got g = a.next(limit);
    if (g.timeout || g.end || !g.error.empty()) {
      t.ended = g.end;
      return t;
    }
    if (g.data) {
      auto& [stream, bytes] = *g.data;
      if (stream == 1) t.out += bytes, note("out");
      if (stream == 2) t.err += bytes, note("err");
      if (stream == 3) {
        if (!t.art_frames.empty()) {
          t.art_frames.back().push_back(bytes.size());
          t.art_bytes.back() += bytes;
        }
        note("art");
      }
      continue;
    }
    const auto& m = *g.msg;
    if (auto* p = std::get_if<fa::Phase>(&m)) {
      t.phases.push_back(*p);
      note("phase:" + p->phase);
    } else if (auto* q = std::get_if<fa::Queued>(&m)) {
      t.queued.push_back(*q);
      note("queued");
    } else if (std::get_if<fa::Started>(&m)) {
      note("started");
    } else if (auto* x = std::get_if<fa::Exited>(&m)) {
      t.exited = *x;
      note("exited");
    } else if (auto* b = std::get_if<fa::ArtifactBegin>(&m)) {
      t.begins.push_back(*b);
      t.art_frames.emplace_back();
      t.art_bytes.emplace_back();
      t.events.push_back("artifact_begin");
    } else if (auto* d = std::get_if<fa::Done>(&m)) {
      t.done = d->result;
      t.events.push_back("done");
      return t;
    } else if (auto* e = std::get_if<fa::Error>(&m)) {
      t.error = e->message;
      t.events.push_back("error");
      return t;
    } else {
      t.events.push_back("other:" + kilnet::proto::debug(m));
    }
  }
}

struct Repos {
  TmpDir src;
  fs::path app = src / "ws/app", lib = src / "ws/lib", dep = src / "ws/dep";
  std::string app_id = "app-0000000001", lib_id = "lib-0000000002", dep_id = "dep-0000000003";
  std::string app_c, lib_c, dep_c;

  explicit Repos(std::map<std::string, std::string> app_files = {}) {
    app_files.emplace("main.txt", "main\n");
    make_repo(app, app_files);
    make_repo(lib, {{"lib.txt", "lib one\n"}});
    make_repo(dep, {{"dep.txt", "dep one\n"}});
    app_c = git(app, "rev-parse HEAD");
    lib_c = git(lib, "rev-parse HEAD");
    dep_c = git(dep, "rev-parse HEAD");
  }
};

// Asks for the mirror and pushes the repository's HEAD as the job's ref.
inline std::string push(Agent& a, const std::string& id, const fs::path& repo, const std::string& job) {
  a.send(ta::PrepareMirror{id});
  auto m = a.msg();
  auto* r = as<fa::MirrorReady>(m);
  if (!r) throw std::runtime_error("no mirror for " + id + ": " + show(m));
  git(repo, "push -q " + quote(r->path) + " HEAD:refs/kilnet/" + job);
  return r->path;
}

// An order for the main repository at "app", its sibling at "lib" and the
// nested one at "app/vendor/dep".
inline kilnet::proto::RunSpec order(const Repos& r, const std::string& job, std::vector<std::string> argv) {
  kilnet::proto::RunSpec s;
  s.job_id = job;
  s.repo = r.app_id;
  s.commit = r.app_c;
  s.refname = "refs/kilnet/" + job;
  s.main_path = "app";
  s.siblings = {{r.lib_id, r.lib_c, "lib"}, {r.dep_id, r.dep_c, "app/vendor/dep"}};
  s.argv = std::move(argv);
  s.wait_s = 60;
  s.timeout_s = 600;
  s.requester = "tester@requester";
  return s;
}

// A greeted agent with all three repositories pushed for the job.
inline void greet_and_push(Agent& a, const Repos& r, const std::string& job) {
  a.hello();
  auto w = a.msg();
  if (!as<fa::Welcome>(w)) throw std::runtime_error("no welcome: " + show(w));
  push(a, r.app_id, r.app, job);
  push(a, r.lib_id, r.lib, job);
  push(a, r.dep_id, r.dep, job);
}

inline std::string refs(const fs::path& mirror, const std::string& prefix = "refs/kilnet") {
  return must(git_cmd(mirror) + "for-each-ref --format='%(refname) %(objectname)' " + prefix);
}

}  // namespace kilnet::test

namespace kilnet::test {

// Holds the node's build slot through a lock-file build of kilnet itself
// until dropped.
class SlotHolder {
 public:
  explicit SlotHolder(const Node& node) : marker_(node.root / "holding"), release_(node.root / "release") {
    std::string envs;
    for (const auto& e : node.env()) envs += quote(e) + " ";
    must("env -i " + envs + quote(KILNET_BIN) + " sh -c " +
         quote("touch " + marker_.string() + "; while [ ! -e " + release_.string() + " ]; do sleep 0.05; done") +
         " >/dev/null 2>&1 &");
    if (!eventually([&] { return fs::exists(marker_); })) throw std::runtime_error("the holder never got its slot");
  }
  ~SlotHolder() { release(); }
  void release() { write_file(release_, ""); }

 private:
  fs::path marker_, release_;
};

// `kilnet --serve` on the node, stopped at the end.
struct NodeDaemon {
  pid_t pid = -1;
  explicit NodeDaemon(const Node& node) {
    auto env = node.env();
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> envp;
      for (auto& s : env) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(KILNET_BIN), const_cast<char*>("--serve"), nullptr};
      ::execve(KILNET_BIN, argv, envp.data());
      ::_exit(127);
    }
  }
  ~NodeDaemon() {
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

}  // namespace kilnet::test
