#pragma once
// The daemon's slot table: every announced build, first-come-first-served
// grants with a capacity per resource key, and coalescing of identical builds
// (one leader runs, its followers receive its output and exit code).
//
// Pure bookkeeping: no I/O, no clock, no lock. The daemon owns one Scheduler
// under its single mutex, passes the wall clock (milliseconds since the Unix
// epoch) and the counts of holders it does not own into every call that needs
// them, and turns the returned events into messages.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/types.hpp"

namespace kilnet::slots {

// Resource key -> number. Used for configured capacities, for the holders the
// scheduler does not own ("foreign counts": lock-file clients, the older shell
// tool) and for busy counts.
using Counts = std::map<std::string, uint32_t>;

struct JobState {
  enum Kind : uint8_t {
    Waiting,    // queued, not granted; the only state that schedule grants
    Holding,    // granted, or registered as already running; counts against capacity
    Following,  // coalesced onto an identical build; never runs itself
    Remote,     // runs on another node; listed for status only
  };
  Kind kind = Waiting;
  // since_ms for Holding and Remote, the leader's job id for Following, 0 for Waiting.
  uint64_t datum = 0;

  static JobState waiting() { return {Waiting, 0}; }
  static JobState holding(uint64_t since_ms) { return {Holding, since_ms}; }
  static JobState following(uint64_t leader) { return {Following, leader}; }
  static JobState remote(uint64_t since_ms) { return {Remote, since_ms}; }
  uint64_t since_ms() const { return datum; }
  uint64_t leader() const { return datum; }
  bool operator==(const JobState&) const = default;
};

struct Job {
  JobState state;
  proto::AcquireReq req;  // resources hold each key once (first line wins)
  std::optional<uint32_t> child_pid;
  uint64_t id = 0;
  uint64_t submitted_ms = 0;
};

// An instruction to tell one client (the client of `job`) something.
struct Event {
  enum Kind : uint8_t {
    Grant,          // made by schedule
    LeaderStarted,  // made by started
    LeaderDone,     // made by finish; value carries the leader's exit code
    LeaderLost,     // made by remove; value is the vanished leader's client pid
  };
  Kind kind = Grant;
  uint32_t value = 0;
  uint64_t job = 0;
  uint64_t new_leader = 0;  // LeaderLost only: the follower that took over

  // The exit code of a LeaderDone, negative codes included.
  int32_t code() const { return static_cast<int32_t>(value); }
  bool operator==(const Event&) const = default;
};

// Where a waiting job stands.
struct WaitInfo {
  std::optional<uint64_t> holder;        // longest-running local holder of the first key
  std::vector<std::string> waiting_for;  // "cpu 2/2 busy", "xcode (behind queue #3)"
  std::string slots;                     // "busy/capacity" of the first key, or ""
  uint32_t position = 0;
  uint32_t total = 0;
  bool operator==(const WaitInfo&) const = default;
};

struct Submitted {
  uint64_t id = 0;
  JobState state;  // kind and datum of the state the job got
  bool operator==(const Submitted&) const = default;
};

struct RemovedJob {
  Job job;
  std::vector<Event> events;  // one LeaderLost per former follower, in id order
};

struct JobLists {
  std::vector<proto::JobInfo> running;    // oldest holder first
  std::vector<proto::JobInfo> queued;     // queue order
  std::vector<proto::JobInfo> following;  // id order
  std::vector<proto::JobInfo> remote;     // id order
};

class Scheduler {
 public:
  // Adds a job (never grants; run schedule afterwards). Keys named twice in
  // the request are kept once, the first line winning.
  Submitted submit(proto::AcquireReq req, uint64_t now_ms);
  // One greedy pass in queue order; every event is a Grant. A job that
  // `paused` names (its client is stopped) keeps its place but is passed
  // over, and holds nobody behind it back.
  std::vector<Event> schedule(const Counts& foreign, uint64_t now_ms,
                              const std::function<bool(const Job&)>& paused = {});
  // Takes back a grant whose build has not started: the job waits again in
  // its old place. False when there is nothing to take back.
  bool ungrant(uint64_t id);
  // A build reported as started by a job whose grant was taken back: it
  // runs, so it holds its slots again.
  void regrant(uint64_t id, uint64_t now_ms);
  // Records the build's child pid; one LeaderStarted per follower.
  std::vector<Event> started(uint64_t id, uint32_t child_pid);
  // The job ended normally: it and its followers leave; one LeaderDone per follower.
  std::vector<Event> finish(uint64_t id, int32_t code);
  // The job's client vanished: it leaves, its first follower becomes a waiting
  // leader and the others follow that one. Never grants.
  std::optional<RemovedJob> remove(uint64_t id);
  void set_caps(Counts caps);
  // One key's capacity set or forgotten, leaving the others as they are.
  void set_cap(const std::string& key, uint32_t cap);
  void drop_cap(const std::string& key);

  const Job* job(uint64_t id) const;
  const std::map<uint64_t, Job>& jobs() const { return jobs_; }
  const Counts& caps() const { return caps_; }

  Counts busy(const Counts& foreign) const;
  // Ids of the waiting jobs by (enqueued_at_ms, id).
  std::vector<uint64_t> queue_order() const;
  // Capacities and busy counts of every key configured or in use; "cpu"
  // first. A key's capacity is the configured one, or the largest its
  // holders were given when that is more (their own caps, `given` for
  // holders outside the table), and never below its busy count.
  std::vector<proto::ResourceState> resource_states(const Counts& foreign, const Counts& given = {}) const;
  std::optional<proto::JobInfo> info(uint64_t id, uint64_t now_ms, const Counts& foreign) const;
  JobLists snapshot(uint64_t now_ms, const Counts& foreign) const;
  std::optional<WaitInfo> wait_info(uint64_t id, const Counts& foreign) const;
  // Ids of the jobs following `id`, ascending.
  std::vector<uint64_t> followers(uint64_t id) const;
  // Capacity of one request line: its own cap, else the configured one, else
  // 1; never below 1.
  uint32_t effective_cap(const proto::ResourceReq& line) const;
  // The capacity to show beside `busy` holders of the line's key: the
  // line's own, or more when holders were given more, never below busy.
  uint32_t shown_cap(const proto::ResourceReq& line, uint32_t busy) const;

 private:
  std::optional<uint64_t> find_leader(const proto::AcquireReq& req) const;
  // The largest capacity a holding job was given for the key, 0 when none holds it.
  uint32_t holders_cap(const std::string& key) const;
  std::optional<WaitInfo> wait_info_with(uint64_t id, const Counts& busy,
                                         const std::vector<uint64_t>& order) const;
  proto::JobInfo info_with(const Job& job, uint64_t now_ms, const Counts& busy,
                           const std::vector<uint64_t>& order) const;

  Counts caps_;
  std::map<uint64_t, Job> jobs_;
  uint64_t next_id_ = 0;
};

// Display form of a resource key: "cargo-target:/home/u/t" shows as
// "cargo-target:~/t"; keys without a path after their first colon are unchanged.
std::string show_key(std::string_view key);

}  // namespace kilnet::slots
