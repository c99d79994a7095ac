#include "node/mirror.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/owndir.hpp"
#include "platform/tree.hpp"
#include "util/filelock.hpp"
#include "util/text.hpp"

namespace kilnet::node {

using git::Git;

std::expected<void, std::string> ensure_bare(const Git& git, const fs::path& path) {
  std::error_code ec;
  auto ready = [&] { return fs::is_regular_file(path / "HEAD", ec) && fs::is_directory(path / "objects", ec); };
  if (ready()) return {};
  // Two agents making the same new mirror at once would both run git init
  // in it, and one fails on git's config lock: the second waits for the
  // first behind a lock file beside the mirror, then finds it made.
  // Made private, as everything in the data folder is.
  if (auto e = config::own_dir(path)) return std::unexpected("cannot create " + *e);
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = util::FileLock::open(lock_path, O_WRONLY | O_CREAT, 0666);
  if (!lock) return std::unexpected("cannot create " + lock_path.string() + ": " + lock.error());
  if (auto locked = lock->exclusive(); !locked)
    return std::unexpected("cannot lock " + lock_path.string() + ": " + locked.error());
  if (ready()) return {};
  if (auto r = git.run(path, {"init", "--bare", "-q"}); !r) return std::unexpected(r.error());
  if (auto r = git.run(path, {"config", "core.logAllRefUpdates", "false"}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> verify_clean(const Git& git, const fs::path& slot, std::string_view commit) {
  auto head = git.run(slot, {"rev-parse", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (*head != commit) return std::unexpected("worktree is at " + *head + ", not " + std::string(commit));
  auto status = git.run(slot, {"status", "--porcelain", "--ignored", "--untracked-files=all", "--ignore-submodules=all"});
  if (!status) return std::unexpected(status.error());
  if (!status->empty()) return std::unexpected("worktree is not clean after checkout: " + util::clip(*status, 200));
  return {};
}

std::expected<void, std::string> prepare_worktree(const Git& git, const fs::path& mirror, const fs::path& slot_in,
                                                  std::string_view commit) {
  std::string c(commit);
  std::error_code ec;
  // git runs "worktree add" in the mirror: a relative slot would land there.
  const fs::path slot = fs::absolute(slot_in, ec);
  if (ec) return std::unexpected("cannot create " + slot_in.string() + ": " + ec.message());
  if (fs::exists(fs::symlink_status(slot / ".git", ec))) {
    bool ok = git.run(slot, {"-c", "submodule.recurse=false", "checkout", "-q", "-f", "--detach", c}).has_value() &&
              git.run(slot, {"clean", "-q", "-ffdx"}).has_value() && verify_clean(git, slot, c).has_value();
    if (ok) return {};
  }
  if (fs::exists(fs::symlink_status(slot, ec))) {
    if (auto r = platform::remove_tree(slot); !r) return std::unexpected("cannot clear " + slot.string() + ": " + r.error());
  }
  (void)git.run(mirror, {"worktree", "prune"});
  fs::path parent = slot.parent_path();
  if (!parent.empty()) {
    if (auto e = config::own_dir(parent)) return std::unexpected("cannot create " + *e);
  }
  auto added =
      git.run(mirror, {"-c", "submodule.recurse=false", "worktree", "add", "-q", "-f", "--detach", slot.string(), c});
  if (!added) return std::unexpected(added.error());
  return verify_clean(git, slot, c);
}

}  // namespace kilnet::node
