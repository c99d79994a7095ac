// Prefixed line output for fan-out builds and the table that closes them.
#include "remote/prefix.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "transport/transport.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace kilnet::remote {

using transport::LINE_CUT_MARK;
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

}  // namespace

PrefixSink::PrefixSink(std::string_view name, size_t width, std::shared_ptr<std::mutex> lock, int out_fd,
                       int err_fd)
    : prefix_("[" + left(name, width) + "] "), lock_(std::move(lock)), out_fd_(out_fd), err_fd_(err_fd) {
  if (!lock_) lock_ = std::make_shared<std::mutex>();
}

void PrefixSink::note(std::string_view text) { emit(2, "kilnet: " + std::string(text)); }

void PrefixSink::flush() {
  for (auto* p : {&out_, &err_}) {
    if (!p->line.empty()) emit(p == &out_ ? 1 : 2, p->line);
    p->line.clear();
    p->cutting = false;
  }
}

void PrefixSink::push(int stream, std::string_view bytes) {
  tests.feed(static_cast<uint8_t>(stream), bytes);
  Pending& p = stream == 1 ? out_ : err_;
  // Each byte is looked at once; at most MAX_LINE bytes of a line wait for
  // its end, and the rest of a longer one is dropped as it comes.
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const bool ends = nl != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, ends ? nl + 1 : bytes.size());
    bytes.remove_prefix(piece.size());
    if (p.cutting) {
      p.cutting = !ends;
      continue;
    }
    const std::string_view body = ends ? piece.substr(0, nl) : piece;
    if (p.line.size() + body.size() > MAX_LINE) {
      p.line.append(body.substr(0, MAX_LINE - p.line.size()));
      p.line.resize(util::whole_utf8_prefix(p.line));
      p.line += LINE_CUT_MARK;
      emit(stream, p.line);
      p.line.clear();
      p.cutting = !ends;
    } else if (p.line.empty() && ends) {
      emit(stream, piece);
    } else {
      p.line.append(piece);
      if (ends) {
        emit(stream, p.line);
        p.line.clear();
      }
    }
  }
}

void PrefixSink::emit(int stream, std::string_view line) {
  std::string buf = prefix_;
  buf += line;
  if (line.empty() || line.back() != '\n') buf += '\n';
  // The whole line under the shared lock, and under the stream's own lock
  // so that the process's other writers never split it either; write
  // errors are ignored so that a closed terminal never stops a build.
  std::lock_guard lk(*lock_);
  exec::write_stream(stream == 1 ? out_fd_ : err_fd_, buf);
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
