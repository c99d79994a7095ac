/*
 * Finds and deletes job refs left in mirrors. job_refs gathers job ids from the loose refs under
 * refs/kilnet and from packed-refs. sweep_mirror deletes the refs whose job is not running, but
 * only when it can take the mirror's lock exclusively, which fails while any session holds it
 * shared through use_mirror. sweep_job_refs applies this to every mirror folder, while
 * sweep_after_abandoned first waits until no process works in each given mirror.
 */
#include "agent/leftovers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/procs.hpp"
#include "util/text.hpp"

namespace kilnet::agent {

namespace {

constexpr std::string_view kJobPrefix = "refs/kilnet/";

// lstat does not follow links, so a symlink to a folder or file counts as neither.
bool real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool real_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

util::FileLock use_mirror(const node::Dirs& dirs, std::string_view repo) {
  auto lock = node::lock_file(dirs.mirror_lock(repo));
  // An empty FileLock holds nothing, both when the file cannot be opened and when the shared lock
  // fails.
  if (!lock || !lock->shared()) return {};
  return std::move(*lock);
}

std::vector<std::string> job_refs(const fs::path& mirror) {
  std::vector<std::string> jobs;
  std::error_code ec;
  // With the error_code form, a missing refs/kilnet folder simply ends the loop instead of
  // throwing.
  for (fs::directory_iterator it(mirror / "refs" / "kilnet", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (util::valid_id(name) && real_file(it->path())) jobs.push_back(name);
  }
  // Packed refs: "<id> <ref>" lines; "#" headers and "^" peel lines hold no ref.
  if (real_file(mirror / "packed-refs")) {
    std::ifstream in(mirror / "packed-refs", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      // For example, "abc123 refs/kilnet/j1" gives the ref "refs/kilnet/j1", and then the id "j1".
      if (line.starts_with('#') || line.starts_with('^') || space == std::string::npos) continue;
      std::string_view ref = std::string_view(line).substr(space + 1);
      if (!ref.starts_with(kJobPrefix)) continue;
      ref.remove_prefix(kJobPrefix.size());
      if (util::valid_id(ref)) jobs.emplace_back(ref);
    }
  }
  // The same id can be both loose and packed, so sorting and unique leave it once.
  std::sort(jobs.begin(), jobs.end());
  jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
  return jobs;
}

namespace {

// The job refs of one mirror that no session is using, except those of jobs
// whose agent is alive.
void sweep_mirror(const node::Dirs& dirs, const git::Git& git, const std::string& repo) {
  const fs::path mirror = dirs.mirror(repo);
  // Most sessions find nothing to sweep: no lock and no git for them.
  auto jobs = job_refs(mirror);
  if (jobs.empty()) return;
  auto lock = node::lock_file(dirs.mirror_lock(repo));
  // Any session holding the lock shared makes this fail at once, so the mirror is skipped rather
  // than waited on.
  if (!lock || !lock->try_exclusive()) return;
  for (const auto& job : jobs)
    if (!node::job_running(dirs.state, job))
      (void)git.run(mirror, {"update-ref", "-d", std::string(kJobPrefix) + job});
}

}  // namespace

void sweep_job_refs(const node::Dirs& dirs, const git::Git& git) {
  std::error_code ec;
  std::vector<std::string> repos;
  for (fs::directory_iterator it(dirs.data / "mirrors", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".git") || !real_dir(it->path())) continue;
    // "foo.git" gives the repository id "foo".
    std::string repo = name.substr(0, name.size() - 4);
    if (node::valid_repo_id(repo)) repos.push_back(std::move(repo));
  }
  for (const auto& repo : repos) sweep_mirror(dirs, git, repo);
}

std::optional<bool> busy_in(const fs::path& dir) { return platform::process_works_in(dir); }

void sweep_after_abandoned(const node::Dirs& dirs, const git::Git& git, const std::vector<std::string>& repos,
                           std::chrono::milliseconds limit) {
  // One deadline covers every repository, not each one separately.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& repo : repos) {
    if (!node::valid_repo_id(repo)) continue;
    for (;;) {
      auto busy = busy_in(dirs.mirror(repo));
      // When busyness cannot be told, this and all later mirrors are left for the next session's
      // sweep.
      if (!busy) return;
      if (!*busy) break;
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sweep_mirror(dirs, git, repo);
  }
}

}  // namespace kilnet::agent
