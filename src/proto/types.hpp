#pragma once
// Records carried by the daemon and agent links and printed with --json.
// Field order is wire order: the encoder writes keys in declaration order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kilnet::proto {

struct ResourceReq {
  std::string key;
  std::optional<uint32_t> cap;  // left out of the JSON when none
  bool operator==(const ResourceReq&) const = default;
};

struct ResourceState {
  std::string key;
  uint32_t cap = 0;
  uint32_t busy = 0;
  bool operator==(const ResourceState&) const = default;
};

struct JobInfo {
  uint64_t id = 0;
  uint32_t pid = 0;
  std::string label;
  std::string cwd;
  std::string command;
  std::vector<std::string> resources;
  uint64_t age_ms = 0;
  std::optional<uint32_t> position;
  std::vector<std::string> waiting_for;
  std::vector<uint32_t> followers;
  std::optional<uint32_t> leader;
  std::optional<std::string> remote;
  // What sets the job apart beyond its label, "; " between parts: the road
  // it came by ("lock-file client") and how it stands ("stopped", "its
  // client is gone"). Empty for a plain build.
  std::string state;
  bool operator==(const JobInfo&) const = default;
};

struct StatusReport {
  std::string node;
  std::string mode;
  std::string version;
  std::vector<ResourceState> resources;
  std::vector<JobInfo> running;
  std::vector<JobInfo> queued;
  std::vector<JobInfo> following;
  std::vector<JobInfo> remote;
  std::vector<JobInfo> foreign;
  bool operator==(const StatusReport&) const = default;

  const ResourceState* resource(std::string_view key) const;
};

struct NodeInfo {
  std::string name;
  std::string platform;
  std::string arch;
  uint32_t cores = 0;
  uint32_t slots = 0;
  uint32_t busy = 0;
  uint32_t queued = 0;
  std::optional<double> free_disk_gib;
  uint64_t min_free_gib = 0;
  bool accepting = false;
  std::optional<std::string> reason;
  std::string version;
  uint32_t proto = 0;
  std::map<std::string, std::string> toolchains;  // written in byte order
  std::string mode;
  std::optional<double> load1;
  std::optional<double> load5;
  std::vector<ResourceState> resources;
  std::string commit;
  std::string source;
  std::string signing;
  bool operator==(const NodeInfo&) const = default;

  std::optional<double> load_per_core() const;
  const ResourceState* resource(std::string_view key) const;
};

struct TestSummary {
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t ignored = 0;
  std::string source;
  bool operator==(const TestSummary&) const = default;

  std::string line() const;
};

struct ArtifactEntry {
  std::string name;
  uint64_t bytes = 0;
  std::string sha256;
  std::string blake3;
  bool operator==(const ArtifactEntry&) const = default;
};

struct JobResult {
  std::string job_id;
  std::string node;
  std::string commit;
  int32_t code = 0;
  uint64_t duration_ms = 0;
  uint64_t queued_ms = 0;
  std::optional<TestSummary> tests;
  std::vector<ArtifactEntry> artifacts;
  std::optional<std::string> out_dir;
  std::vector<std::string> missing;
  std::vector<std::string> notes;  // left out of the JSON when empty
  bool operator==(const JobResult&) const = default;
};

struct AcquireReq {
  uint32_t pid = 0;
  std::string label;
  std::string cwd;
  std::string command;
  std::vector<ResourceReq> resources;
  std::optional<std::string> coalesce_key;
  uint64_t enqueued_at_ms = 0;
  bool running = false;
  std::optional<std::string> remote;
  bool operator==(const AcquireReq&) const = default;
};

struct SourceRef {
  std::string repo;
  std::string commit;
  std::string path;
  bool operator==(const SourceRef&) const = default;
};

struct RunSpec {
  std::string job_id;
  std::string repo;
  std::string commit;
  std::string refname;
  std::string main_path;
  std::vector<SourceRef> siblings;
  std::string subdir;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // [name, value] arrays, order kept
  std::vector<std::string> artifacts;
  uint64_t wait_s = 0;
  uint64_t timeout_s = 0;
  std::optional<std::string> lock;
  std::string requester;
  bool operator==(const RunSpec&) const = default;
};

}  // namespace kilnet::proto
