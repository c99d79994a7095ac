/*
 * Tests the proto message layer. encode writes messages and records as JSON with a fixed key
 * order. decode<T> reads text back into a result that converts to true on success and otherwise
 * holds error() text. debug renders a readable form. check_decoding and round_trip drive most
 * cases, and an expected value is written as its canonical encoding, so every decode check also
 * depends on encode. The fixture builders set nearly every field away from its default, so a field
 * dropped on either side fails a round trip. Several tests build documents up to the 4194303-byte
 * length treated here as a frame, to check depth limits, surplus counting and tree cost.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/msg.hpp"

using namespace kilnet::proto;

namespace {

// A decoding case: the input and either the value it must give, written as
// its canonical encoding after "=", or the exact error text.
struct Case {
  // Raw text handed to decode unchanged; cases that need a NUL byte build it with an explicit
  // length so the byte is not cut off.
  std::string input;
  // Either "=" followed by the canonical encoding of the decoded value, or the exact error text,
  // including any " at line L column C" suffix.
  std::string want;
};

// Runs each case against the top-level type T. An ASSERT stops at the first case whose success or
// failure is wrong; a mismatched value or error text is an EXPECT, so later cases still run.
template <class T>
void check_decoding(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each case is decoded on its own, so no state carries from one input to the next.
    auto r = decode<T>(c.input);
    if (c.want.starts_with("=")) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r really holds an error.
      ASSERT_TRUE(r) << c.input << " -> " << r.error();
      // Comparing the re-encoding rather than single fields means defaults that decode fills in
      // must appear in want, such as "coalesce_key":null for a key absent from the input.
      EXPECT_EQ(encode(*r), c.want.substr(1)) << c.input;
    } else {
      // As above, encode(*r) runs only when r unexpectedly holds a value, so the dereference never
      // touches an error result.
      ASSERT_FALSE(r) << c.input << " -> " << encode(*r);
      EXPECT_EQ(r.error(), c.want) << c.input;
    }
  }
}

// Every field except state is set, and the id varies per call, so lists of jobs keep distinct
// entries and a reordering shows up in equality checks.
JobInfo job(uint64_t id) {
  return JobInfo{.id = id,
                 .pid = 4242,
                 .label = "~/src/app",
                 .cwd = "/home/u/src/app",
                 .command = "cargo build --release",
                 .resources = {"cpu", "cargo-target:/home/u/src/app/target"},
                 .age_ms = 1500,
                 .position = 2,
                 .waiting_for = {"cpu (2/2 busy)"},
                 .followers = {11, 12},
                 .leader = 99,
                 .remote = "mini"};
}

// Takes the job by value and returns the copy with state set; report() places it in foreign, the
// only list whose jobs carry a state.
JobInfo stated(JobInfo j) {
  // The call sites use job(0) here, so id 0 is also covered.
  j.state = "lock-file client; its client is gone";
  return j;
}

// Every list is non-empty, one resource is fully busy and one idle, so each list and resource
// field is written and compared.
StatusReport report() {
  return StatusReport{.node = "studio",
                      .mode = "daemon",
                      .version = "0.2.0",
                      .resources = {{"cpu", 2, 2}, {"xcode", 1, 0}},
                      .running = {job(1)},
                      .queued = {job(2), job(3)},
                      .following = {job(4)},
                      .remote = {job(5)},
                      .foreign = {stated(job(0))}};
}

// accepting is false with a reason given, so both the boolean and the optional text move off their
// defaults; load1 of 6.0 over 8 cores matches the load_per_core check below.
NodeInfo node() {
  return NodeInfo{.name = "mini",
                  .platform = "linux",
                  .arch = "x86_64",
                  .cores = 8,
                  .slots = 2,
                  .busy = 1,
                  .queued = 3,
                  .free_disk_gib = 120.25,
                  .min_free_gib = 20,
                  .accepting = false,
                  .reason = "disk nearly full",
                  .version = "0.2.0",
                  .proto = 3,
                  .toolchains = {{"zig", "0.13.0"}, {"cargo", "cargo 1.80.0"}},
                  .mode = "lockfile",
                  .load1 = 6.0,
                  .load5 = 0.75,
                  .resources = {{"cpu", 2, 1}},
                  .commit = "0123456789ab",
                  .source = std::string(40, 'f'),
                  .signing = "adhoc"};
}

// A negative code, a test summary, one artifact with both digests, a missing file and a note: the
// note forces the trailing notes key that encode leaves out when the list is empty.
JobResult result() {
  return JobResult{.job_id = "kabc-1-0f0f",
                   .node = "mini",
                   .commit = std::string(40, 'a'),
                   .code = -3,
                   .duration_ms = 61000,
                   .queued_ms = 250,
                   .tests = TestSummary{12, 1, 3, "cargo"},
                   .artifacts = {{"app", 1024, std::string(64, '1'), std::string(64, '2')}},
                   .out_dir = "/tmp/out",
                   .missing = {"lib.a"},
                   .notes = {"slow disk"}};
}

// One resource has no cap and one has cap 1, coalesce_key is set and running is true, the opposite
// of the defaults decode fills in, so a dropped field cannot pass a round trip.
AcquireReq acquire() {
  return AcquireReq{.pid = 4242,
                    .label = "~/src/app",
                    .cwd = "/home/u/src/app",
                    .command = "make -j8",
                    .resources = {{"cpu", std::nullopt}, {"lock:db", 1}},
                    .coalesce_key = std::string(32, 'c'),
                    .enqueued_at_ms = 1700000000123,
                    .running = true,
                    .remote = "mini"};
}

// env repeats the key A, so order and duplicates must survive; the last argv element holds a
// space, which must stay one element.
RunSpec spec() {
  return RunSpec{.job_id = "kabc-1-0f0f",
                 .repo = "app-0123456789",
                 .commit = std::string(40, 'b'),
                 .refname = "refs/kilnet/kabc-1-0f0f",
                 .main_path = "app",
                 .siblings = {{"lib-99", std::string(40, 'd'), "lib"}},
                 .subdir = "sub/dir",
                 .argv = {"cargo", "test", "--", "a b"},
                 .env = {{"A", "1"}, {"A", "2"}},
                 .artifacts = {"target/app"},
                 .wait_s = 1800,
                 .timeout_s = 7200,
                 .lock = "db",
                 .requester = "laptop"};
}

}  // namespace

// ---- encoding ---------------------------------------------------------------

TEST(Encode, GoldenMessages) {
  // Pairs of produced and expected text, compared byte for byte.
  struct G {
    std::string got, want;
  };
  // Two resources share the key cpu, one with a cap and one without; encode keeps both, in order,
  // and writes cap only on the second.
  AcquireReq bare{.pid = 1, .label = "l", .cwd = "/", .command = "c", .resources = {{"cpu", std::nullopt}, {"cpu", 2}}};
  // A full result with notes cleared, used at the end to show that the notes key disappears rather
  // than being written as an empty list.
  JobResult no_notes = result();
  no_notes.notes.clear();
  // Unit variants write only "t"; variants with fields write "t" first and then fields in
  // declaration order; absent optionals on records write null, except ResourceReq's cap, which is
  // left out.
  const G cases[] = {
      {encode(ToDaemon{to_daemon::Hello{1, 4242}}), R"({"t":"hello","proto":1,"pid":4242})"},
      {encode(ToDaemon{to_daemon::Status{}}), R"({"t":"status"})"},
      {encode(FromDaemon{from_daemon::LeaderDone{2}}), R"({"t":"leader_done","code":2})"},
      {encode(FromAgent{from_agent::Exited{0, 1500}}), R"({"t":"exited","code":0,"duration_ms":1500})"},
      {encode(FromDaemon{from_daemon::Granted{true, std::nullopt, std::nullopt, "1/2"}}),
       R"({"t":"granted","leader":true,"leader_pid":null,"leader_label":null,"slots":"1/2"})"},
      // cap is left out when none.
      {encode(bare),
       R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu"},{"key":"cpu","cap":2}],)"
       R"("coalesce_key":null,"enqueued_at_ms":0,"running":false,"remote":null})"},
      // A carried record writes its keys next to "t".
      {encode(ToDaemon{to_daemon::Acquire{bare}}),
       R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu"},{"key":"cpu","cap":2}],)"
       R"("coalesce_key":null,"enqueued_at_ms":0,"running":false,"remote":null})"},
      // notes come last, and only when there are any.
      {encode(result()),
       R"({"job_id":"kabc-1-0f0f","node":"mini","commit":")" + std::string(40, 'a') +
           R"(","code":-3,"duration_ms":61000,"queued_ms":250,"tests":{"passed":12,"failed":1,"ignored":3,)"
           R"("source":"cargo"},"artifacts":[{"name":"app","bytes":1024,"sha256":")" +
           std::string(64, '1') + R"(","blake3":")" + std::string(64, '2') +
           R"("}],"out_dir":"/tmp/out","missing":["lib.a"],"notes":["slow disk"]})"},
      // Maps in byte order, env pairs as arrays in the given order.
      {encode(FromAgent{from_agent::Info{NodeInfo{.toolchains = {{"zig", "1"}, {"cargo", "2"}, {"Zed", "3"}}}}}),
       R"({"t":"info","name":"","platform":"","arch":"","cores":0,"slots":0,"busy":0,"queued":0,)"
       R"("free_disk_gib":null,"min_free_gib":0,"accepting":false,"reason":null,"version":"","proto":0,)"
       R"("toolchains":{"Zed":"3","cargo":"2","zig":"1"},"mode":"","load1":null,"load5":null,"resources":[],)"
       R"("commit":"","source":"","signing":""})"},
      {encode(ToAgent{to_agent::Run{RunSpec{.argv = {"x"}, .env = {{"A", "1"}, {"A", "2"}}}}}),
       R"({"t":"run","job_id":"","repo":"","commit":"","refname":"","main_path":"","siblings":[],"subdir":"",)"
       R"("argv":["x"],"env":[["A","1"],["A","2"]],"artifacts":[],"wait_s":0,"timeout_s":0,"lock":null,)"
       R"("requester":""})"},
  };
  // All golden cases are checked even when one fails, so a single run shows every key-order
  // difference.
  for (const G& g : cases) EXPECT_EQ(g.got, g.want);

  // A job's state is written only when it has one: a plain job reads as it
  // did for peers that know no state, and one with a state keeps its label.
  const std::string plain = encode(FromDaemon{from_daemon::Status{StatusReport{.running = {JobInfo{.label = "l"}}}}});
  // A job with an empty state yields no "state" key anywhere in the report.
  EXPECT_EQ(plain.find("state"), std::string::npos) << plain;
  const std::string with = encode(FromDaemon{
      from_daemon::Status{StatusReport{.running = {JobInfo{.label = "l", .state = "stopped"}}}}});
  // The label still appears, followed by a comma, so the state did not take its place.
  EXPECT_NE(with.find(R"("label":"l",)"), std::string::npos) << with;
  // The state is the last key of the job object, written straight after remote.
  EXPECT_NE(with.find(R"("remote":null,"state":"stopped"})"), std::string::npos) << with;

  // A done message without notes has no "notes" key at all.
  const std::string done = encode(FromAgent{from_agent::Done{no_notes}});
  // The Done variant writes the record's keys after "t", and with no notes the object ends at
  // missing.
  EXPECT_TRUE(done.ends_with(R"(,"out_dir":"/tmp/out","missing":["lib.a"]})")) << done;
  // Checks the whole text, so a "notes" key anywhere, not just at the end, fails the test.
  EXPECT_EQ(done.find("notes"), std::string::npos) << done;
}

// Checks how doubles and texts are written and that what is written always reads back.
TEST(Encode, FloatsAndTexts) {
  // Returns only the text written for load1, cut between "load1": and the following ,"load5" key.
  auto info = [](std::optional<double> load1) {
    std::string s = encode(FromAgent{from_agent::Info{NodeInfo{.load1 = load1}}});
    // The 8 skips the key text "load1": itself, so at points to the first character of the value.
    const auto at = s.find("\"load1\":") + 8;
    return s.substr(at, s.find(",\"load5\"") - at);
  };
  // Whole numbers keep a ".0", so 6.0 is written as 6.0 and not 6.
  EXPECT_EQ(info(6.0), "6.0");
  EXPECT_EQ(info(0.75), "0.75");
  // Large values switch to exponent form with an explicit sign, as in 1e+20.
  EXPECT_EQ(info(1e20), "1e+20");
  EXPECT_EQ(info(0.1), "0.1");
  // JSON has no literal for NaN or infinity, so both are written as null, the same text as an
  // absent value. After decoding they cannot be told apart from nullopt.
  EXPECT_EQ(info(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(info(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(info(std::nullopt), "null");
  // Shortest form that reads back to the same value.
  for (double d : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308, -2.5e-7}) {
    auto back = decode<FromAgent>(encode(FromAgent{from_agent::Info{NodeInfo{.load1 = d}}}));
    ASSERT_TRUE(back) << back.error();
    // Exact equality, not a tolerance: any lost digit fails here.
    EXPECT_EQ(std::get<from_agent::Info>(*back).info.load1, d);
  }

  // Pairs of input text and the JSON string literal expected for it.
  struct T {
    std::string in, want;
  };
  const T texts[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\n\r\t\b\f\x01\x1f\x7f", 8), R"("\n\r\t\b\f\u0001\u001f)" "\x7f\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"é✓😀", "\"é✓😀\""},
      // Invalid UTF-8 never throws: each bad sequence becomes U+FFFD.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},
      {"\xe2\x9c" "x", "\"\xEF\xBF\xBD" "x\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
  };
  // Every text is wrapped in an Error message, whose only field is message, so the expected output
  // is the fixed prefix plus the literal.
  for (const T& t : texts) {
    std::string json;
    // The assignment sits inside ASSERT_NO_THROW, so a throw on invalid UTF-8 fails the test
    // instead of aborting it.
    ASSERT_NO_THROW(json = encode(FromAgent{from_agent::Error{t.in}}));
    EXPECT_EQ(json, R"({"t":"error","message":)" + t.want + "}") << t.in;
    // What was written always reads back.
    EXPECT_TRUE(decode<FromAgent>(json)) << json;
  }
}

// ---- decoding ---------------------------------------------------------------

TEST(Decode, ToDaemon) {
  // Top-level messages to the daemon: keys may come in any order, and unknown keys are ignored
  // even when repeated, but a repeated known key is an error. The array form takes the tag first
  // and then fields in declaration order. A missing "t" names the position where the object or
  // array closed, while other missing fields carry no position.
  check_decoding<ToDaemon>({
      {R"({"proto":1,"t":"hello","pid":7})", R"(={"t":"hello","proto":1,"pid":7})"},
      {R"({"t":"hello","pid":7})", "missing field `proto`"},
      {R"({"pid":7})", "missing field `t` at line 1 column 9"},
      {R"({})", "missing field `t` at line 1 column 2"},
      {R"({"t":"hello","proto":1,"pid":7,"extra":"x"})", R"(={"t":"hello","proto":1,"pid":7})"},
      {R"({"t":"hello","x":1,"proto":1,"x":[2],"pid":7})", R"(={"t":"hello","proto":1,"pid":7})"},
      {R"({"t":"status","t":"ping"})", "duplicate field `t` at line 1 column 17"},
      {R"({"t":"hello","proto":1,"proto":1,"pid":7})", "duplicate field `proto`"},
      {R"(["hello",1,7])", R"(={"t":"hello","proto":1,"pid":7})"},
      {R"(["hello",1])", "invalid length 1, expected struct variant ToDaemon::Hello with 2 elements"},
      {R"(["hello",1,7,8])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["started"])", "invalid length 0, expected struct variant ToDaemon::Started with 1 element"},
      {R"(["status"])", R"(={"t":"status"})"},
      {R"(["status",null])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `t` at line 1 column 2"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 6"},
      {R"({"t":"Hello","proto":1,"pid":7})",
       "unknown variant `Hello`, expected one of `hello`, `acquire`, `started`, `finished`, `status`, `shutdown` "
       "at line 1 column 12"},
      // Integer widths and types.
      {R"({"t":"started","child_pid":4294967295})", R"(={"t":"started","child_pid":4294967295})"},
      {R"({"t":"started","child_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"started","child_pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"started","child_pid":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"started","child_pid":"7"})", R"(invalid type: string "7", expected u32)"},
      {R"({"t":"started","child_pid":true})", "invalid type: boolean `true`, expected u32"},
      {R"({"t":"started","child_pid":null})", "invalid type: null, expected u32"},
      {R"({"t":"finished","code":-2147483648})", R"(={"t":"finished","code":-2147483648})"},
      {R"({"t":"finished","code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"t":"finished","code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"t":"finished","code":[]})", "invalid type: sequence, expected i32"},
      {R"({"t":"finished","code":{}})", "invalid type: map, expected i32"},
      // The first problem in key order wins over later ones.
      {R"({"t":"hello","proto":"x","proto":1})", R"(invalid type: string "x", expected u32)"},
      {R"({"t":"hello","pid":1,"pid":2})", "duplicate field `pid`"},
      // Records carried whole by a variant.
      {R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu"}],)"
       R"("enqueued_at_ms":5})",
       R"(={"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu"}],)"
       R"("coalesce_key":null,"enqueued_at_ms":5,"running":false,"remote":null})"},
      {R"({"t":"acquire","pid":1})", "missing field `label`"},
      {R"(["acquire",1,"l","/","c",[],null,5])",
       R"(={"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":[],"coalesce_key":null,)"
       R"("enqueued_at_ms":5,"running":false,"remote":null})"},
      // An absent optional or defaulted element is skipped; the first absent
      // required one names its place.
      {R"(["acquire",1,"l","/","c",[]])", "invalid length 6, expected struct AcquireReq with 9 elements"},
      {R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":[{"cap":1}],"enqueued_at_ms":5})",
       "missing field `key`"},
      {R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":{},"enqueued_at_ms":5})",
       "invalid type: map, expected a sequence"},
      {R"({"t":"acquire","pid":1,"label":"l","cwd":"/","command":"c","resources":["cpu"],"enqueued_at_ms":5})",
       R"(invalid type: string "cpu", expected struct ResourceReq)"},
  });
}

// Defaults on the daemon's replies: defaulted fields may be absent but not null unless they are
// optional. Nested records are checked with the same rules as top-level ones, and a missing
// required field inside them fails the whole message.
TEST(Decode, FromDaemon) {
  // Queued shows the split: oldest is optional and accepts null, slots defaults to "" and rejects
  // null; in the status report ResourceState needs busy, while ResourceReq's cap may be absent.
  check_decoding<FromDaemon>({
      {R"({"t":"ping","extra":1})", R"(={"t":"ping"})"},
      {R"({"t":"ping","extra":1,"extra":2})", R"(={"t":"ping"})"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"queued","position":1,"total":2,"waiting_for":["cpu"]})",
       R"(={"t":"queued","position":1,"total":2,"waiting_for":["cpu"],"oldest":null,"slots":""})"},
      {R"({"t":"queued","position":1,"total":2,"waiting_for":[],"slots":null})", "invalid type: null, expected a string"},
      {R"({"t":"queued","position":1,"total":2})", "missing field `waiting_for`"},
      {R"({"t":"queued","position":1,"total":2,"waiting_for":[1]})", "invalid type: integer `1`, expected a string"},
      // A nested JobInfo: optional position given as null, and one without "id".
      {R"({"t":"queued","position":1,"total":1,"waiting_for":[],"oldest":{"id":3,"pid":4,"label":"l","cwd":"c",)"
       R"("command":"m","age_ms":9,"position":null}})",
       R"(={"t":"queued","position":1,"total":1,"waiting_for":[],"oldest":{"id":3,"pid":4,"label":"l","cwd":"c",)"
       R"("command":"m","resources":[],"age_ms":9,"position":null,"waiting_for":[],"followers":[],"leader":null,)"
       R"("remote":null},"slots":""})"},
      {R"({"t":"queued","position":1,"total":1,"waiting_for":[],"oldest":{"pid":4,"label":"l","cwd":"c",)"
       R"("command":"m","age_ms":9}})",
       "missing field `id`"},
      {R"({"t":"queued","position":1,"total":1,"waiting_for":[],"oldest":5})",
       "invalid type: integer `5`, expected struct JobInfo"},
      {R"({"t":"granted","leader":false,"leader_pid":null,"leader_label":"x"})",
       R"(={"t":"granted","leader":false,"leader_pid":null,"leader_label":"x","slots":""})"},
      {R"({"t":"granted","leader":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"status","node":"n","mode":"daemon","version":"0.2.0","resources":[{"key":"cpu","cap":2,"busy":1}],)"
       R"("running":[],"queued":[]})",
       R"(={"t":"status","node":"n","mode":"daemon","version":"0.2.0","resources":[{"key":"cpu","cap":2,"busy":1}],)"
       R"("running":[],"queued":[],"following":[],"remote":[],"foreign":[]})"},
      {R"({"t":"status","node":"n","mode":"daemon","version":"0.2.0","resources":[],"running":[]})",
       "missing field `queued`"},
      {R"({"t":"status","node":"n","mode":"daemon","version":"0.2.0","resources":[{"key":"cpu","cap":2}],)"
       R"("running":[],"queued":[]})",
       "missing field `busy`"},
  });
}

// Shared prefix of the run cases; each case appends the remaining fields and the closing brace.
TEST(Decode, ToAgent) {
  const std::string run_head =
      R"({"t":"run","job_id":"j","repo":"r","commit":"c","refname":"refs/kilnet/j","main_path":"m",)";
  // env must be an array of two-element arrays: one element gives the tuple error, three give the
  // surplus-length error, and a single "A=1" string is rejected. wait_s is unsigned, so -5 fails.
  // In array form the reported length is the index of the first absent required field: with five
  // fields after the tag, siblings and subdir default and argv at index 7 is named, while four
  // fields stop at main_path, index 4.
  check_decoding<ToAgent>({
      {R"({"t":"launch"})",
       "unknown variant `launch`, expected one of `hello`, `probe`, `status`, `prepare_mirror`, `run`, `cancel`, "
       "`ack` at line 1 column 13"},
      {R"({"t":"hello","proto":3,"version":"0.2.0"})", R"(={"t":"hello","proto":3,"version":"0.2.0"})"},
      {R"({"t":"prepare_mirror"})", "missing field `repo`"},
      {run_head + R"("argv":["make"],"wait_s":1,"timeout_s":2,"requester":"me"})",
       R"(={"t":"run","job_id":"j","repo":"r","commit":"c","refname":"refs/kilnet/j","main_path":"m",)"
       R"("siblings":[],"subdir":"","argv":["make"],"env":[],"artifacts":[],"wait_s":1,"timeout_s":2,"lock":null,)"
       R"("requester":"me"})"},
      {run_head + R"("argv":["make"],"wait_s":1,"timeout_s":2})", "missing field `requester`"},
      {run_head + R"("argv":["make"],"wait_s":1,"timeout_s":2,"requester":"me","env":[["A","1"],["A","2"]]})",
       R"(={"t":"run","job_id":"j","repo":"r","commit":"c","refname":"refs/kilnet/j","main_path":"m",)"
       R"("siblings":[],"subdir":"","argv":["make"],"env":[["A","1"],["A","2"]],"artifacts":[],"wait_s":1,)"
       R"("timeout_s":2,"lock":null,"requester":"me"})"},
      {run_head + R"("argv":[],"wait_s":1,"timeout_s":2,"requester":"me","env":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {run_head + R"("argv":[],"wait_s":1,"timeout_s":2,"requester":"me","env":[["A","1","2"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {run_head + R"("argv":[],"wait_s":1,"timeout_s":2,"requester":"me","env":["A=1"]})",
       R"(invalid type: string "A=1", expected a tuple of size 2)"},
      {run_head + R"("argv":[],"wait_s":1,"timeout_s":2,"requester":"me","siblings":null})",
       "invalid type: null, expected a sequence"},
      {run_head + R"("argv":[],"wait_s":-5,"timeout_s":2,"requester":"me"})",
       "invalid value: integer `-5`, expected u64"},
      {R"(["run","j","r","c","x","m"])", "invalid length 7, expected struct RunSpec with 14 elements"},
      {R"(["run","j","r","c","x"])", "invalid length 4, expected struct RunSpec with 14 elements"},
      {R"(["run","j","r","c","x","m",[],"",["make"],[],[],1,2,null,"me",0])",
       "invalid length 15, expected 14 elements in sequence"},
  });
}

// A top-level scalar is rejected with the column of its last character: "-5 " reports column 2,
// because the trailing space is not part of the token.
TEST(Decode, FromAgent) {
  // duration_ms is u64, so the largest u64 is accepted but 1e20 is refused as a float even though
  // its value is whole. load1 takes the integer 6 and re-encodes it as 6.0. Absent commit, source
  // and signing default to empty strings. In array form mode is the optional last element, and 493
  // is 0755 in octal, the same value the round trip uses.
  check_decoding<FromAgent>({
      {"5", "invalid type: integer `5`, expected internally tagged enum FromAgent at line 1 column 1"},
      {"-5 ", "invalid type: integer `-5`, expected internally tagged enum FromAgent at line 1 column 2"},
      {R"("done")", R"(invalid type: string "done", expected internally tagged enum FromAgent at line 1 column 6)"},
      {"null", "invalid type: null, expected internally tagged enum FromAgent at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum FromAgent at line 1 column 4"},
      {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum FromAgent at line 1 column 3"},
      {R"({"t":"exited","code":0,"duration_ms":1500})", R"(={"t":"exited","code":0,"duration_ms":1500})"},
      {R"(["exited",1])", "invalid length 1, expected struct variant FromAgent::Exited with 2 elements"},
      {R"({"t":"exited","code":1,"duration_ms":1e20})", "invalid type: floating point `1e20`, expected u64"},
      {R"({"t":"exited","code":1,"duration_ms":18446744073709551615})",
       R"(={"t":"exited","code":1,"duration_ms":18446744073709551615})"},
      {R"({"t":"phase","phase":"checkout"})", R"(={"t":"phase","phase":"checkout","detail":""})"},
      {R"({"t":"phase","phase":"checkout","detail":null})", "invalid type: null, expected a string"},
      {R"({"t":"artifact_begin","name":"a","bytes":1,"sha256":"s","blake3":"b"})",
       R"(={"t":"artifact_begin","name":"a","bytes":1,"sha256":"s","blake3":"b","mode":null})"},
      {R"(["artifact_begin","a",1,"s","b",493])",
       R"(={"t":"artifact_begin","name":"a","bytes":1,"sha256":"s","blake3":"b","mode":493})"},
      // A node from an older agent: no commit, source or signing.
      {R"({"t":"info","name":"n","platform":"macos","arch":"aarch64","cores":8,"slots":2,"busy":0,"queued":0,)"
       R"("accepting":true,"version":"0.1.9","proto":3,"mode":"daemon","load1":6})",
       R"(={"t":"info","name":"n","platform":"macos","arch":"aarch64","cores":8,"slots":2,"busy":0,"queued":0,)"
       R"("free_disk_gib":null,"min_free_gib":0,"accepting":true,"reason":null,"version":"0.1.9","proto":3,)"
       R"("toolchains":{},"mode":"daemon","load1":6.0,"load5":null,"resources":[],"commit":"","source":"",)"
       R"("signing":""})"},
      {R"({"t":"info","name":"n","platform":"macos","arch":"aarch64","cores":8,"slots":2,"busy":0,"queued":0,)"
       R"("accepting":true,"version":"0.1.9","proto":3,"mode":"daemon","toolchains":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"t":"info","name":"n","platform":"macos","arch":"aarch64","cores":8,"slots":2,"busy":0,"queued":0,)"
       R"("accepting":true,"version":"0.1.9","proto":3,"mode":"daemon","load1":"6"})",
       R"(invalid type: string "6", expected f64)"},
      {R"({"t":"done","job_id":"j","node":"n","commit":"c","code":0,"duration_ms":5})",
       R"(={"t":"done","job_id":"j","node":"n","commit":"c","code":0,"duration_ms":5,"queued_ms":0,"tests":null,)"
       R"("artifacts":[],"out_dir":null,"missing":[]})"},
      {R"({"t":"done","job_id":"j","node":"n","commit":"c","code":0,"duration_ms":5,"tests":{"passed":1}})",
       "missing field `failed`"},
  });
}

TEST(Decode, SyntaxErrors) {
  // Errors in the JSON text carry the position where they were noticed.
  check_decoding<FromAgent>({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"(["exited",1)", "EOF while parsing a list at line 1 column 11"},
      {R"(["exited",1,)", "EOF while parsing a value at line 1 column 12"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"t")", "EOF while parsing an object at line 1 column 4"},
      {R"({"t":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"t":"started")", "EOF while parsing an object at line 1 column 14"},
      {R"({"t":"started",)", "EOF while parsing a value at line 1 column 15"},
      {R"({"t":"sta)", "EOF while parsing a string at line 1 column 9"},
      {R"({"t":"started","x":tr)", "EOF while parsing a value at line 1 column 21"},
      {"{\"t\":\"started\"}\n", R"(={"t":"started"})"},
      {" \t\r\n{\"t\":\"started\"} \t\r\n ", R"(={"t":"started"})"},
      {R"({"t":"started"}x)", "trailing characters at line 1 column 16"},
      {R"({"t":"started"} {"t":"started"})", "trailing characters at line 1 column 17"},
      {"{\"t\":\"started\"}\n\n  ]", "trailing characters at line 3 column 3"},
      // Field errors come before what follows the document.
      {R"({"t":"exited"} x)", "missing field `code`"},
      {"{\"t\":\"exited\",\n \"code\" 1}", "expected `:` at line 2 column 9"},
      {R"({"t":"started" "x":1})", "expected `,` or `}` at line 1 column 16"},
      {R"(["started" 1])", "expected `,` or `]` at line 1 column 12"},
      {R"({"t":"started",})", "trailing comma at line 1 column 16"},
      {R"(["started",])", "trailing comma at line 1 column 12"},
      {R"({"t":"started",5:1})", "key must be a string at line 1 column 16"},
      {R"({"t":"started","x":tx})", "expected ident at line 1 column 21"},
      {R"({"t":"started","x":?})", "expected value at line 1 column 20"},
      {R"({"t":"started","x":-})", "invalid number at line 1 column 21"},
      {R"({"t":"started","x":1e999})", "number out of range at line 1 column 24"},
      {R"({"t":"started","x":"\q"})", "invalid escape at line 1 column 22"},
      {"{\"t\":\"started\",\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {"{\"t\":\"started\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 21"},
      {R"({"t":"started","x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 27"},
      {R"({"t":"started","x":"\udc00"})", "invalid unicode code point at line 1 column 26"},
      {R"({"t":"started","x":"\u12x4"})", "invalid escape at line 1 column 25"},
      {R"({"t":"error","message":"\ud83d\ude00 \u00e9\n\u0000"})", "={\"t\":\"error\",\"message\":\"\xF0\x9F\x98\x80 \xC3\xA9\\n\\u0000\"}"},
      {"\xEF\xBB\xBF{\"t\":\"started\"}", "expected value at line 1 column 1"},
      {std::string("{\"t\":\"started\"}\0", 16), "trailing characters at line 1 column 16"},
      {R"({"t":"started"} // note)", "trailing characters at line 1 column 17"},
      {R"(/* c */ {"t":"started"})", "expected value at line 1 column 1"},
  });
}

