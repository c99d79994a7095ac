#pragma once
// A doorbell for processes that wait on each other through files: a waiter
// watches folders and is woken the moment a file there is let go of after
// writing or is removed, instead of looking again on a timer. A file is let
// go of however it was closed, also when the process that had it open was
// killed, so holders need not cooperate. Where the system offers no such
// watch (none at all, none left to this user, a folder that cannot be
// watched) the bell is silent: wait() only sleeps, and the caller's own
// periodic look is all there is. A silent bell keeps every promise here.
//
// Linux: inotify (doorbell_linux.cpp). macOS: doorbell_macos.cpp, silent,
// since its file events tell of no close; a port that finds a way to hear
// releases puts it there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace kilnet::platform {

// One thing that happened in a watched folder.
struct Ring {
  enum Kind : uint8_t {
    Released,  // a file that was open for writing was let go of (a slot freed, a ticket's writer gone)
    Removed,   // a file was deleted or renamed away
    Lost,      // rings were dropped (too many at once, or a folder went away): anything may have changed
  };
  Kind kind = Lost;
  size_t folder = 0;  // index into the folders given to watch()
  std::string name;   // the file's name within its folder; empty for Lost
  bool operator==(const Ring&) const = default;
};

class Doorbell {
 public:
  Doorbell() = default;  // silent
  Doorbell(Doorbell&&) noexcept = default;
  Doorbell& operator=(Doorbell&& o) noexcept;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  // Cheap: a waiter that has just got its slot must not wait for the
  // system to tear down its watches before its build starts (closing an
  // inotify instance takes many milliseconds on a busy machine, so on
  // Linux a bell that goes is unwatched and kept for the next watch() of
  // this process; at most one is kept, and it ends with the process).
  ~Doorbell();
  // Starts watching the folders, which must exist.
  static Doorbell watch(const std::vector<std::filesystem::path>& folders);

  // True when nothing will ring: callers must poll.
  bool silent() const { return !fd_; }

  // Stops or starts listening to one folder (by its index in watch()).
  // Rings already recorded for a folder no longer listened to are dropped.
  // When a folder cannot be listened to again, the bell falls silent.
  void listen_to(size_t folder, bool on);

  // Waits up to `limit` for the first ring and returns it with every other
  // ring already recorded; empty when the limit passed first. A silent bell
  // sleeps for the whole limit.
  std::vector<Ring> wait(std::chrono::milliseconds limit);

 private:
  util::Fd fd_;  // what the system's events are read from; empty: silent
  std::vector<std::filesystem::path> folders_;
  std::vector<int> watches_;  // the system's handle of each folder's watch, in the order given; -1 when not listened to
  std::vector<bool> gone_;    // the folder went away
};

}  // namespace kilnet::platform
