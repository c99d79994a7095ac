/*
 * Describes each wire record and message variant to the codec templates. Each Desc specialization
 * gives a type's name and its JSON fields as a key, a member pointer and a Pres rule. For a
 * variant it also gives the tag that names it, and each Family gives a message family's name. The
 * public encode, decode and debug functions at the end only forward to codec functions
 * instantiated with these types. All specializations must come before those functions, because an
 * explicit specialization has to be declared before any use that would instantiate it.
 */
#include "proto/msg.hpp"

#include "proto/codec.hpp"

namespace kilnet::proto::codec {

using P = Pres;

// ---- records ---------------------------------------------------------------

template <>
struct Desc<ResourceReq> {
  // A record has a name but no tag, unlike the variants further down.
  static constexpr std::string_view name = "ResourceReq";
  // Each field(...) ties a JSON key to a member pointer and a Pres rule. Here key is Required and
  // cap is OmitNone, and this is the only use of OmitNone in this file.
  static constexpr auto fields = std::make_tuple(field("key", &ResourceReq::key, P::Required),
                                                 field("cap", &ResourceReq::cap, P::OmitNone));
};

template <>
struct Desc<ResourceState> {
  static constexpr std::string_view name = "ResourceState";
  // All three fields are Required.
  static constexpr auto fields = std::make_tuple(field("key", &ResourceState::key, P::Required),
                                                 field("cap", &ResourceState::cap, P::Required),
                                                 field("busy", &ResourceState::busy, P::Required));
};

template <>
struct Desc<JobInfo> {
  static constexpr std::string_view name = "JobInfo";
  // Of JobInfo's 13 fields, state is one of the two marked OmitEmpty in this file; the other is
  // JobResult's notes.
  static constexpr auto fields = std::make_tuple(
      field("id", &JobInfo::id, P::Required), field("pid", &JobInfo::pid, P::Required),
      field("label", &JobInfo::label, P::Required), field("cwd", &JobInfo::cwd, P::Required),
      field("command", &JobInfo::command, P::Required), field("resources", &JobInfo::resources, P::Default),
      field("age_ms", &JobInfo::age_ms, P::Required), field("position", &JobInfo::position, P::Optional),
      field("waiting_for", &JobInfo::waiting_for, P::Default),
      field("followers", &JobInfo::followers, P::Default), field("leader", &JobInfo::leader, P::Optional),
      field("remote", &JobInfo::remote, P::Optional), field("state", &JobInfo::state, P::OmitEmpty));
};

template <>
struct Desc<StatusReport> {
  static constexpr std::string_view name = "StatusReport";
  // Six of the nine fields are Required; following, remote and foreign are marked Default.
  static constexpr auto fields = std::make_tuple(
      field("node", &StatusReport::node, P::Required), field("mode", &StatusReport::mode, P::Required),
      field("version", &StatusReport::version, P::Required),
      field("resources", &StatusReport::resources, P::Required),
      field("running", &StatusReport::running, P::Required), field("queued", &StatusReport::queued, P::Required),
      field("following", &StatusReport::following, P::Default),
      field("remote", &StatusReport::remote, P::Default), field("foreign", &StatusReport::foreign, P::Default));
};

template <>
struct Desc<NodeInfo> {
  static constexpr std::string_view name = "NodeInfo";
  // This is the widest record here, with 21 fields: 11 Required, 4 Optional (free_disk_gib,
  // reason, load1, load5) and 6 Default (min_free_gib, toolchains, resources, commit, source,
  // signing).
  static constexpr auto fields = std::make_tuple(
      field("name", &NodeInfo::name, P::Required), field("platform", &NodeInfo::platform, P::Required),
      field("arch", &NodeInfo::arch, P::Required), field("cores", &NodeInfo::cores, P::Required),
      field("slots", &NodeInfo::slots, P::Required), field("busy", &NodeInfo::busy, P::Required),
      field("queued", &NodeInfo::queued, P::Required),
      field("free_disk_gib", &NodeInfo::free_disk_gib, P::Optional),
      field("min_free_gib", &NodeInfo::min_free_gib, P::Default),
      field("accepting", &NodeInfo::accepting, P::Required), field("reason", &NodeInfo::reason, P::Optional),
      field("version", &NodeInfo::version, P::Required), field("proto", &NodeInfo::proto, P::Required),
      field("toolchains", &NodeInfo::toolchains, P::Default), field("mode", &NodeInfo::mode, P::Required),
      field("load1", &NodeInfo::load1, P::Optional), field("load5", &NodeInfo::load5, P::Optional),
      field("resources", &NodeInfo::resources, P::Default), field("commit", &NodeInfo::commit, P::Default),
      field("source", &NodeInfo::source, P::Default), field("signing", &NodeInfo::signing, P::Default));
};

template <>
struct Desc<TestSummary> {
  static constexpr std::string_view name = "TestSummary";
  // All four fields are Required.
  static constexpr auto fields = std::make_tuple(
      field("passed", &TestSummary::passed, P::Required), field("failed", &TestSummary::failed, P::Required),
      field("ignored", &TestSummary::ignored, P::Required), field("source", &TestSummary::source, P::Required));
};

template <>
struct Desc<ArtifactEntry> {
  static constexpr std::string_view name = "ArtifactEntry";
  // The same four keys, all Required, reappear in from_agent::ArtifactBegin, which adds an
  // Optional mode.
  static constexpr auto fields = std::make_tuple(
      field("name", &ArtifactEntry::name, P::Required), field("bytes", &ArtifactEntry::bytes, P::Required),
      field("sha256", &ArtifactEntry::sha256, P::Required), field("blake3", &ArtifactEntry::blake3, P::Required));
};

template <>
struct Desc<JobResult> {
  static constexpr std::string_view name = "JobResult";
  // Five fields are Required. tests and out_dir are Optional, queued_ms, artifacts and missing are
  // Default, and notes is OmitEmpty.
  static constexpr auto fields = std::make_tuple(
      field("job_id", &JobResult::job_id, P::Required), field("node", &JobResult::node, P::Required),
      field("commit", &JobResult::commit, P::Required), field("code", &JobResult::code, P::Required),
      field("duration_ms", &JobResult::duration_ms, P::Required),
      field("queued_ms", &JobResult::queued_ms, P::Default), field("tests", &JobResult::tests, P::Optional),
      field("artifacts", &JobResult::artifacts, P::Default), field("out_dir", &JobResult::out_dir, P::Optional),
      field("missing", &JobResult::missing, P::Default), field("notes", &JobResult::notes, P::OmitEmpty));
};

template <>
struct Desc<AcquireReq> {
  static constexpr std::string_view name = "AcquireReq";
  // Six fields are Required. coalesce_key and remote are Optional, and running is Default.
  static constexpr auto fields = std::make_tuple(
      field("pid", &AcquireReq::pid, P::Required), field("label", &AcquireReq::label, P::Required),
      field("cwd", &AcquireReq::cwd, P::Required), field("command", &AcquireReq::command, P::Required),
      field("resources", &AcquireReq::resources, P::Required),
      field("coalesce_key", &AcquireReq::coalesce_key, P::Optional),
      field("enqueued_at_ms", &AcquireReq::enqueued_at_ms, P::Required),
      field("running", &AcquireReq::running, P::Default), field("remote", &AcquireReq::remote, P::Optional));
};

template <>
struct Desc<SourceRef> {
  static constexpr std::string_view name = "SourceRef";
  // All three fields are Required.
  static constexpr auto fields = std::make_tuple(field("repo", &SourceRef::repo, P::Required),
                                                 field("commit", &SourceRef::commit, P::Required),
                                                 field("path", &SourceRef::path, P::Required));
};

template <>
struct Desc<RunSpec> {
  static constexpr std::string_view name = "RunSpec";
  // Of RunSpec's 14 fields, 9 are Required. siblings, subdir, env and artifacts are Default, and
  // lock is the only Optional one.
  static constexpr auto fields = std::make_tuple(
      field("job_id", &RunSpec::job_id, P::Required), field("repo", &RunSpec::repo, P::Required),
      field("commit", &RunSpec::commit, P::Required), field("refname", &RunSpec::refname, P::Required),
      field("main_path", &RunSpec::main_path, P::Required), field("siblings", &RunSpec::siblings, P::Default),
      field("subdir", &RunSpec::subdir, P::Default), field("argv", &RunSpec::argv, P::Required),
      field("env", &RunSpec::env, P::Default), field("artifacts", &RunSpec::artifacts, P::Default),
      field("wait_s", &RunSpec::wait_s, P::Required), field("timeout_s", &RunSpec::timeout_s, P::Required),
      field("lock", &RunSpec::lock, P::Optional), field("requester", &RunSpec::requester, P::Required));
};

// ---- variants --------------------------------------------------------------

// A variant without fields.
#define KILNET_UNIT(T, NAME, TAG)                          \
  template <>                                              \
  struct Desc<T> {                                         \
    static constexpr std::string_view name = NAME;         \
    static constexpr std::string_view tag = TAG;           \
    static constexpr std::tuple<> fields{};                \
  }
// A variant whose content is one whole record.
#define KILNET_CARRIES(T, NAME, TAG, MEMBER)               \
  template <>                                              \
  struct Desc<T> {                                         \
    static constexpr std::string_view name = NAME;         \
    static constexpr std::string_view tag = TAG;           \
    static constexpr auto carried = &T::MEMBER;            \
  }

// A Family specialization holds only the family's name; the family's variants are each described
// by their own Desc that follows.
template <>
struct Family<ToDaemon> {
  static constexpr std::string_view name = "ToDaemon";
};
template <>
struct Desc<to_daemon::Hello> {
  // name and tag are declared in one statement. This gives the same two members that KILNET_UNIT
  // and KILNET_CARRIES produce, so written-out and macro-made variants have the same shape.
  static constexpr std::string_view name = "Hello", tag = "hello";
  static constexpr auto fields = std::make_tuple(field("proto", &to_daemon::Hello::proto, P::Required),
                                                 field("pid", &to_daemon::Hello::pid, P::Required));
};
// Acquire's content comes from its req member, so this Desc has carried instead of a fields tuple.
KILNET_CARRIES(to_daemon::Acquire, "Acquire", "acquire", req);
template <>
struct Desc<to_daemon::Started> {
  // Started names its key child_pid, while from_agent's Started variant has no fields at all.
  static constexpr std::string_view name = "Started", tag = "started";
  static constexpr auto fields = std::make_tuple(field("child_pid", &to_daemon::Started::child_pid, P::Required));
};
template <>
struct Desc<to_daemon::Finished> {
  static constexpr std::string_view name = "Finished", tag = "finished";
  static constexpr auto fields = std::make_tuple(field("code", &to_daemon::Finished::code, P::Required));
};
// Status and Shutdown get an empty fields tuple, so nothing but the tag describes them.
KILNET_UNIT(to_daemon::Status, "Status", "status");
KILNET_UNIT(to_daemon::Shutdown, "Shutdown", "shutdown");

// Tags such as hello, status, welcome, queued and error recur across families. Within each
// family's list in this file, every tag appears once.
template <>
struct Family<FromDaemon> {
  static constexpr std::string_view name = "FromDaemon";
};
template <>
struct Desc<from_daemon::Welcome> {
  // These three keys are the same as those of from_agent::Welcome.
  static constexpr std::string_view name = "Welcome", tag = "welcome";
  static constexpr auto fields = std::make_tuple(field("proto", &from_daemon::Welcome::proto, P::Required),
                                                 field("version", &from_daemon::Welcome::version, P::Required),
                                                 field("node", &from_daemon::Welcome::node, P::Required));
};
template <>
struct Desc<from_daemon::Queued> {
  static constexpr std::string_view name = "Queued", tag = "queued";
  // Three keys are Required, oldest is Optional and slots is Default. from_agent::Queued keeps
  // only the first three.
  static constexpr auto fields =
      std::make_tuple(field("position", &from_daemon::Queued::position, P::Required),
                      field("total", &from_daemon::Queued::total, P::Required),
                      field("waiting_for", &from_daemon::Queued::waiting_for, P::Required),
                      field("oldest", &from_daemon::Queued::oldest, P::Optional),
                      field("slots", &from_daemon::Queued::slots, P::Default));
};
template <>
struct Desc<from_daemon::Granted> {
  static constexpr std::string_view name = "Granted", tag = "granted";
  // Only leader is Required; leader_pid and leader_label may be absent, and slots is Default.
  static constexpr auto fields =
      std::make_tuple(field("leader", &from_daemon::Granted::leader, P::Required),
                      field("leader_pid", &from_daemon::Granted::leader_pid, P::Optional),
                      field("leader_label", &from_daemon::Granted::leader_label, P::Optional),
                      field("slots", &from_daemon::Granted::slots, P::Default));
};
// A tag is snake_case on its own while name is the CamelCase type name, so the two are spelled
// separately in every Desc.
KILNET_UNIT(from_daemon::LeaderStarted, "LeaderStarted", "leader_started");
template <>
struct Desc<from_daemon::LeaderDone> {
  static constexpr std::string_view name = "LeaderDone", tag = "leader_done";
  static constexpr auto fields = std::make_tuple(field("code", &from_daemon::LeaderDone::code, P::Required));
};
template <>
struct Desc<from_daemon::LeaderLost> {
  static constexpr std::string_view name = "LeaderLost", tag = "leader_lost";
  static constexpr auto fields = std::make_tuple(field("pid", &from_daemon::LeaderLost::pid, P::Required));
};
// Carries report, as from_agent::Status does under the same tag in its own family.
KILNET_CARRIES(from_daemon::Status, "Status", "status", report);
KILNET_UNIT(from_daemon::Ping, "Ping", "ping");
template <>
struct Desc<from_daemon::Error> {
  static constexpr std::string_view name = "Error", tag = "error";
  static constexpr auto fields = std::make_tuple(field("message", &from_daemon::Error::message, P::Required));
};

template <>
struct Family<ToAgent> {
  static constexpr std::string_view name = "ToAgent";
};
template <>
struct Desc<to_agent::Hello> {
  static constexpr std::string_view name = "Hello", tag = "hello";
  // Unlike to_daemon::Hello, which sends proto and pid, this Hello sends proto and version.
  static constexpr auto fields = std::make_tuple(field("proto", &to_agent::Hello::proto, P::Required),
                                                 field("version", &to_agent::Hello::version, P::Required));
};
KILNET_UNIT(to_agent::Probe, "Probe", "probe");
KILNET_UNIT(to_agent::Status, "Status", "status");
template <>
struct Desc<to_agent::PrepareMirror> {
  // Its one field, repo, is Required; the agent's reply variant in this file is
  // from_agent::MirrorReady with a Required path.
  static constexpr std::string_view name = "PrepareMirror", tag = "prepare_mirror";
  static constexpr auto fields = std::make_tuple(field("repo", &to_agent::PrepareMirror::repo, P::Required));
};
// Run carries its spec member in place of a fields tuple.
KILNET_CARRIES(to_agent::Run, "Run", "run", spec);
KILNET_UNIT(to_agent::Cancel, "Cancel", "cancel");
KILNET_UNIT(to_agent::Ack, "Ack", "ack");

template <>
struct Family<FromAgent> {
  static constexpr std::string_view name = "FromAgent";
};
template <>
struct Desc<from_agent::Welcome> {
  static constexpr std::string_view name = "Welcome", tag = "welcome";
  static constexpr auto fields = std::make_tuple(field("proto", &from_agent::Welcome::proto, P::Required),
                                                 field("version", &from_agent::Welcome::version, P::Required),
                                                 field("node", &from_agent::Welcome::node, P::Required));
};
// Info and Status both carry a single member, info and report respectively, instead of listing
// fields.
KILNET_CARRIES(from_agent::Info, "Info", "info", info);
KILNET_CARRIES(from_agent::Status, "Status", "status", report);
template <>
struct Desc<from_agent::MirrorReady> {
  static constexpr std::string_view name = "MirrorReady", tag = "mirror_ready";
  static constexpr auto fields = std::make_tuple(field("path", &from_agent::MirrorReady::path, P::Required));
};
template <>
struct Desc<from_agent::Phase> {
  static constexpr std::string_view name = "Phase", tag = "phase";
  // detail is Default, so phase is the only key this variant requires.
  static constexpr auto fields = std::make_tuple(field("phase", &from_agent::Phase::phase, P::Required),
                                                 field("detail", &from_agent::Phase::detail, P::Default));
};
template <>
struct Desc<from_agent::Queued> {
  static constexpr std::string_view name = "Queued", tag = "queued";
  static constexpr auto fields =
      std::make_tuple(field("position", &from_agent::Queued::position, P::Required),
                      field("total", &from_agent::Queued::total, P::Required),
                      field("waiting_for", &from_agent::Queued::waiting_for, P::Required));
};
KILNET_UNIT(from_agent::Started, "Started", "started");
template <>
struct Desc<from_agent::Exited> {
  static constexpr std::string_view name = "Exited", tag = "exited";
  // Both code and duration_ms are Required.
  static constexpr auto fields = std::make_tuple(field("code", &from_agent::Exited::code, P::Required),
                                                 field("duration_ms", &from_agent::Exited::duration_ms, P::Required));
};
template <>
struct Desc<from_agent::ArtifactBegin> {
  static constexpr std::string_view name = "ArtifactBegin", tag = "artifact_begin";
  static constexpr auto fields =
      std::make_tuple(field("name", &from_agent::ArtifactBegin::name, P::Required),
                      field("bytes", &from_agent::ArtifactBegin::bytes, P::Required),
                      field("sha256", &from_agent::ArtifactBegin::sha256, P::Required),
                      field("blake3", &from_agent::ArtifactBegin::blake3, P::Required),
                      field("mode", &from_agent::ArtifactBegin::mode, P::Optional));
};
// Done carries its result member in place of a fields tuple.
KILNET_CARRIES(from_agent::Done, "Done", "done", result);
template <>
struct Desc<from_agent::Error> {
  static constexpr std::string_view name = "Error", tag = "error";
  // Same single Required message key as from_daemon::Error.
  static constexpr auto fields = std::make_tuple(field("message", &from_agent::Error::message, P::Required));
};

#undef KILNET_UNIT
#undef KILNET_CARRIES

}  // namespace kilnet::proto::codec

