/*
 * Tests the kilnet frame codec over real socketpairs and pipes. The frame layout checked by the
 * golden bytes is a 4-byte big-endian length N that counts everything after it, a kind byte (1 for
 * a message, 2 for data), a one-byte stream id for data, then the payload. A shared table of byte
 * streams, each with the read results expected from it, is run through read_frame, through
 * FrameReader with the bytes cut at several points, and through parse_frame fed one byte at a
 * time, so all three must agree. Each result is rendered as one line by describe. Other tests
 * cover size limits, a peer exiting mid-frame, EINTR from a SIGUSR1 handler without SA_RESTART,
 * EPIPE, decoding and writes bounded by a timeout.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "proto/frame.hpp"

using namespace kilnet::proto;
using namespace std::chrono_literals;

namespace {

enum class Link { Socket, Pipe };

// The two ends of a byte stream: `r` to read, `w` to write.
struct Ends {
  // A value of -1 means closed or never opened; close_w and the destructor skip negative values,
  // so an end is never closed twice through this object.
  int r = -1, w = -1;
  // fds[0] is taken as the read end for both kinds, so tests can treat the two Link kinds alike.
  explicit Ends(Link link) {
    int fds[2];
    if (link == Link::Socket) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      r = fds[0];
      w = fds[1];
    } else {
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      r = fds[0];
      w = fds[1];
    }
  }
  ~Ends() {
    close_w();
    if (r >= 0) close(r);
  }
  // Closing the write end is how a test ends the stream: after the queued bytes, reads on r return
  // 0, which read_frame reports as "end" or as an end inside a frame.
  void close_w() {
    if (w >= 0) close(w);
    w = -1;
  }
  // Without copying, each descriptor has one owner that closes it.
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
};

const char* name(Link l) { return l == Link::Socket ? "socketpair" : "pipe"; }

// A write may take only part of the bytes, so put loops on the rest; ASSERT_GT returns from put on
// an error or a zero write.
void put(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until read returns 0 or -1, so an error ends the result just as the end of the stream
// does.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// These names are the prefixes used in the expected strings of read_cases.
std::string kind_name(ErrKind k) {
  switch (k) {
    case ErrKind::InvalidData: return "InvalidData";
    case ErrKind::InvalidInput: return "InvalidInput";
    case ErrKind::UnexpectedEof: return "UnexpectedEof";
    case ErrKind::Os: return "Os";
  }
  return "?";
}

// One read_frame result as a line: "end", "msg <json>", "data <id> <bytes>"
// or "<ErrKind>: <text>".
std::string describe(const std::expected<std::optional<Frame>, IoError>& r) {
  // Checked in this order: an error first, then an empty optional (end of stream), then the
  // frame's kind.
  if (!r) return kind_name(r.error().kind) + ": " + r.error().message;
  if (!*r) return "end";
  const Frame& f = **r;
  if (f.is_msg()) return "msg " + f.bytes;
  // A data frame is shown as its stream id in decimal and then its raw payload, e.g. "data 1 hi".
  return "data " + std::to_string(f.stream) + " " + f.bytes;
}

// Most significant byte first: be32(13) gives the bytes 0, 0, 0, 13.
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Length 13 is the kind byte plus the 12 bytes of {"t":"ping"}, so PING is 17 bytes in all.
const std::string PING = be32(13) + "\x01" + R"({"t":"ping"})";

// Everything `write` puts on the stream, read back after the writer closed.
template <class F>
std::string written(Link link, F&& write) {
  Ends e(link);
  std::string got;
  // The reader drains while `write` runs, so a write larger than the pipe or socket buffer does
  // not block for ever.
  std::thread reader([&] { got = drain(e.r); });
  write(e.w);
  // Closing the write end lets drain see the end, so that the join returns.
  e.close_w();
  reader.join();
  return got;
}

// Waits until thread `tid` is blocked in system call `nr`.
bool blocked_in(pid_t tid, long nr) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // The trailing space keeps a number from matching a longer one that starts with it, e.g. 1
  // against 17.
  const std::string want = std::to_string(nr) + " ";
  // Polls 20000 times at 500 µs, about ten seconds, before giving up.
  for (int i = 0; i < 20000; ++i) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    if (line.starts_with(want)) return true;
    std::this_thread::sleep_for(500us);
  }
  return false;
}

// Counts handler runs, so interrupt can tell that its own signal has been handled.
std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

// A SIGUSR1 handler installed without SA_RESTART, so that blocking calls
// that it interrupts fail with EINTR; the old one is put back afterwards.
struct InterruptingHandler {
  struct sigaction old{};
  InterruptingHandler() {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
  }
  // Runs on every way out of the test, including a failed ASSERT, so the process keeps its earlier
  // SIGUSR1 handling.
  ~InterruptingHandler() { sigaction(SIGUSR1, &old, nullptr); }
};

// Sends SIGUSR1 to a thread blocked in `nr` and waits for the handler.
void interrupt(std::thread& t, pid_t tid, long nr) {
  // A signal sent before the thread blocks would interrupt nothing, and the test would not
  // exercise EINTR.
  ASSERT_TRUE(blocked_in(tid, nr));
  // Read before sending, so the wait below ends only once this signal's handler has run.
  const int before = g_signals.load();
  pthread_kill(t.native_handle(), SIGUSR1);
  while (g_signals.load() == before) std::this_thread::sleep_for(100us);
}

}  // namespace

// E.g. the hello JSON {"t":"hello","proto":1,"pid":4242} is 34 bytes, so its length field is 35.
TEST(Frame, GoldenBytes) {
  for (Link link : {Link::Socket, Link::Pipe}) {
    SCOPED_TRACE(name(link));
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_msg(fd, FromDaemon{from_daemon::Ping{}})); }),
              std::string("\x00\x00\x00\x0D\x01", 5) + R"({"t":"ping"})");
    // write_raw's second and third arguments appear as the kind and stream bytes; an empty payload
    // still makes a frame of length 2, unlike write_data below.
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_raw(fd, 2, 1, "hi")); }),
              std::string("\x00\x00\x00\x04\x02\x01\x68\x69", 8));
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_raw(fd, 2, 3, "")); }),
              std::string("\x00\x00\x00\x02\x02\x03", 6));
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_msg(fd, ToDaemon{to_daemon::Hello{1, 4242}})); }),
              be32(35) + "\x01" + R"({"t":"hello","proto":1,"pid":4242})");
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_msg(fd, ToAgent{to_agent::Ack{}})); }),
              be32(12) + "\x01" + R"({"t":"ack"})");
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_msg(fd, FromAgent{from_agent::Exited{0, 1500}})); }),
              be32(43) + "\x01" + R"({"t":"exited","code":0,"duration_ms":1500})");
    // No frame at all for no bytes.
    EXPECT_EQ(written(link, [](int fd) { ASSERT_TRUE(frame::write_data(fd, 1, "")); }), "");
  }
}

// A payload of 2*MAX_CHUNK+1 bytes becomes three data frames: two of MAX_CHUNK bytes with length
// MAX_CHUNK+2, then one of a single byte with length 3.
TEST(Frame, WriteDataCutsIntoChunks) {
  std::string payload(2 * MAX_CHUNK + 1, '\0');
  // The i*7 pattern makes chunks that are swapped or repeated differ from the original.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string got = written(Link::Socket, [&](int fd) { ASSERT_TRUE(frame::write_data(fd, 2, payload)); });
  const std::string head = be32(MAX_CHUNK + 2) + "\x02\x02";
  const std::string want = head + payload.substr(0, MAX_CHUNK) + head + payload.substr(MAX_CHUNK, MAX_CHUNK) +
                           be32(3) + "\x02\x02" + payload.substr(2 * MAX_CHUNK);
  // Comparing with == keeps a failure message to the two sizes instead of printing megabytes of
  // payload.
  EXPECT_TRUE(got == want) << got.size() << " vs " << want.size();
}

namespace {

struct ReadCase {
  std::string bytes;
  // Each entry is the describe line of the next read on the same stream after the writer has
  // closed.
  std::vector<std::string> want;  // consecutive read_frame results
};

std::vector<ReadCase> read_cases() {
  // Every stream cut short inside a frame must give this error, not "end".
  const std::string eof = "UnexpectedEof: kilnet stream ended inside a frame";
  return {
      {"", {"end", "end"}},
      {PING, {R"(msg {"t":"ping"})", "end"}},
      {PING + PING, {R"(msg {"t":"ping"})", R"(msg {"t":"ping"})", "end"}},
      {be32(4) + "\x02\x01hi", {"data 1 hi", "end"}},
      {be32(2) + "\x02\x07", {"data 7 ", "end"}},
      {be32(22) + "\x02\x02" + "twenty bytes of data", {"data 2 twenty bytes of data", "end"}},
      {be32(1) + "\x01", {"msg ", "end"}},
      {std::string(2, '\0'), {eof}},
      {be32(4), {eof}},
      {be32(5) + "\x01" + "ab", {eof}},
      {be32(4), {eof}},
      {be32(0), {"InvalidData: empty kilnet frame"}},
      {be32(4194305) + "body", {"InvalidData: kilnet frame of 4194305 bytes exceeds the 4194304-byte limit"}},
      {be32(0xFFFFFFFF), {"InvalidData: kilnet frame of 4294967295 bytes exceeds the 4194304-byte limit"}},
      // These two consume their frame: the next one can still be read.
      {be32(1) + "\x07" + PING, {"InvalidData: unknown kilnet frame kind 7", R"(msg {"t":"ping"})", "end"}},
      {be32(4) + "\x07" + "abc" + PING, {"InvalidData: unknown kilnet frame kind 7", R"(msg {"t":"ping"})", "end"}},
      {be32(2) + std::string(1, '\0') + "x" + PING,
       {"InvalidData: unknown kilnet frame kind 0", R"(msg {"t":"ping"})", "end"}},
      {be32(1) + "\xff" + PING, {"InvalidData: unknown kilnet frame kind 255", R"(msg {"t":"ping"})", "end"}},
      {be32(1) + "\x02" + PING, {"InvalidData: data frame without a stream id", R"(msg {"t":"ping"})", "end"}},
      // An unknown kind whose body is cut short is an end inside a frame.
      {be32(9) + "\x07" + "abc", {eof}},
      // A frame larger than the buffered reader's buffer between small ones.
      {PING + be32(3 * FrameReader::kBuffer + 2) + "\x02\x01" + std::string(3 * FrameReader::kBuffer, 'b') + PING,
       {R"(msg {"t":"ping"})", "data 1 " + std::string(3 * FrameReader::kBuffer, 'b'), R"(msg {"t":"ping"})", "end"}},
  };
}

}  // namespace

// The whole case is written and the writer closed before any read, so read_frame sees every byte
// and then the end.
TEST(Frame, ReadCases) {
  for (Link link : {Link::Socket, Link::Pipe}) {
    for (const ReadCase& c : read_cases()) {
      SCOPED_TRACE(std::string(name(link)) + " case with " + std::to_string(c.bytes.size()) + " bytes");
      Ends e(link);
      put(e.w, c.bytes);
      e.close_w();
      // Exactly want.size() reads are made; cases that end in an error read nothing after it.
      for (const std::string& want : c.want) EXPECT_EQ(describe(frame::read_frame(e.r)), want);
    }
  }
}

// The buffered reader gives what read_frame gives, however the bytes arrive:
// all at once, or cut at any point with a pause between the parts.
TEST(FrameReader, ReadsWhatReadFrameReads) {
  for (Link link : {Link::Socket, Link::Pipe}) {
    for (const ReadCase& c : read_cases()) {
      // Cuts are the whole stream, offsets inside the length field, at the kind byte and one byte
      // before the end. Only offsets inside the stream are kept: for PING (17 bytes) they are 17,
      // 1, 3, 4, 5, 6 and 16.
      std::vector<size_t> cuts = {c.bytes.size()};
      for (size_t k : {1, 3, 4, 5, 6, 17}) if (k < c.bytes.size()) cuts.push_back(k);
      if (c.bytes.size() > 1) cuts.push_back(c.bytes.size() - 1);
      for (size_t cut : cuts) {
        SCOPED_TRACE(std::string(name(link)) + " case with " + std::to_string(c.bytes.size()) + " bytes cut at " +
                     std::to_string(cut));
        Ends e(link);
        // The 1 ms pause makes the reader likely to see the first part alone and wait for the
        // rest.
        std::thread writer([&] {
          put(e.w, std::string_view(c.bytes).substr(0, cut));
          if (cut < c.bytes.size()) {
            std::this_thread::sleep_for(1ms);
            put(e.w, std::string_view(c.bytes).substr(cut));
          }
          e.close_w();
        });
        FrameReader r(e.r);
        for (const std::string& want : c.want) EXPECT_EQ(describe(r.next()), want);
        writer.join();
      }
    }
  }
}

// Frames written together are taken with one read: after the first, the
// second is already buffered.
TEST(FrameReader, FramesWrittenTogetherAreReadTogether) {
  Ends e(Link::Socket);
  const std::string hello = be32(35) + "\x01" + R"({"t":"hello","proto":1,"pid":4242})";
  put(e.w, hello + PING + be32(4) + "\x02\x01hi");
  FrameReader r(e.r);
  // All three frames are already on the socket, yet ready() is false: it reports only frames the
  // reader has buffered, and nothing is read until next().
  EXPECT_FALSE(r.ready());
  EXPECT_EQ(describe(r.next()), R"(msg {"t":"hello","proto":1,"pid":4242})");
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(describe(r.next()), R"(msg {"t":"ping"})");
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(describe(r.next()), "data 1 hi");
  // The third frame emptied the buffer, so the next call must read again; it sees "end" once the
  // writer closes.
  EXPECT_FALSE(r.ready());
  e.close_w();
  EXPECT_EQ(describe(r.next()), "end");
}

TEST(Frame, TooBigIsRefusedBeforeTheBody) {
  Ends e(Link::Socket);
  // The length alone is refused; drain below shows the three bytes after it are still in the
  // stream.
  put(e.w, be32(MAX_FRAME + 1) + "XYZ");
  e.close_w();
  auto r = frame::read_frame(e.r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::InvalidData);
  EXPECT_EQ(drain(e.r), "XYZ");  // not one body byte was taken

  // too_big formats any 64-bit length, here the largest unsigned 64-bit value.
  const IoError big = frame::too_big(18446744073709551615ull);
  EXPECT_EQ(big.kind, ErrKind::InvalidData);
  EXPECT_EQ(big.message, "kilnet frame of 18446744073709551615 bytes exceeds the 4194304-byte limit");
}

TEST(Frame, LargestFrames) {
  // A data frame with N = MAX_FRAME goes through; one byte more is refused
  // and nothing is written.
  std::string payload(MAX_FRAME - 2, 'd');
  payload[12345] = '\n';
  Ends e(Link::Socket);
  std::expected<std::optional<Frame>, IoError> got;
  // The reader runs alongside the write, because a frame of about 4 MiB does not fit in the
  // socket's buffer.
  std::thread reader([&] { got = frame::read_frame(e.r); });
  ASSERT_TRUE(frame::write_raw(e.w, 2, 1, payload));
  reader.join();
  ASSERT_TRUE(got && *got) << describe(got).substr(0, 80);
  EXPECT_EQ((*got)->stream, 1);
  EXPECT_TRUE((*got)->bytes == payload);

  // Now N is MAX_FRAME+1 = 4194305, which write_raw refuses before writing anything.
  payload += 'x';
  auto w = frame::write_raw(e.w, 2, 1, payload);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrKind::InvalidData);
  EXPECT_EQ(w.error().message, "kilnet frame of 4194305 bytes exceeds the 4194304-byte limit");

  // A message whose JSON is 4,194,304 bytes long is too big; 4,194,303 fits.
  const size_t base = encode(FromAgent{from_agent::Error{""}}).size();
  // base is the JSON length with an empty message, and each 'm' adds one byte, so this JSON is
  // MAX_FRAME bytes and N, with the kind byte, is MAX_FRAME+1.
  FromAgent too_long = from_agent::Error{std::string(MAX_FRAME - base, 'm')};
  ASSERT_EQ(encode(too_long).size(), MAX_FRAME);
  w = frame::write_msg(e.w, too_long);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "kilnet frame of 4194305 bytes exceeds the 4194304-byte limit");

  // One byte shorter: the JSON is MAX_FRAME-1 bytes and N is exactly MAX_FRAME.
  FromAgent longest = from_agent::Error{std::string(MAX_FRAME - 1 - base, 'm')};
  std::thread reader2([&] { got = frame::read_frame(e.r); });
  ASSERT_TRUE(frame::write_msg(e.w, longest));
  e.close_w();
  reader2.join();
  ASSERT_TRUE(got && *got);
  // bytes holds the JSON only, without the kind byte.
  EXPECT_EQ((*got)->bytes.size(), MAX_FRAME - 1);
  auto m = (*got)->decode<FromAgent>();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_TRUE(*m == longest);
  // The refused frames left nothing behind.
  EXPECT_EQ(describe(frame::read_frame(e.r)), "end");
}

TEST(Frame, PeerProcessClosesInsideAFrame) {
  // A real peer process writes part of a frame and exits while the reader
  // waits for the rest.
  const std::string cuts[] = {std::string(2, '\0'), be32(13), be32(13) + R"({"t":"pi)"};
  for (Link link : {Link::Socket, Link::Pipe}) {
    for (const std::string& part : cuts) {
      SCOPED_TRACE(std::string(name(link)) + " after " + std::to_string(part.size()) + " bytes");
      Ends e(link);
      // The child keeps its copy of the write end; the parent closes its own below, so the stream
      // ends only when the child exits, after writing its part.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(e.r);
        usleep(20000);  // let the parent block in read first
        (void)!write(e.w, part.data(), part.size());
        _exit(0);
      }
      e.close_w();
      auto r = frame::read_frame(e.r);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrKind::UnexpectedEof);
      EXPECT_EQ(r.error().message, "kilnet stream ended inside a frame");
      int status = 0;
      // Reaps the child before the next case.
      waitpid(child, &status, 0);
    }
  }
}

// read_full reports true when the buffer is filled, false when the stream ended before the first
// byte, and UnexpectedEof when it ended partway. With "abcdef": 4 bytes fill, then "ef" and the
// end give the error, then nothing left gives false.
TEST(Frame, ReadFull) {
  Ends e(Link::Pipe);
  put(e.w, "abcdef");
  e.close_w();
  std::byte buf[4];
  // An empty span is filled without reading anything.
  auto r = frame::read_full(e.r, std::span(buf, 0));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // nothing to fill
  r = frame::read_full(e.r, buf);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  r = frame::read_full(e.r, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::UnexpectedEof);
  r = frame::read_full(e.r, buf);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // ended before the first byte
}

TEST(Frame, SignalsDoNotLoseOrRepeatBytes) {
  InterruptingHandler handler;
  Ends e(Link::Socket);

  // The setup really interrupts a blocked read with EINTR.
  {
    // Checks that a plain read really fails with EINTR under this handler, so the tests below do
    // interrupt something.
    std::atomic<pid_t> tid{0};
    int err = 0;
    ssize_t n = 0;
    std::thread t([&] {
      tid = gettid();
      char c;
      n = read(e.r, &c, 1);
      err = errno;
    });
    while (tid == 0) std::this_thread::sleep_for(100us);
    interrupt(t, tid, SYS_read);
    t.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
  }

  // A frame that arrives in pieces with signals between them.
  std::string body = R"({"t":"error","message":"interrupted)" + std::string(1000, '.') + R"("})";
  // The length is the body plus the kind byte.
  const std::string frame = be32(static_cast<uint32_t>(body.size() + 1)) + "\x01" + body;
  std::atomic<pid_t> tid{0};
  std::expected<std::optional<Frame>, IoError> got;
  std::thread reader([&] {
    tid = gettid();
    got = frame::read_frame(e.r);
  });
  while (tid == 0) std::this_thread::sleep_for(100us);
  // Before each piece (bytes 0-2, 2-4, 4-6, 6-300, 300-end) the reader is blocked in read and then
  // interrupted, so read_frame must retry after EINTR without losing the bytes it already has.
  const size_t cuts[] = {0, 2, 4, 6, 300, frame.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    interrupt(reader, tid, SYS_read);
    put(e.w, std::string_view(frame).substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  reader.join();
  ASSERT_TRUE(got && *got) << describe(got);
  EXPECT_EQ((*got)->bytes, body);
  auto m = (*got)->decode<FromAgent>();
  ASSERT_TRUE(m) << m.error().message;

  // A writer blocked on a full socket is interrupted too.
  int small = 4096;
  // A small send buffer makes the 1 MiB write block in sendto, so that the writer can be
  // interrupted there twice.
  setsockopt(e.w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string big(1 << 20, '\0');
  // A period of 251 does not divide the chunk size, so chunks that are misplaced or repeated show
  // up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::atomic<pid_t> wtid{0};
  std::expected<void, IoError> wrote;
  std::thread writer([&] {
    wtid = gettid();
    wrote = frame::write_data(e.w, 1, big);
  });
  while (wtid == 0) std::this_thread::sleep_for(100us);
  interrupt(writer, wtid, SYS_sendto);
  interrupt(writer, wtid, SYS_sendto);
  std::string back;
  // write_data splits the payload into several data frames; these are read and joined until all
  // the bytes are back.
  while (back.size() < big.size()) {
    auto f = frame::read_frame(e.r);
    ASSERT_TRUE(f && *f) << describe(f);
    EXPECT_EQ((*f)->stream, 1);
    back += (*f)->bytes;
  }
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(back == big);
}

TEST(Frame, ClosedPeerIsAnErrorNotACrash) {
  // A socket needs no SIGPIPE setting: its peer's end gives EPIPE.
  struct sigaction dfl{}, old{};
  dfl.sa_handler = SIG_DFL;
  // With SIGPIPE at its default, a socket write that raised it would kill the test instead of
  // returning EPIPE.
  sigaction(SIGPIPE, &dfl, &old);
  {
    Ends e(Link::Socket);
    close(e.r);
    // Already closed here; -1 keeps the destructor from closing it again.
    e.r = -1;
    auto w = frame::write_msg(e.w, ToDaemon{to_daemon::Status{}});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, ErrKind::Os);
    EXPECT_EQ(w.error().os_errno, EPIPE);
    EXPECT_EQ(w.error().message, "Broken pipe (os error 32)");
  }
  // A pipe relies on SIGPIPE being ignored, as the program does.
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);
  {
    Ends e(Link::Pipe);
    close(e.r);
    e.r = -1;
    auto w = frame::write_data(e.w, 2, "note");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_errno, EPIPE);
  }
  // Puts back the process's earlier SIGPIPE handling.
  sigaction(SIGPIPE, &old, nullptr);

  // An invalid descriptor gives an Os error whose text carries the errno number.
  auto r = frame::read_frame(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Os);
  EXPECT_EQ(r.error().message, "Bad file descriptor (os error 9)");
}

TEST(Frame, Decode) {
  // decode takes only message frames; a data frame is refused even if its bytes are valid JSON.
  auto data = Frame::data(1, R"({"t":"ping"})").decode<FromDaemon>();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, ErrKind::InvalidData);
  EXPECT_EQ(data.error().message, "expected a message frame, got data");

  struct C {
    std::string payload, want;  // want: "" for success
  };
  const C cases[] = {
      {R"({"t":"ping"})", ""},
      {"{\"t\":\"ping\"}\n", ""},
      {"", "kilnet frame did not parse: EOF while parsing a value at line 1 column 0"},
      {R"({"t":"ping"}{"t":"ping"})", "kilnet frame did not parse: trailing characters at line 1 column 13"},
      {R"({"t":"leader_done"})", "kilnet frame did not parse: missing field `code`"},
      {R"({"t":"pong"})",
       "kilnet frame did not parse: unknown variant `pong`, expected one of `welcome`, `queued`, `granted`, "
       "`leader_started`, `leader_done`, `leader_lost`, `status`, `ping`, `error` at line 1 column 11"},
  };
  // An empty want means the payload must decode to Ping; any other want is the exact InvalidData
  // text.
  for (const C& c : cases) {
    auto m = Frame::msg(c.payload).decode<FromDaemon>();
    if (c.want.empty()) {
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_TRUE(std::holds_alternative<from_daemon::Ping>(*m));
    } else {
      ASSERT_FALSE(m) << c.payload;
      EXPECT_EQ(m.error().kind, ErrKind::InvalidData);
      EXPECT_EQ(m.error().message, c.want);
    }
  }
  // ToDaemon also decodes a JSON array form, with the tag first and the fields in order.
  auto hello = Frame::msg(R"(["hello",1,7])").decode<ToDaemon>();
  ASSERT_TRUE(hello);
  EXPECT_TRUE((*hello == ToDaemon{to_daemon::Hello{1, 7}}));
  auto probe = Frame::msg(R"({"t":"probe"})").decode<ToAgent>();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(std::holds_alternative<to_agent::Probe>(*probe));
}

TEST(Frame, MessagesOverALink) {
  // Every family written by the codec is read back whole, in order, with
  // data frames between the messages.
  for (Link link : {Link::Socket, Link::Pipe}) {
    SCOPED_TRACE(name(link));
    Ends e(link);
    std::vector<std::string> got;
    std::thread reader([&] {
      for (;;) {
        auto f = frame::read_frame(e.r);
        if (!f || !*f) {
          got.push_back(describe(f));
          return;
        }
        if ((*f)->is_msg()) {
          // Only started and exited decode as FromAgent; the messages of the other three families
          // are labelled "other", yet all arrive whole and in order.
          if (auto m = (*f)->decode<FromAgent>()) got.push_back("agent " + (*f)->bytes);
          else got.push_back("other " + (*f)->bytes);
        } else {
          got.push_back(describe(f));
        }
      }
    });
    ASSERT_TRUE(frame::write_msg(e.w, FromAgent{from_agent::Started{}}));
    ASSERT_TRUE(frame::write_data(e.w, 1, "out\n"));
    ASSERT_TRUE(frame::write_msg(e.w, ToAgent{to_agent::Cancel{}}));
    ASSERT_TRUE(frame::write_msg(e.w, FromDaemon{from_daemon::LeaderLost{9}}));
    ASSERT_TRUE(frame::write_msg(e.w, ToDaemon{to_daemon::Finished{3}}));
    ASSERT_TRUE(frame::write_msg(e.w, FromAgent{from_agent::Exited{3, 10}}));
    e.close_w();
    reader.join();
    const std::vector<std::string> want = {
        R"(agent {"t":"started"})",       "data 1 out\n",
        R"(other {"t":"cancel"})",        R"(other {"t":"leader_lost","pid":9})",
        R"(other {"t":"finished","code":3})", R"(agent {"t":"exited","code":3,"duration_ms":10})",
        "end"};
    EXPECT_EQ(got, want);
  }
}

// A reader that waits on several descriptors parses what it has read so
// far: fed one byte at a time, it sees what read_frame sees, up to the first
// error (after which a connection is dropped).
TEST(Frame, ParseAgreesWithReadFedByteByByte) {
  // A subset of the read cases, plus a data payload with a zero byte and a 0xff byte.
  const std::string cases[] = {
      "", PING, PING + PING, be32(4) + "\x02\x01hi", be32(2) + "\x02\x07", be32(1) + "\x01", std::string(2, '\0'),
      be32(5) + "\x01" + "ab", be32(0), be32(4194305) + "body", be32(1) + "\x07" + PING, be32(1) + "\x02" + PING,
      be32(9) + "\x07" + "abc", PING + be32(4) + "\x02\x02" + std::string("\0\xff", 2),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE("case with " + std::to_string(bytes.size()) + " bytes");
    std::vector<std::string> want;
    {
      Ends e(Link::Socket);
      put(e.w, bytes);
      e.close_w();
      for (;;) {
        auto r = frame::read_frame(e.r);
        want.push_back(describe(r));
        if (!r || !*r) break;
      }
    }
    std::vector<std::string> got;
    std::string buf;
    bool failed = false;
    // i runs up to bytes.size() inclusive; the last pass adds no byte but parses once more.
    for (size_t i = 0; i <= bytes.size() && !failed; ++i) {
      if (i < bytes.size()) buf.push_back(bytes[i]);
      // Takes every complete frame from buf, dropping the bytes each one used, until parse_frame
      // needs more bytes or fails.
      for (;;) {
        auto p = frame::parse_frame(buf);
        if (!p) {
          got.push_back(describe(std::unexpected(p.error())));
          failed = true;
          break;
        }
        if (!*p) break;
        got.push_back(describe(std::optional<Frame>((*p)->frame)));
        buf.erase(0, (*p)->used);
      }
    }
    // Bytes left in buf at the end mean the stream ended inside a frame, which must match
    // read_frame's UnexpectedEof; an empty buf means "end".
    if (!failed) got.push_back(buf.empty() ? std::string("end") : kind_name(frame::ended_inside_frame().kind) + ": " +
                                                                    frame::ended_inside_frame().message);
    EXPECT_EQ(got, want);
  }
}

// A reader that stops taking bytes (an agent wedged behind ssh) fails the
// bounded write instead of holding it for ever; one that reads, however
// slowly, gets the whole frame.
TEST(Frame, BoundedWriteGivesUpOnAReaderThatTakesNothing) {
  // The 1 MiB value makes the frame larger than a pipe holds, so the write must wait for the
  // reader.
  const to_agent::Hello big{1, std::string(1 << 20, 'v')};  // more than a pipe holds
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "slow reader" : "no reader");
    int p[2];
    // The pipe is nonblocking, so write_msg has to wait for room itself and can stop at its
    // deadline.
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    std::thread reader;
    std::string got;
    if (reads) {
      reader = std::thread([&] {
        // The reader makes its own end blocking; pipe ends have separate file status flags, so the
        // write end stays nonblocking.
        fcntl(p[0], F_SETFL, 0);
        char buf[4096];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) {
          got.append(buf, static_cast<size_t>(n));
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    // The third argument is the time allowed: 200 ms with no reader ends in ETIMEDOUT, while 30 s
    // lets a reader taking 4 KiB per millisecond get the whole frame.
    auto w = frame::write_msg(p[1], ToAgent{big}, reads ? 30s : 200ms);
    // Closing the write end lets the reader's loop end at 0.
    close(p[1]);
    if (reader.joinable()) reader.join();
    close(p[0]);
    if (reads) {
      ASSERT_TRUE(w) << w.error().message;
      // All received bytes are parsed as one buffer; a complete first frame shows the whole
      // message arrived.
      auto f = frame::parse_frame(got);
      ASSERT_TRUE(f && *f);
      EXPECT_EQ(decode<ToAgent>((*f)->frame.bytes), ToAgent{big});
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().os_errno, ETIMEDOUT);
      EXPECT_EQ(w.error().message, "the reader took nothing for 200 ms");
    }
  }
}