// Nesting is limited to 128 containers in all, counting the outer one. Hitting the limit returns
// an error instead of recursing through a frame-length run of brackets.
TEST(Decode, DepthLimit) {
  // A whole frame of "[" is an error, not a stack overflow.
  auto rec = decode<AcquireReq>(std::string(4194303, '['));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "recursion limit exceeded at line 1 column 129");
  // The 19-character prefix opens one object, so only 127 brackets fit; the 128th sits at column
  // 19 + 128 = 147.
  auto r = decode<FromAgent>(R"({"t":"started","x":)" + std::string(4194283, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 147");
  // In the array form the first element is the tag.
  r = decode<FromAgent>(std::string(4194303, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: sequence, expected variant identifier at line 1 column 2");
  // An object's first key must be a string, so "{" at column 2 fails as a key, not as depth.
  r = decode<FromAgent>(std::string(4194303, '{'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key must be a string at line 1 column 2");

  // 128 levels in all are fine; one more is not.
  auto nested = [](int levels) {
    std::string s = R"({"t":"started","x":)";
    // For levels = 3 this gives {"t":"started","x":[{"k":0}]}, three containers in all.
    for (int i = 1; i < levels; ++i) s += i % 2 ? "[" : R"({"k":)";
    s += "0";
    for (int i = levels - 1; i >= 1; --i) s += i % 2 ? "]" : "}";
    return s + "}";
  };
  // The error text is streamed so a failure at 128 levels shows what the decoder said.
  EXPECT_TRUE(decode<FromAgent>(nested(128))) << decode<FromAgent>(nested(128)).error();
  r = decode<FromAgent>(nested(129));
  ASSERT_FALSE(r);
  // Only the prefix is checked, because the column depends on how the nested openers alternate.
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();
}

// A frame-sized document whose array holds `n` copies of `item` after `head`.
std::string repeated(std::string head, std::string_view item, size_t n, std::string_view tail) {
  std::string s = std::move(head);
  // Reserves head, n items with one separator each, and tail, so the frame-sized builds below do
  // not reallocate.
  s.reserve(s.size() + n * (item.size() + 1) + tail.size());
  for (size_t i = 0; i < n; ++i) {
    // A comma goes before every item but the first, so n items take n - 1 commas.
    if (i) s += ',';
    s += item;
  }
  s += tail;
  return s;
}

// A decoder that rejects surplus array elements still reads them to report their true count.
// Nested surplus is skipped whole, but syntax errors in it are still reported.
TEST(Decode, SurplusElementsAreCountedNotKept) {
  // Two million elements after a tag that takes none: the whole frame is
  // read, the count in the error is the real one.
  const size_t n = (4194303 - 12) / 2;
  // n = (4194303 - 12) / 2 = 2097145; the head is 10 characters and each "0" plus its comma 2, so
  // the text is 10 + 2n = 4194300 characters, just under the frame length.
  const std::string big = repeated(R"(["status",)", "0", n, "]");
  ASSERT_LE(big.size(), 4194303u);
  auto r = decode<ToDaemon>(big);
  ASSERT_FALSE(r);
  // Status takes no fields, so all n elements after the tag are surplus and the count in the
  // message must equal n exactly.
  EXPECT_EQ(r.error(), "invalid length " + std::to_string(n) + ", expected 0 elements in sequence");

  // Surplus checks run after the fields a variant takes and after the JSON is valid.
  check_decoding<ToDaemon>({
      // Nested surplus elements are skipped whole, whatever they hold.
      {R"(["hello",1,7,[1,[2,{"a":[3]}]],{"b":4},"x"])", "invalid length 5, expected 2 elements in sequence"},
      // The fields a reader takes are still checked before the length.
      {R"(["started","x",1,2])", "invalid type: string \"x\", expected u32"},
      // Malformed JSON among the surplus still wins.
      {R"(["status",1,2,tru])", "expected ident at line 1 column 18"},
      {R"(["hello",1,7,[1,2)", "EOF while parsing a list at line 1 column 17"},
  });
  // Eleven JobResult fields given in order, then 1000 surplus "[0]" items: the error counts 11 +
  // 1000 = 1011.
  auto rec = decode<JobResult>(repeated(R"(["j","n","c",0,1,2,null,[],null,[],[],)", "[0]", 1000, "]"));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "invalid length 1011, expected 11 elements in sequence");
}

// Whatever fits a frame decodes: the largest messages real work sends.
TEST(Decode, EveryMessageThatFitsAFrameDecodes) {
  // A 40,000-word command line.
  auto run = decode<ToAgent>(repeated(R"({"t":"run","job_id":"j","repo":"r","commit":"c","refname":"x",)"
                                      R"("main_path":"m","wait_s":0,"timeout_s":0,"requester":"q","argv":["sh",)",
                                      R"("40000")", 40000, "]}"));
  // argv is "sh" followed by 40000 copies of the string "40000", so 40001 elements must come back.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(std::get<to_agent::Run>(*run).spec.argv.size(), 40001u);
  // 7,000 artifacts in one result.
  JobResult done{.job_id = "j", .node = "n", .commit = std::string(40, 'c')};
  // 7000 artifacts with distinct names and full-length digests; the result must round-trip through
  // a Done message unchanged.
  for (int i = 0; i < 7000; ++i)
    done.artifacts.push_back({"dist/file-" + std::to_string(i) + ".o", 123456, std::string(64, 'a'), std::string(64, 'b')});
  auto d = decode<FromAgent>(encode(FromAgent{from_agent::Done{done}}));
  ASSERT_TRUE(d) << d.error();
  // Equality of the whole record, so any artifact lost or reordered fails.
  EXPECT_EQ(std::get<from_agent::Done>(*d).result, done);
  // A status report of 5,000 jobs.
  StatusReport big{.node = "n", .mode = "daemon", .version = "0.2.0"};
  // 5000 fully populated jobs; the size assertion below keeps the test honest about fitting the
  // frame.
  for (uint64_t i = 0; i < 5000; ++i) big.running.push_back(job(i));
  const std::string text = encode(FromAgent{from_agent::Status{big}});
  // If the encoded report grows past the frame length, the test fails here instead of passing on a
  // larger input.
  ASSERT_LT(text.size(), 4194303u);
  auto st = decode<FromAgent>(text);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::get<from_agent::Status>(*st).report, big);
}

// The tree a document is read into costs a bounded multiple of the text,
// whatever its shape: the smallest values, the deepest lists, long strings.
TEST(Decode, TheTreeCostsInProportionToTheText) {
  // n = (4194303 - 40) / 2 = 2097131 sizes the inputs: one "0" per two characters, about two
  // thirds as many "[]" at three characters each, a third as many empty-key pairs at five each,
  // and 4000 strings of 1000 characters.
  const size_t n = (4194303 - 40) / 2;
  const std::vector<std::string> docs = {
      repeated(R"({"t":"run","argv":[)", "0", n, "]}"),
      repeated(R"({"t":"run","argv":[)", "[]", n * 2 / 3, "]}"),
      repeated(R"({"t":"run","env":{)", R"("":0)", n / 3, "}}"),
      repeated(R"({"t":"run","argv":[)", "\"" + std::string(1000, 'x') + "\"", 4000, "]}"),
  };
  // Static so the string_views handed to the Shape stay valid across the parse.
  static constexpr std::string_view tags[] = {"run"};
  // Each shape stresses a different part of the tree: many small nodes, many empty containers,
  // many repeated keys, few but long strings.
  for (const std::string& doc : docs) {
    // Labels failures with the first 24 characters, which are enough to tell the four documents
    // apart.
    SCOPED_TRACE(doc.substr(0, 24));
    ASSERT_LE(doc.size(), 4194303u);
    static constexpr std::string_view fields[] = {"t", "argv", "env"};
    // The raw tree parse is given a Shape built from the allowed tags, a name and the field names.
    // The object document repeats the empty key hundreds of thousands of times and must still
    // parse.
    auto p = json::parse(doc, json::Shape{tags, "message", fields});
    ASSERT_TRUE(p) << p.error();
    // Uses capacity, not size, so memory reserved but unused is counted as well.
    const size_t cost = p->doc->nodes.capacity() * sizeof(json::Doc::Node) + p->doc->strings.capacity();
    // At most 9 bytes of tree per byte of text plus 64 fixed bytes. For the first document, about
    // 4194282 characters, that allows roughly 37.7 million bytes.
    EXPECT_LE(cost, 9 * doc.size() + 64) << p->doc->nodes.size() << " nodes";
    // Everything was kept: the reader sees the whole list.
    EXPECT_GT(p->doc->nodes.size(), 4000u);
  }
  // A wrong type deep in a full frame is still named.
  auto a = decode<ToAgent>(repeated(R"(["run","j","r","c","ref","m",[],"",[)", "1", 3000000 / 2, R"(]])"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "invalid type: integer `1`, expected a string");
}

// A record decoded at top level: "t" is an ordinary unknown key, a null cap reads as no cap and
// re-encodes without the key, and a scalar names the struct. A JobResult in array form with five
// fields leaves the rest defaulted, and notes rejects null although it may be absent.
TEST(Decode, RecordsOnTheirOwn) {
  check_decoding<AcquireReq>({
      {R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu","cap":2}],"enqueued_at_ms":5})",
       R"(={"pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu","cap":2}],"coalesce_key":null,)"
       R"("enqueued_at_ms":5,"running":false,"remote":null})"},
      {R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[],"enqueued_at_ms":5,"running":null})",
       "invalid type: null, expected a boolean"},
      {R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[],"enqueued_at_ms":5,"pid":2})",
       "duplicate field `pid`"},
      {R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu","cap":null}],"enqueued_at_ms":5})",
       R"(={"pid":1,"label":"l","cwd":"/","command":"c","resources":[{"key":"cpu"}],"coalesce_key":null,)"
       R"("enqueued_at_ms":5,"running":false,"remote":null})"},
      // A record has no tag: "t" is an unknown key like any other.
      {R"({"t":"x","pid":1,"label":"l","cwd":"/","command":"c","resources":[],"enqueued_at_ms":5})",
       R"(={"pid":1,"label":"l","cwd":"/","command":"c","resources":[],"coalesce_key":null,)"
       R"("enqueued_at_ms":5,"running":false,"remote":null})"},
      {R"({"pid":1})", "missing field `label`"},
      {"7", "invalid type: integer `7`, expected struct AcquireReq at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"pid":1,"label":"l","cwd":"/","command":"c","resources":[],"enqueued_at_ms":5} x)",
       "trailing characters at line 1 column 81"},
  });
  check_decoding<JobResult>({
      {R"({"job_id":"j","node":"n","commit":"c","code":-1,"duration_ms":5,"notes":["a"]})",
       R"(={"job_id":"j","node":"n","commit":"c","code":-1,"duration_ms":5,"queued_ms":0,"tests":null,)"
       R"("artifacts":[],"out_dir":null,"missing":[],"notes":["a"]})"},
      {R"({"job_id":"j","node":"n","commit":"c","code":-1,"duration_ms":5,"notes":null})",
       "invalid type: null, expected a sequence"},
      {R"(["j","n","c",0,5])",
       R"(={"job_id":"j","node":"n","commit":"c","code":0,"duration_ms":5,"queued_ms":0,"tests":null,)"
       R"("artifacts":[],"out_dir":null,"missing":[]})"},
  });
}

