// The doorbell on Linux: inotify.
#include "platform/doorbell.hpp"
#include "util/fd.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/inotify.h>

namespace kilnet::platform {

namespace {

// Close after writing: a slot file released (also by a killed holder) or
// a waiter's ticket left behind by a killed waiter. Removal: a ticket
// gone. Opens, reads and read-only closes stay quiet, so looking at the
// folders never wakes anyone.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

// poll() takes an int of milliseconds; longer waits are cut (the caller loops).
int poll_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<int64_t>(limit.count(), 0, 24LL * 3600 * 1000));
}

// The instance of a bell that went, without watches, waiting to be used again.
std::mutex spare_mutex;
int spare_fd = -1;

void put_away(util::Fd fd, const std::vector<int>& watches) {
  if (!fd) return;
  for (int wd : watches)
    if (wd >= 0) (void)::inotify_rm_watch(fd.get(), wd);
  std::lock_guard lock(spare_mutex);
  if (spare_fd < 0) spare_fd = fd.release();
}

// A kept instance with nothing recorded in it, else a new one.
util::Fd fresh_instance() {
  util::Fd fd;
  {
    std::lock_guard lock(spare_mutex);
    fd.reset(std::exchange(spare_fd, -1));
  }
  if (!fd) return util::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
  }
  return fd;
}

}  // namespace

Doorbell& Doorbell::operator=(Doorbell&& o) noexcept {
  if (this != &o) {
    put_away(std::move(fd_), watches_);
    fd_ = std::move(o.fd_);
    folders_ = std::move(o.folders_);
    watches_ = std::move(o.watches_);
    gone_ = std::move(o.gone_);
  }
  return *this;
}

Doorbell::~Doorbell() { put_away(std::move(fd_), watches_); }

Doorbell Doorbell::watch(const std::vector<std::filesystem::path>& folders) {
  Doorbell bell;
  util::Fd fd = fresh_instance();
  if (!fd) return bell;
  for (const auto& dir : folders) {
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kMask);
    if (wd < 0) {
      put_away(std::move(fd), bell.watches_);
      return Doorbell();
    }
    bell.watches_.push_back(wd);
  }
  bell.folders_ = folders;
  bell.gone_.assign(folders.size(), false);
  bell.fd_ = std::move(fd);
  return bell;
}

void Doorbell::listen_to(size_t folder, bool on) {
  if (!fd_ || folder >= watches_.size() || gone_[folder] || (watches_[folder] >= 0) == on) return;
  if (!on) {
    // Its IN_IGNORED, and anything still recorded for it, no longer matches a folder.
    (void)::inotify_rm_watch(fd_.get(), watches_[folder]);
    watches_[folder] = -1;
    return;
  }
  watches_[folder] = ::inotify_add_watch(fd_.get(), folders_[folder].c_str(), kMask);
  if (watches_[folder] < 0) fd_.reset();
}

std::vector<Ring> Doorbell::wait(std::chrono::milliseconds limit) {
  std::vector<Ring> rings;
  if (!fd_) {
    std::this_thread::sleep_for(limit);
    return rings;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int n = ::poll(&p, 1, poll_ms(limit));
  if (n < 0 && errno != EINTR) {
    // A bell that cannot be waited on is no bell: fall back to polling.
    fd_.reset();
    std::this_thread::sleep_for(limit);
    return {Ring{}};
  }
  if (n <= 0) return rings;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: everything recorded has been read
    for (ssize_t at = 0; at < got;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      Ring r;
      if (ev->mask & IN_Q_OVERFLOW) {
        rings.push_back(r);
        continue;
      }
      const auto w = std::find(watches_.begin(), watches_.end(), ev->wd);
      if (ev->wd < 0 || w == watches_.end()) continue;  // a folder no longer listened to
      if (ev->mask & IN_IGNORED) {
        // The folder itself went away: no more rings from it.
        gone_[static_cast<size_t>(w - watches_.begin())] = true;
        *w = -1;
        rings.push_back(r);
        continue;
      }
      r.folder = static_cast<size_t>(w - watches_.begin());
      r.kind = (ev->mask & IN_CLOSE_WRITE) ? Ring::Released : Ring::Removed;
      if (ev->len > 0) r.name = ev->name;  // NUL-padded
      rings.push_back(std::move(r));
    }
  }
  if (std::all_of(gone_.begin(), gone_.end(), [](bool g) { return g; })) fd_.reset();
  return rings;
}

}  // namespace kilnet::platform
