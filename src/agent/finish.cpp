// Job completion on a node: artifacts, result, acknowledgement, clean-up.
#include "agent/finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>

#include "agent/job.hpp"
#include "config/util.hpp"
#include "git/git.hpp"
#include "node/artifacts.hpp"
#include "proto/frame.hpp"
#include "proto/msg.hpp"

namespace kilnet::agent {

namespace util = config::util;
namespace artifacts = node::artifacts;
using namespace std::chrono_literals;

std::string last_ref(const proto::RunSpec& spec, uint32_t slot) {
  return fmt::format("refs/kilnet/last/{}/s{}", spec.repo, slot);
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> stream_file(Writer& w, const fs::path& path, uint64_t size) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::string(std::strerror(errno));
  std::string buf(artifacts::CHUNK, '\0');
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, artifacts::CHUNK));
    ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    if (n == 0) std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), '\0');
    std::string_view chunk(buf.data(), n > 0 ? static_cast<size_t>(n) : want);
    if (!send_data(w, 3, chunk)) return std::string("client gone");
    sent += chunk.size();
  }
  return std::nullopt;
}

namespace {

void send_artifacts(const proto::RunSpec& spec, Writer& w, const Finished& f, proto::JobResult& result) {
  send(w, proto::from_agent::Phase{"artifacts", fmt::format("{} requested", spec.artifacts.size())});
  // Overlapping patterns find one file twice: each landing name goes once,
  // the first match wins.
  std::set<std::string> names;
  for (const auto& pattern : spec.artifacts) {
    auto found = artifacts::resolve(f.workdir, f.target, pattern);
    if (!found) {
      result.missing.push_back(found.error());
      continue;
    }
    for (const auto& [name, path] : *found) {
      if (!names.insert(name).second) continue;
      auto d = artifacts::hash_file(path);
      if (!d) {
        result.missing.push_back(name + ": " + d.error());
        continue;
      }
      std::optional<uint32_t> mode;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) mode = static_cast<uint32_t>(st.st_mode & 0777);
      if (!send(w, proto::from_agent::ArtifactBegin{name, d->bytes, d->sha256, d->blake3, mode})) {
        result.missing.push_back(name + ": client gone");
        continue;
      }
      if (auto why = stream_file(w, path, d->bytes)) {
        result.missing.push_back(name + ": " + *why);
        continue;
      }
      result.artifacts.push_back({name, d->bytes, d->sha256, d->blake3});
    }
  }
}

void wait_for_ack(Input& input) {
  const auto deadline = std::chrono::steady_clock::now() + ACK_WAIT;
  for (;;) {
    Item item;
    auto r = input.chan.recv(item, 500ms);
    if (r == config::Channel<Item>::Recv::Closed) return;
    if (r == config::Channel<Item>::Recv::Item && (!item || std::holds_alternative<proto::to_agent::Ack>(*item)))
      return;
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

}  // namespace

void finish(const config::Config& cfg, const node::Dirs& dirs, const proto::RunSpec& spec, uint32_t slot,
            const fs::path& tmp, Input& input, Writer& w, const Finished& f) {
  proto::JobResult result;
  result.job_id = spec.job_id;
  result.node = cfg.local_name();
  result.commit = spec.commit;
  result.code = f.code;
  result.duration_ms = f.duration_ms;
  result.queued_ms = f.queued_ms;
  result.tests = f.tests;
  result.notes = f.notes;
  if (!spec.artifacts.empty()) send_artifacts(spec, w, f, result);
  send(w, proto::from_agent::Done{std::move(result)});
  wait_for_ack(input);
  cleanup(dirs, spec, slot, tmp);
}

void cleanup(const node::Dirs& dirs, const proto::RunSpec& spec, uint32_t slot, const fs::path& tmp) {
  const git::Git git(git::git_program());
  const std::string last = last_ref(spec, slot);
  for (const auto& src : sources(spec)) {
    const fs::path mirror = dirs.mirror(src.repo);
    (void)git.run(mirror, {"update-ref", last, src.commit});
    (void)git.run(mirror, {"update-ref", "-d", spec.refname});
  }
  if (!tmp.empty()) (void)node::remove_tree(tmp);
}

void drop_job_ref(const node::Dirs& dirs, const proto::RunSpec& spec) {
  const git::Git git(git::git_program());
  for (const auto& src : sources(spec)) {
    const fs::path mirror = dirs.mirror(src.repo);
    std::error_code ec;
    if (fs::is_directory(mirror, ec)) (void)git.run(mirror, {"update-ref", "-d", spec.refname});
  }
}

}  // namespace kilnet::agent
