/*
 * Gives ids to changed files and tells whether index blobs hold a CR, mostly by running git. A
 * file is hashed either by git hash-object with paths as arguments, in batches under
 * ARG_BATCH_BYTES, or through an EarlyHasher. An EarlyHasher is a hash-object --stdin-paths
 * started beforehand and fed the quoted paths once they are known. index_blobs_hold_cr reads blobs
 * from the object folder first and asks git cat-file only about those left unsure, while a
 * caller's task runs beside it. tree_with merges changes into the index entries to give a tree id
 * without git, and ids_of hashes work-tree files on up to four threads.
 */
#include "git/changes.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <type_traits>

#include "git/blobs.hpp"
#include "git/convert.hpp"
#include "git/files.hpp"
#include "git/text.hpp"
#include "platform/signals.hpp"

namespace kilnet::git {

void EarlyHasher::begin(const Git& git, Stop* token) {
  // Nothing starts without a folder or while a git already runs; a failed start leaves run empty,
  // so hash_early later declines.
  if (dir.empty() || run) return;
  auto started = start_git(git.program, in_dir(dir, {"hash-object", "--stdin-paths"}), {}, token, true);
  if (!started) return;
  stop = token;
  run = std::move(*started);
}

void EarlyHasher::drop() {
  if (!run) return;
  // Closing the input first ends its list of paths; the negative pid then kills the whole process
  // group when a stop token was given.
  run->in.reset();
  ::kill(stop ? -run->pid : run->pid, SIGKILL);
  std::vector<Running> runs;
  runs.push_back(std::move(*run));
  run.reset();
  bool ignored = false;
  (void)finish_runs(runs, stop, ignored);
}

namespace {

// One id per line of a hash-object's output, in the order of `files`.
std::expected<void, std::string> take_ids(std::string_view out, std::vector<Change*>& files, size_t first, size_t end,
                                          ObjectFormat format) {
  // Files first up to end each take the next line. A line that is not a hex id of the format's
  // size, a missing line or text left over fails with the whole output.
  std::string_view rest = out;
  for (size_t k = first; k < end; ++k) {
    const size_t nl = rest.find('\n');
    auto oid = binary_of_hex(rest.substr(0, nl), oid_size(format));
    if (!oid) return std::unexpected("git hash-object gave " + decode(out));
    files[k]->oid = Oid::of(*oid);
    // A last line without a newline leaves nothing after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!rest.empty()) return std::unexpected("git hash-object gave " + decode(out));
  return {};
}

// A path as --stdin-paths reads it back: in double quotes, with quotes,
// backslashes and control bytes escaped (a name may hold a newline).
std::string c_quoted(std::string_view path) {
  // A path a"b followed by a newline becomes "a\"b\012".
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      // A backslash and three octal digits, plus the NUL, fit in 8 bytes.
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<void, std::string> hash_files(const Git& git, const fs::path& top, std::vector<Change*>& files,
                                            ObjectFormat format, Stop* stop) {
  for (size_t i = 0; i < files.size();) {
    std::vector<std::string> args{"hash-object", "--"};
    const size_t first = i;
    // Each batch takes at least one path, even one longer than the limit. It then adds paths while
    // the total with the next path stays under ARG_BATCH_BYTES, counting one byte more per path.
    for (size_t bytes = 0; i < files.size() && (bytes == 0 || bytes + files[i]->path.size() < ARG_BATCH_BYTES); ++i) {
      bytes += files[i]->path.size() + 1;
      args.push_back(files[i]->path);
    }
    // Paths follow "--", so a path beginning with a dash is not read as an option.
    auto out = git.run_raw(top, args, {}, stop);
    if (!out) return std::unexpected(out.error());
    // Each batch's ids fill only that batch's slice of files.
    if (auto taken = take_ids(*out, files, first, i, format); !taken) return taken;
  }
  return {};
}

namespace {

// Whether any of these blobs holds a CR or is missing, as git cat-file
// shows them.
std::expected<bool, std::string> shown_hold_cr(const Git& git, const fs::path& top, const std::vector<Oid>& blobs,
                                               Stop* stop) {
  const std::vector<std::string> args{"cat-file", "--batch", "--buffer"};
  std::string lines;
  for (const Oid& o : blobs) lines += hex_of(o.view()) + "\n";
  auto started = start_git(git.program, in_dir(top, args), {}, stop, true);
  if (!started) return std::unexpected(started.error());
  std::vector<Running> runs;
  runs.push_back(std::move(*started));
  // The names go in while the blobs come out, on a thread of their own:
  // either pipe may fill while the other waits.
  std::atomic<bool> fed{false};
  std::thread writer;
  try {
    // The input is moved into the writer, which closes it after the last line, so cat-file sees
    // the end of its list.
    writer = std::thread([in = std::move(runs[0].in), &lines, &fed]() mutable noexcept {
      platform::SignalsBlocked blocked;  // a git that ended early: EPIPE, not SIGPIPE
      size_t put = 0;
      while (put < lines.size()) {
        const ssize_t n = ::write(in.get(), lines.data() + put, lines.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
      }
      fed = put == lines.size();
      in.reset();
    });
  } catch (...) {
    // Without a writer, the input is closed at once: cat-file ends, fed stays false, and the call
    // fails below.
    runs[0].in.reset();
  }
  bool stopped = false;
  // The output is gathered while the writer feeds. The writer is joined only afterwards, since it
  // may be waiting for cat-file to read.
  auto res = finish_runs(runs, stop, stopped);
  if (writer.joinable()) writer.join();
  auto out = output_of(std::move(res[0]), args, stopped);
  if (!out) return std::unexpected(out.error());
  // A git failure is reported before an input that was not taken.
  if (!fed) return std::unexpected(std::string("git cat-file --batch did not take its input"));
  // Headers hold no CR; a missing blob counts as one that holds a CR (as
  // does a blob that holds the word, harmlessly).
  return out->find('\r') != std::string::npos || out->find(" missing\n") != std::string::npos ||
         out->find(" ambiguous\n") != std::string::npos;
}

}  // namespace

std::expected<bool, std::string> index_blobs_hold_cr(const Git& git, const fs::path& top, const fs::path& objects,
                                                     const std::vector<Oid>& blobs, Stop* stop,
                                                     const std::function<void()>& meanwhile, size_t threads) {
  // `meanwhile` on a thread of its own, so that the blobs are read as it runs.
  std::thread beside;
  if (meanwhile) {
    try {
      beside = std::thread([&meanwhile]() noexcept {
        try {
          meanwhile();
        } catch (...) {
        }
      });
    } catch (...) {
      // With no thread to be had, meanwhile runs here, before the blobs are read.
      meanwhile();
    }
  }
  std::expected<bool, std::string> held = false;
  try {
    const CrHere here = blobs_cr_here(objects, blobs, stop, threads);
    // A CR found here decides at once; otherwise only the unsure blobs go to git.
    if (here.cr) held = true;
    else if (!here.unsure.empty()) held = shown_hold_cr(git, top, here.unsure, stop);
  } catch (const std::exception& e) {
    held = std::unexpected(std::string("the index's blobs could not be read: ") + e.what());
  }
  // beside is joined before returning, on failure too, since it holds a reference to meanwhile.
  if (beside.joinable()) beside.join();
  return held;
}

std::optional<std::expected<void, std::string>> hash_early(EarlyHasher& early, const fs::path& top,
                                                           std::vector<Change*>& files, ObjectFormat format) {
  // Every line is written before any output is read, and the list is held to 32 KiB. A larger
  // list, no running git, no files or another folder return nothing and leave the hasher as it
  // was.
  constexpr size_t FITS_AT_ONCE = 32 * 1024;
  if (!early.run || files.empty() || !same_folder(early.dir, top)) return std::nullopt;
  std::string lines;
  for (const Change* c : files) lines += c_quoted(c->path) + "\n";
  if (lines.size() > FITS_AT_ONCE) return std::nullopt;
  std::vector<Running> runs;
  // The early git is taken out of the hasher, so it serves this one call.
  runs.push_back(std::move(*early.run));
  early.run.reset();
  size_t put = 0;
  while (put < lines.size()) {
    ssize_t n = ::write(runs[0].in.get(), lines.data() + put, lines.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  runs[0].in.reset();
  bool stopped = false;
  auto res = finish_runs(runs, early.stop, stopped);
  auto out = output_of(std::move(res[0]), {"hash-object", "--stdin-paths"}, stopped);
  if (!out) return std::unexpected(out.error());
  // A short write means hash-object ended, or closed its input, early.
  if (put < lines.size()) return std::unexpected(std::string("git hash-object --stdin-paths did not take its input"));
  return take_ids(*out, files, 0, files.size(), format);
}

std::optional<std::string> tree_with(std::vector<Change> changes, Index& index, ObjectFormat format) {
  // The index's entries and the changes, both in path order, joined.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
  // Two changes of the same path give no tree.
  for (size_t k = 1; k < changes.size(); ++k)
    if (changes[k].path == changes[k - 1].path) return std::nullopt;
  std::vector<IndexEntry>& entries = index.entries;
  if (changes.empty()) {
    // Only staged changes, or none: the index's own tree.
    if (std::ranges::any_of(entries, [](const IndexEntry& x) { return x.provisional; })) return std::nullopt;
    return hex_of(tree_of(entries, format, index.trees).view());
  }
  std::vector<IndexEntry> merged;
  merged.reserve(entries.size() + changes.size());
  size_t e = 0;
  for (const Change& c : changes) {
    // Entries before the change's path are moved across, and the index's own entry for that path
    // is dropped; a change of mode 0 removes and adds nothing.
    for (; e < entries.size() && entries[e].path < c.path; ++e) {
      if (entries[e].provisional) return std::nullopt;
      merged.push_back(std::move(entries[e]));
    }
    if (e < entries.size() && entries[e].path == c.path) ++e;
    if (c.mode == 0) continue;
    // A file where a folder of the index's is, or a path inside a file,
    // would make no tree git writes: git decides.
    const std::string inside = c.path + "/";
    // Every index entry under path/ must itself be removed by a change: a change adding file a
    // while the index holds a/b needs a change a/b of mode 0.
    for (size_t f = e; f < entries.size() && entries[f].path.starts_with(inside); ++f) {
      auto gone = std::lower_bound(changes.begin(), changes.end(), entries[f].path,
                                   [](const Change& a, const std::string& p) { return a.path < p; });
      if (gone == changes.end() || gone->path != entries[f].path || gone->mode != 0) return std::nullopt;
    }
    // No leading folder of the path, such as a or a/b for a/b/c, may already be a file in merged.
    for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1)) {
      const std::string_view folder = std::string_view(c.path).substr(0, slash);
      if (std::binary_search(merged.begin(), merged.end(), folder, [](const auto& a, const auto& b) {
            auto text = [](const auto& x) -> std::string_view {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, IndexEntry>) return x.path;
              else return x;
            };
            return text(a) < text(b);
          }))
        return std::nullopt;
    }
    // The change's entry goes in at its place in path order.
    merged.push_back(IndexEntry{c.path, c.mode, c.oid});
  }
  for (; e < entries.size(); ++e) {
    if (entries[e].provisional) return std::nullopt;
    merged.push_back(std::move(entries[e]));
  }
  // Trees git wrote hold for the folders where nothing changed.
  KnownTrees& known = index.trees;
  // Each change voids the known trees of the root and of every folder on its path: a/b/c voids "",
  // a and a/b.
  for (const Change& c : changes) {
    known.erase("");
    for (size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1))
      known.erase(c.path.substr(0, slash));
  }
  return hex_of(tree_of(merged, format, known).view());
}

std::optional<std::vector<Oid>> ids_of(const fs::path& top, const std::vector<Looked>& paths, bool refuse_cr,
                                       const Stop* stop) {
  constexpr size_t PER_THREAD = 48;
  constexpr size_t MAX_THREADS = 4;
  std::vector<Oid> ids(paths.size());
  std::atomic<bool> failed{false};
  auto work = [&](size_t from, size_t step) noexcept {
    try {
      // Setting failed stops every thread at its next path.
      for (size_t k = from; k < paths.size() && !failed; k += step) {
        const Looked& l = paths[k];
        // A path of mode 0 keeps an empty Oid; a symbolic link goes through link_id, any other
        // file through file_id, all as SHA-1.
        if (l.mode == 0) continue;
        const fs::path full = top / l.path;
        auto id = l.mode == 0120000 ? link_id(full, ObjectFormat::Sha1) : file_id(full, ObjectFormat::Sha1, refuse_cr, stop);
        if (!id) failed = true;
        else ids[k] = *id;
      }
    } catch (...) {
      failed = true;
    }
  };
  // At most four threads and one per 48 paths: 100 paths on 8 cores give min(4, 8, 3) = 3. With no
  // paths this is zero, and work(0, 0) reads nothing.
  const size_t threads =
      std::min({MAX_THREADS, static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                (paths.size() + PER_THREAD - 1) / PER_THREAD});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, t, threads);
    } catch (...) {
      failed = true;  // no thread to be had: what it should read stays unread
      break;
    }
  }
  work(0, threads);
  for (auto& h : helpers) h.join();
  // One failure discards every id.
  if (failed) return std::nullopt;
  return ids;
}

}  // namespace kilnet::git
