// Job completion on a node: artifacts, result, acknowledgement, clean-up.
#include "agent/finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/job.hpp"
#include "git/git.hpp"
#include "node/artifacts.hpp"
#include "platform/tree.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/msg.hpp"
#include "util/channel.hpp"
#include "util/errno.hpp"
#include "util/fd.hpp"
#include "util/worker.hpp"

namespace kilnet::agent {

namespace artifacts = node::artifacts;
using namespace std::chrono_literals;

std::string last_ref(const proto::RunSpec& spec, uint32_t slot) {
  return fmt::format("refs/kilnet/last/{}/s{}", spec.repo, slot);
}

namespace {

}  // namespace

std::optional<std::string> stream_file(Writer& w, const fs::path& path, uint64_t size) {
  util::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return std::string(util::errno_text(errno));
  std::string buf(artifacts::CHUNK, '\0');
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, artifacts::CHUNK));
    ssize_t n = ::read(f.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(util::errno_text(errno));
    }
    if (n == 0) std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want), '\0');
    std::string_view chunk(buf.data(), n > 0 ? static_cast<size_t>(n) : want);
    if (!send_data(w, 3, chunk)) return std::string("client gone");
    sent += chunk.size();
  }
  return std::nullopt;
}

namespace {

// What sending the artifacts goes through, in order: a file to send, or
// the text of a pattern that resolved to nothing.
struct Step {
  std::string name;
  fs::path path;
  std::optional<std::string> missing;
};

std::vector<Step> plan(const proto::RunSpec& spec, const Finished& f) {
  std::vector<Step> steps;
  // Overlapping patterns find one file twice: each landing name goes once,
  // the first match wins.
  std::set<std::string> names;
  for (const auto& pattern : spec.artifacts) {
    auto found = artifacts::resolve(f.workdir, f.target, pattern);
    if (!found) {
      steps.push_back({{}, {}, found.error()});
      continue;
    }
    for (auto& [name, path] : *found)
      if (names.insert(name).second) steps.push_back({std::move(name), std::move(path), std::nullopt});
  }
  return steps;
}

// The digests of one file taken on a thread of its own, so that the next
// file is hashed while the one before it is on its way.
using Digesting = util::Worker<artifacts::Digests>;

std::unique_ptr<Digesting> digesting(const fs::path& path) {
  return std::make_unique<Digesting>([path] { return artifacts::hash_file(path); },
                                     util::Thrown{.otherwise = "hashing failed"});
}

// The longest message a frame carries.
constexpr size_t kMaxMessage = proto::MAX_FRAME - 1;

size_t done_bytes(const proto::JobResult& r) { return proto::encode(proto::FromAgent{proto::from_agent::Done{r}}).size(); }

// What one file can add to `done` at most: its entry with the largest size
// an artifact may have, and a comma. A file that fails on the way adds a
// shorter text instead.
size_t entry_bytes(const std::string& name) {
  static const std::string digest(64, '0');
  return proto::encode(proto::JobResult{.artifacts = {{name, artifacts::MAX_BYTES, digest, digest}}}).size() -
         proto::encode(proto::JobResult{}).size() + 1;
}

// Files beyond what one `done` can list are refused before any is sent,
// with a text that names both numbers: a requester that received them could
// not be told what it received.
std::optional<std::string> too_many(const std::vector<Step>& steps, proto::JobResult base) {
  size_t files = 0;
  for (const Step& s : steps) {
    if (s.missing)
      base.missing.push_back(*s.missing);
    else
      ++files;
  }
  // Room for the refusal's own text.
  const size_t room = kMaxMessage - std::min(kMaxMessage, done_bytes(base) + 512);
  size_t used = 0, fit = 0;
  for (const Step& s : steps) {
    if (s.missing) continue;
    used += entry_bytes(s.name);
    if (used > room) break;
    ++fit;
  }
  if (fit == files) return std::nullopt;
  return fmt::format("{} files matched the artifact patterns, more than one result can list ({} of these fit in its "
                     "{}-byte limit): none were sent; ask for fewer, or for an archive of them",
                     files, fit, kMaxMessage);
}

// A result whose texts alone pass the limit keeps the first of them and
// says how many more there were, so that `done` is always sent.
void fit_missing(proto::JobResult& r) {
  if (done_bytes(r) <= kMaxMessage) return;
  std::vector<std::string> all = std::move(r.missing);
  r.missing.clear();
  size_t used = done_bytes(r) + 512;
  size_t kept = 0;
  for (; kept < all.size(); ++kept) {
    std::string one;
    proto::json::write_string(one, all[kept]);
    used += one.size() + 1;
    if (used > kMaxMessage) break;
    r.missing.push_back(std::move(all[kept]));
  }
  r.missing.push_back(fmt::format("and {} more not listed", all.size() - kept));
}

void send_artifacts(const proto::RunSpec& spec, Writer& w, const Finished& f, proto::JobResult& result) {
  send(w, proto::from_agent::Phase{"artifacts", fmt::format("{} requested", spec.artifacts.size())});
  const std::vector<Step> steps = plan(spec, f);
  if (auto why = too_many(steps, result)) {
    for (const Step& s : steps)
      if (s.missing) result.missing.push_back(*s.missing);
    result.missing.push_back(std::move(*why));
    return;
  }
  const auto next_file = [&](size_t from) {
    while (from < steps.size() && steps[from].missing) ++from;
    return from;
  };
  std::unique_ptr<Digesting> ahead;
  if (size_t first = next_file(0); first < steps.size()) ahead = digesting(steps[first].path);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.missing) {
      result.missing.push_back(*step.missing);
      continue;
    }
    auto d = std::move(*ahead).get();
    ahead.reset();
    if (size_t following = next_file(i + 1); following < steps.size())
      ahead = digesting(steps[following].path);
    if (!d) {
      result.missing.push_back(step.name + ": " + d.error());
      continue;
    }
    std::optional<uint32_t> mode;
    struct stat st {};
    if (::stat(step.path.c_str(), &st) == 0) mode = static_cast<uint32_t>(st.st_mode & 0777);
    if (!send(w, proto::from_agent::ArtifactBegin{step.name, d->bytes, d->sha256, d->blake3, mode})) {
      result.missing.push_back(step.name + ": client gone");
      continue;
    }
    if (auto why = stream_file(w, step.path, d->bytes)) {
      result.missing.push_back(step.name + ": " + *why);
      continue;
    }
    result.artifacts.push_back({step.name, d->bytes, d->sha256, d->blake3});
  }
}

void wait_for_ack(Input& input) {
  const auto deadline = std::chrono::steady_clock::now() + ACK_WAIT;
  for (;;) {
    Item item;
    auto r = input.chan.recv(item, 500ms);
    if (r == util::Channel<Item>::Recv::Closed) return;
    if (r == util::Channel<Item>::Recv::Item && (!item || std::holds_alternative<proto::to_agent::Ack>(*item)))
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
  fit_missing(result);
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
  if (!tmp.empty()) (void)platform::remove_tree(tmp);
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