// ---- round trips ------------------------------------------------------------

template <class V>
void round_trip(const std::vector<V>& all) {
  // Every alternative of the family is covered.
  std::vector<bool> seen(std::variant_size_v<V>);
  // Assumes each listed value is a V; seen is indexed by the alternative it holds.
  for (const V& m : all) {
    // After the loop, any alternative with no sample is reported by index.
    seen[m.index()] = true;
    const std::string json = encode(m);
    // The canonical text from encode must decode without error.
    auto back = decode<V>(json);
    ASSERT_TRUE(back) << json << " -> " << back.error();
    // *back == m checks the values; the next line also requires the re-encoding to match the first
    // encoding byte for byte.
    EXPECT_TRUE(*back == m) << json;
    EXPECT_EQ(encode(*back), json);
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "alternative " << i << " not covered";
}

// Every alternative of the four families has at least one sample, and most have both a filled and
// a default form. Bounds such as the largest u32 and u64 are included. The smallest i32 is written
// as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
TEST(RoundTrip, EveryVariant) {
  StatusReport empty_report{.node = "n", .mode = "lockfile", .version = "0.2.0"};
  JobResult bare_result{.job_id = "j", .node = "n", .commit = "c"};
  // DAEMON_PROTO and VERSION come from the proto headers, so these cases follow their current
  // values.
  round_trip<ToDaemon>({to_daemon::Hello{DAEMON_PROTO, 4242}, to_daemon::Acquire{acquire()},
                        to_daemon::Acquire{AcquireReq{.label = "x"}}, to_daemon::Started{4294967295},
                        to_daemon::Finished{-2147483647 - 1}, to_daemon::Status{}, to_daemon::Shutdown{}});
  round_trip<FromDaemon>({from_daemon::Welcome{DAEMON_PROTO, std::string(VERSION), "studio"},
                          from_daemon::Queued{1, 3, {"cpu", "xcode"}, job(7), "2/2"},
                          from_daemon::Queued{1, 3, {}, std::nullopt, ""},
                          from_daemon::Granted{false, 77, "~/src/other", "2/2"},
                          from_daemon::Granted{true, std::nullopt, std::nullopt, ""}, from_daemon::LeaderStarted{},
                          from_daemon::LeaderDone{137}, from_daemon::LeaderLost{77}, from_daemon::Status{report()},
                          from_daemon::Status{empty_report}, from_daemon::Ping{},
                          from_daemon::Error{"protocol mismatch: \"2\"\n"}});
  round_trip<ToAgent>({to_agent::Hello{AGENT_PROTO, std::string(VERSION)}, to_agent::Probe{}, to_agent::Status{},
                       to_agent::PrepareMirror{"app-0123456789"}, to_agent::Run{spec()}, to_agent::Run{RunSpec{}},
                       to_agent::Cancel{}, to_agent::Ack{}});
  // 0755 is an octal literal, the value 493 seen in the array-form decode case; the second
  // ArtifactBegin has empty digests and no mode.
  round_trip<FromAgent>({from_agent::Welcome{2, std::string(VERSION), "mini"}, from_agent::Info{node()},
                         from_agent::Info{NodeInfo{}}, from_agent::Status{report()},
                         from_agent::MirrorReady{"/data/mirrors/app.git"}, from_agent::Phase{"checkout", "s3"},
                         from_agent::Queued{2, 5, {"cpu"}}, from_agent::Started{},
                         from_agent::Exited{-1, 18446744073709551615ull},
                         from_agent::ArtifactBegin{"app", 10, std::string(64, 'a'), std::string(64, 'b'), 0755},
                         from_agent::ArtifactBegin{"lib", 0, "", "", std::nullopt}, from_agent::Done{result()},
                         from_agent::Done{bare_result}, from_agent::Error{"tab\there ünïcode"}});
}

TEST(RoundTrip, RecordsOnTheirOwn) {
  // Both the full fixture and a default-constructed record must come back equal, so defaults
  // survive encode and decode too.
  for (const AcquireReq& a : {acquire(), AcquireReq{}}) {
    auto back = decode<AcquireReq>(encode(a));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, a);
  }
  // The same check for JobResult, whose empty notes list is left out when encoded and must read
  // back as empty.
  for (const JobResult& r : {result(), JobResult{}}) {
    auto back = decode<JobResult>(encode(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
}

// ---- debug rendering ----------------------------------------------------------

TEST(Debug, Renderings) {
  struct D {
    std::string got, want;
  };
  const D cases[] = {
      {debug(FromDaemon{from_daemon::LeaderDone{2}}), "LeaderDone { code: 2 }"},
      {debug(FromDaemon{from_daemon::Ping{}}), "Ping"},
      {debug(FromAgent{from_agent::Started{}}), "Started"},
      {debug(FromDaemon{from_daemon::Welcome{1, "0.2.0", "studio"}}),
       R"(Welcome { proto: 1, version: "0.2.0", node: "studio" })"},
      {debug(FromDaemon{from_daemon::Granted{false, 7, std::nullopt, "1/1"}}),
       R"(Granted { leader: false, leader_pid: Some(7), leader_label: None, slots: "1/1" })"},
      {debug(FromDaemon{from_daemon::Queued{1, 2, {"cpu", "xcode"}, JobInfo{.id = 3, .label = "l"}, ""}}),
       R"(Queued { position: 1, total: 2, waiting_for: ["cpu", "xcode"], oldest: Some(JobInfo { id: 3, pid: 0, )"
       R"(label: "l", cwd: "", command: "", resources: [], age_ms: 0, position: None, waiting_for: [], )"
       R"(followers: [], leader: None, remote: None, state: "" }), slots: "" })"},
      {debug(FromDaemon{from_daemon::Status{StatusReport{.node = "n", .resources = {{"cpu", 2, 1}}}}}),
       R"(Status(StatusReport { node: "n", mode: "", version: "", resources: [ResourceState { key: "cpu", cap: 2, )"
       R"(busy: 1 }], running: [], queued: [], following: [], remote: [], foreign: [] }))"},
      {debug(FromAgent{from_agent::Info{NodeInfo{.free_disk_gib = 6.0,
                                                 .toolchains = {{"zig", "0.13"}, {"cargo", "1.80"}},
                                                 .load1 = 1e16,
                                                 .load5 = 0.75}}}),
       R"(Info(NodeInfo { name: "", platform: "", arch: "", cores: 0, slots: 0, busy: 0, queued: 0, )"
       R"(free_disk_gib: Some(6.0), min_free_gib: 0, accepting: false, reason: None, version: "", proto: 0, )"
       R"(toolchains: {"cargo": "1.80", "zig": "0.13"}, mode: "", load1: Some(1e16), load5: Some(0.75), )"
       R"(resources: [], commit: "", source: "", signing: "" }))"},
      {debug(FromAgent{from_agent::Done{JobResult{.code = -1, .tests = TestSummary{1, 2, 3, "zig"}}}}),
       R"(Done(JobResult { job_id: "", node: "", commit: "", code: -1, duration_ms: 0, queued_ms: 0, )"
       R"(tests: Some(TestSummary { passed: 1, failed: 2, ignored: 3, source: "zig" }), artifacts: [], )"
       R"(out_dir: None, missing: [], notes: [] }))"},
      {debug(FromAgent{from_agent::Error{"q\" b\\ n\n r\r t\t z" + std::string(1, '\0') + " e\x1b d\x7f '\xff é"}}),
       "Error { message: \"q\\\" b\\\\ n\\n r\\r t\\t z\\0 e\\u{1b} d\\u{7f} '\xEF\xBF\xBD \xC3\xA9\" }"},
  };
  // All cases are checked even when one fails.
  for (const D& d : cases) EXPECT_EQ(d.got, d.want);

  // Returns the text inside "load1: Some(...)", up to the first ")" after it.
  auto load = [](double v) {
    std::string s = debug(FromAgent{from_agent::Info{NodeInfo{.load1 = v}}});
    // 12 is the length of "load1: Some(", so at points to the first digit.
    const auto at = s.find("load1: Some(") + 12;
    return s.substr(at, s.find(')', at) - at);
  };
  // Whole values keep ".0". Decimal form holds down to 0.0001; 0.00001 switches to 1e-5, with no
  // "+" and no zero padding. Large whole values up to 9999999999999998.0 stay decimal, while 1e16
  // in the Info case above and 1.25e20 use exponent form. NaN and infinity have their own words.
  EXPECT_EQ(load(0.0), "0.0");
  EXPECT_EQ(load(123.0), "123.0");
  EXPECT_EQ(load(0.0001), "0.0001");
  EXPECT_EQ(load(0.00001), "1e-5");
  EXPECT_EQ(load(1.5e-7), "1.5e-7");
  EXPECT_EQ(load(9999999999999998.0), "9999999999999998.0");
  EXPECT_EQ(load(1.25e20), "1.25e20");
  EXPECT_EQ(load(-2.5), "-2.5");
  EXPECT_EQ(load(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(load(std::numeric_limits<double>::infinity()), "inf");
}

// ---- record methods -------------------------------------------------------------

TEST(Records, Methods) {
  // Each line shows passed and failed; ignored is appended only when non-zero.
  EXPECT_EQ((TestSummary{12, 1, 0, "cargo"}.line()), "12 passed, 1 failed");
  EXPECT_EQ((TestSummary{12, 1, 3, "cargo"}.line()), "12 passed, 1 failed, 3 ignored");

  // load1 divided by cores: 6.0 / 8 = 0.75, compared exactly because both values are exact in
  // binary.
  EXPECT_EQ((NodeInfo{.cores = 8, .load1 = 6.0}.load_per_core()), 0.75);
  // Zero cores gives nullopt instead of a division by zero, and an absent load1 also gives
  // nullopt.
  EXPECT_EQ((NodeInfo{.cores = 0, .load1 = 6.0}.load_per_core()), std::nullopt);
  EXPECT_EQ((NodeInfo{.cores = 8}.load_per_core()), std::nullopt);

  // cpu appears twice, so the lookup order is visible.
  NodeInfo n{.resources = {{"cpu", 2, 1}, {"xcode", 1, 1}, {"cpu", 9, 9}}};
  // resource returns a pointer to the first entry whose key equals the argument exactly, or
  // nullptr.
  ASSERT_NE(n.resource("cpu"), nullptr);
  // The first cpu entry, with cap 2, wins over the later one with cap 9.
  EXPECT_EQ(n.resource("cpu")->cap, 2u);  // the first match
  EXPECT_EQ(n.resource("xcode")->busy, 1u);
  // No prefix match and no case folding: "cp" and "CPU" both give nullptr.
  EXPECT_EQ(n.resource("cp"), nullptr);
  EXPECT_EQ(n.resource("CPU"), nullptr);

  // StatusReport has its own lookup over its resource list; report() has an idle xcode entry with
  // cap 1 and no lock entry.
  StatusReport s = report();
  ASSERT_NE(s.resource("xcode"), nullptr);
  EXPECT_EQ(s.resource("xcode")->cap, 1u);
  EXPECT_EQ(s.resource("lock:x"), nullptr);
}