namespace kilnet::proto {

// Each family gets a plain overload that forwards to encode_message. The three records below go
// through encode_record instead.
std::string encode(const ToDaemon& m) { return codec::encode_message(m); }
std::string encode(const FromDaemon& m) { return codec::encode_message(m); }
std::string encode(const ToAgent& m) { return codec::encode_message(m); }
std::string encode(const FromAgent& m) { return codec::encode_message(m); }
std::string encode(const JobResult& r) { return codec::encode_record(r); }
std::string encode(const AcquireReq& r) { return codec::encode_record(r); }
// NodeInfo can be encoded here, but this file gives it no decode specialization.
std::string encode(const NodeInfo& r) { return codec::encode_record(r); }

// These are explicit specializations of decode. The four families decode as tagged messages
// through decode_message, and JobResult and AcquireReq decode as records through decode_record.
// These six are the only decode definitions in this file.
template <>
std::expected<ToDaemon, std::string> decode<ToDaemon>(std::string_view json) {
  return codec::decode_message<ToDaemon>(json);
}
template <>
std::expected<FromDaemon, std::string> decode<FromDaemon>(std::string_view json) {
  return codec::decode_message<FromDaemon>(json);
}
template <>
std::expected<ToAgent, std::string> decode<ToAgent>(std::string_view json) {
  return codec::decode_message<ToAgent>(json);
}
template <>
std::expected<FromAgent, std::string> decode<FromAgent>(std::string_view json) {
  return codec::decode_message<FromAgent>(json);
}
template <>
std::expected<JobResult, std::string> decode<JobResult>(std::string_view json) {
  return codec::decode_record<JobResult>(json);
}
template <>
std::expected<AcquireReq, std::string> decode<AcquireReq>(std::string_view json) {
  return codec::decode_record<AcquireReq>(json);
}

// Debug renderings are defined here only for FromDaemon and FromAgent.
std::string debug(const FromDaemon& m) { return codec::debug_message(m); }
std::string debug(const FromAgent& m) { return codec::debug_message(m); }

}  // namespace kilnet::proto
