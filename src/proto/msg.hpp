/*
 * Declares the messages of two links, one with the daemon and one with an agent, with each
 * direction as its own std::variant family, and the functions that turn them into and out of JSON
 * text. A sender builds an alternative, wraps it in its family and calls encode. A receiver calls
 * decode with the family type and gets either the variant or an error string. Every struct
 * compares member-wise through a defaulted operator==, so a decoded value can be checked against a
 * built one. The record types come from types.hpp, which also supplies the <vector>, <optional>
 * and <cstdint> this header uses without including them.
 */
#pragma once
// The four message families. Each family is a std::variant whose alternatives
// are listed in declaration order; the tag of an alternative is its `tag`.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "proto/types.hpp"

namespace kilnet::proto {

// There is one number per link, and the Hello and Welcome alternatives each carry a proto field of
// the same type; inline constexpr gives one definition shared by every file that includes this
// header.
inline constexpr uint32_t DAEMON_PROTO = 1;
inline constexpr uint32_t AGENT_PROTO = 3;
inline constexpr std::string_view VERSION = "0.2.0";

namespace to_daemon {
struct Hello { uint32_t proto = 0; uint32_t pid = 0; bool operator==(const Hello&) const = default; };
struct Acquire { AcquireReq req; bool operator==(const Acquire&) const = default; };
struct Started { uint32_t child_pid = 0; bool operator==(const Started&) const = default; };
struct Finished { int32_t code = 0; bool operator==(const Finished&) const = default; };
// Empty alternatives still need their own type, because within a std::variant only the
// alternative's type tells one message from another.
struct Status { bool operator==(const Status&) const = default; };
struct Shutdown { bool operator==(const Shutdown&) const = default; };
}  // namespace to_daemon
using ToDaemon = std::variant<to_daemon::Hello, to_daemon::Acquire, to_daemon::Started,
                              to_daemon::Finished, to_daemon::Status, to_daemon::Shutdown>;

namespace from_daemon {
struct Welcome { uint32_t proto = 0; std::string version; std::string node; bool operator==(const Welcome&) const = default; };
// The daemon's queue report carries more than from_agent::Queued: the oldest job when there is
// one, and a slots text that the agent form leaves out.
struct Queued {
  uint32_t position = 0;
  uint32_t total = 0;
  std::vector<std::string> waiting_for;
  std::optional<JobInfo> oldest;
  std::string slots;
  bool operator==(const Queued&) const = default;
};
// leader_pid and leader_label are optional apart from the leader flag, so a decoded Granted can
// hold any mix of the three; reading code should not take one as implying the others.
struct Granted {
  bool leader = false;
  std::optional<uint32_t> leader_pid;
  std::optional<std::string> leader_label;
  std::string slots;
  bool operator==(const Granted&) const = default;
};
struct LeaderStarted { bool operator==(const LeaderStarted&) const = default; };
struct LeaderDone { int32_t code = 0; bool operator==(const LeaderDone&) const = default; };
struct LeaderLost { uint32_t pid = 0; bool operator==(const LeaderLost&) const = default; };
struct Status { StatusReport report; bool operator==(const Status&) const = default; };
struct Ping { bool operator==(const Ping&) const = default; };
struct Error { std::string message; bool operator==(const Error&) const = default; };
}  // namespace from_daemon
using FromDaemon = std::variant<from_daemon::Welcome, from_daemon::Queued, from_daemon::Granted,
                                from_daemon::LeaderStarted, from_daemon::LeaderDone,
                                from_daemon::LeaderLost, from_daemon::Status, from_daemon::Ping,
                                from_daemon::Error>;

namespace to_agent {
struct Hello { uint32_t proto = 0; std::string version; bool operator==(const Hello&) const = default; };
struct Probe { bool operator==(const Probe&) const = default; };
struct Status { bool operator==(const Status&) const = default; };
struct PrepareMirror { std::string repo; bool operator==(const PrepareMirror&) const = default; };
struct Run { RunSpec spec; bool operator==(const Run&) const = default; };
struct Cancel { bool operator==(const Cancel&) const = default; };
struct Ack { bool operator==(const Ack&) const = default; };
}  // namespace to_agent
using ToAgent = std::variant<to_agent::Hello, to_agent::Probe, to_agent::Status,
                             to_agent::PrepareMirror, to_agent::Run, to_agent::Cancel,
                             to_agent::Ack>;

namespace from_agent {
struct Welcome { uint32_t proto = 0; std::string version; std::string node; bool operator==(const Welcome&) const = default; };
struct Info { NodeInfo info; bool operator==(const Info&) const = default; };
struct Status { StatusReport report; bool operator==(const Status&) const = default; };
struct MirrorReady { std::string path; bool operator==(const MirrorReady&) const = default; };
struct Phase { std::string phase; std::string detail; bool operator==(const Phase&) const = default; };
// This carries the same position, total and waiting_for as the daemon's Queued but nothing more,
// so it cannot be filled from it field for field.
struct Queued {
  uint32_t position = 0;
  uint32_t total = 0;
  std::vector<std::string> waiting_for;
  bool operator==(const Queued&) const = default;
};
struct Started { bool operator==(const Started&) const = default; };
// It reports the exit code together with the run's length in milliseconds, whereas
// to_daemon::Finished carries the code alone.
struct Exited { int32_t code = 0; uint64_t duration_ms = 0; bool operator==(const Exited&) const = default; };
// It announces one artifact by name, size in bytes and two digests held as text; mode is optional,
// so an absent mode is a different value from a mode of zero.
struct ArtifactBegin {
  std::string name;
  uint64_t bytes = 0;
  std::string sha256;
  std::string blake3;
  std::optional<uint32_t> mode;
  bool operator==(const ArtifactBegin&) const = default;
};
struct Done { JobResult result; bool operator==(const Done&) const = default; };
struct Error { std::string message; bool operator==(const Error&) const = default; };
}  // namespace from_agent
using FromAgent = std::variant<from_agent::Welcome, from_agent::Info, from_agent::Status,
                               from_agent::MirrorReady, from_agent::Phase, from_agent::Queued,
                               from_agent::Started, from_agent::Exited,
                               from_agent::ArtifactBegin, from_agent::Done, from_agent::Error>;

// Compact JSON, "t" first, fields in declared order.
std::string encode(const ToDaemon& m);
// Each family has its own overload, chosen by the static variant type. Names like Status and Hello
// recur in several families, so the family passed in decides which one is written.
std::string encode(const FromDaemon& m);
std::string encode(const ToAgent& m);
std::string encode(const FromAgent& m);

// Decoding from one JSON text. The error is the decoder's sentence (with
// " at line L column C" where it belongs), without the frame layer's prefix.
template <class T>
std::expected<T, std::string> decode(std::string_view json);
// Only the four families and, below, JobResult and AcquireReq are declared; each returns
// std::expected, so a caller tests has_value() before using the value.
template <> std::expected<ToDaemon, std::string> decode<ToDaemon>(std::string_view);
template <> std::expected<FromDaemon, std::string> decode<FromDaemon>(std::string_view);
template <> std::expected<ToAgent, std::string> decode<ToAgent>(std::string_view);
template <> std::expected<FromAgent, std::string> decode<FromAgent>(std::string_view);

// Records on their own: a JobResult for --json, an AcquireReq in a lock-file ticket.
std::string encode(const JobResult& r);
// AcquireReq has both encode and decode, so a ticket written to a lock file can be read back into
// the same record; NodeInfo has an encode but no decode declared.
std::string encode(const AcquireReq& r);
// A node's probe answer on its own, for the node list's --json document.
std::string encode(const NodeInfo& r);
template <> std::expected<JobResult, std::string> decode<JobResult>(std::string_view);
template <> std::expected<AcquireReq, std::string> decode<AcquireReq>(std::string_view);

// Debug renderings shown in "unexpected ..." errors: `LeaderDone { code: 2 }`, `Ping`.
std::string debug(const FromDaemon& m);
// Only the two families a requester receives have a debug rendering; ToDaemon and ToAgent have
// none declared.
std::string debug(const FromAgent& m);

}  // namespace kilnet::proto
