// Prefixed line output for fan-out builds and the table that closes them.
#include "remote/prefix.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "transport/transport.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::remote {

using transport::MAX_LINE;

namespace {

// Widths count characters, not bytes; a longer text is never cut.
std::string left(std::string_view text, size_t width) {
  std::string s(text);
  size_t n = util::char_count(text);
  if (n < width) s.append(width - n, ' ');
  return s;
}

std::string right(std::string_view text, size_t width) {
  size_t n = util::char_count(text);
  std::string s = n < width ? std::string(width - n, ' ') : std::string();
  s += text;
  return s;
}

// Two descriptors whose bytes end up in one place (a terminal, a pipe, a
// file), where an unfinished line of one would take in the other's.
bool same_place(int a, int b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

PrefixSink::PrefixSink(std::string_view name, size_t width, std::shared_ptr<OutputLock> lock, int out_fd, int err_fd)
    : prefix_("[" + left(name, width) + "] "), lock_(std::move(lock)), out_fd_(out_fd), err_fd_(err_fd) {
  if (!lock_) lock_ = std::make_shared<OutputLock>();
}

PrefixSink::~PrefixSink() {
  // A sink gone with a line unfinished leaves nothing that a later one
  // could take for its own.
  std::lock_guard lk(lock_->mutex);
  std::erase_if(lock_->open, [&](const auto& o) { return o.first == &out_ || o.first == &err_; });
}

void PrefixSink::note(std::string_view text) {
  // A line of its own, beside whatever of the build's standard error waits.
  Pending line;
  write(2, line, "kilnet: " + std::string(text), true);
}

void PrefixSink::flush() {
  for (auto* p : {&out_, &err_})
    if (!p->line.empty() || p->started) write(p == &out_ ? 1 : 2, *p, {}, true);
}

void PrefixSink::push(int stream, std::string_view bytes) {
  tests.feed(static_cast<uint8_t>(stream), bytes);
  Pending& p = stream == 1 ? out_ : err_;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl != std::string_view::npos) {
      write(stream, p, bytes.substr(0, nl), true);
      bytes.remove_prefix(nl + 1);
      continue;
    }
    // No end yet: at most MAX_LINE bytes of the line wait for it; a longer
    // line is written on in pieces as it comes.
    const size_t room = MAX_LINE - p.line.size();
    if (bytes.size() <= room) {
      p.line.append(bytes);
      return;
    }
    p.line.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    // A character cut at the piece's end goes with the next piece, so a
    // piece that another node's line follows never ends inside one.
    size_t whole = util::whole_utf8_prefix(p.line);
    if (p.line.size() - whole > 3) whole = p.line.size();
    std::string rest = p.line.substr(whole);
    p.line.resize(whole);
    write(stream, p, {}, false);
    p.line = std::move(rest);
  }
}

void PrefixSink::write(int stream, Pending& p, std::string_view more, bool ends) {
  const int fd = stream == 1 ? out_fd_ : err_fd_;
  std::lock_guard lk(lock_->mutex);
  auto& open = lock_->open;
  // Other lines left unfinished where this one goes are ended first; their
  // next pieces come behind their prefixes again.
  bool goes_on = false;
  std::erase_if(open, [&](const auto& o) {
    if (o.first == &p) {
      goes_on = p.started;
      return false;
    }
    if (!same_place(o.second, fd)) return false;
    exec::write_stream(o.second, "\n");
    return true;
  });
  std::string buf;
  buf.reserve((goes_on ? 0 : prefix_.size()) + p.line.size() + more.size() + 1);
  if (!goes_on) buf = prefix_;
  buf += p.line;
  buf += more;
  if (ends) buf += '\n';
  p.line.clear();
  p.started = !ends;
  std::erase_if(open, [&](const auto& o) { return o.first == &p; });
  if (!ends) open.emplace_back(&p, fd);
  // Under the stream's own lock too, so that the process's other writers
  // never split it either; write errors are ignored so that a closed
  // terminal never stops a build.
  exec::write_stream(fd, buf);
}

std::string summary_table(const std::vector<FanoutRow>& rows) {
  size_t w = 4;
  for (const auto& r : rows) w = std::max(w, r.node.size());
  std::string t = fmt::format("{}  {}  {}  {}  artifacts\n", left("node", w), left("result", 10), right("time", 7),
                              left("tests", 28));
  for (const auto& r : rows) {
    if (const auto* e = std::get_if<std::string>(&r.result)) {
      t += fmt::format("{}  {}  {}  {}\n", left(r.node, w), left("ERROR", 10), right("-", 7), util::clip(*e, 160));
      continue;
    }
    const auto& res = std::get<proto::JobResult>(r.result);
    std::string result = res.code == 0 ? "ok" : fmt::format("FAILED({})", res.code);
    std::string tests = res.tests ? res.tests->line() : "-";
    std::string artifacts =
        res.artifacts.empty() ? "-" : fmt::format("{} → {}", res.artifacts.size(), res.out_dir.value_or(""));
    t += fmt::format("{}  {}  {}  {}  {}\n", left(r.node, w), left(result, 10), right(util::human_ms(res.duration_ms), 7),
                     left(tests, 28), artifacts);
    for (const auto& m : res.missing) t += fmt::format("{}  missing: {}\n", std::string(w, ' '), m);
  }
  return t;
}

}  // namespace kilnet::remote
