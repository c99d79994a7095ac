#include "localbuild/coalesce.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <thread>

#include "git/callerenv.hpp"
#include "util/channel.hpp"
#include "platform/signals.hpp"
#include "util/worker.hpp"
#include "proto/hash.hpp"
#include "proto/json.hpp"
#include "node/layout.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::localbuild {

using git::Git;
using git::Stop;
using node::job_running;

// ---------------------------------------------------------------------------
// Nesting

namespace {

constexpr int MAX_PARENT_STEPS = 64;

}  // namespace

std::optional<std::string> held_by(std::string_view value, const fs::path& state_dir, std::string_view local_name,
                                   const platform::ProcessTable& procs) {
  auto number = util::parse_u32(value);
  if (!number) {
    if (job_running(state_dir, value, procs)) return std::nullopt;
    return "no job " + std::string(value) + " is running on " + std::string(local_name);
  }
  std::string not_running = "pid " + std::to_string(*number) + " is not running";
  if (*number == 0 || *number > static_cast<uint32_t>(INT32_MAX)) return not_running;
  auto pid = static_cast<pid_t>(*number);
  if (!platform::process_exists(pid)) return not_running;
  if (pid != 1) {
    pid_t cur = ::getpid();
    for (int step = 0; step < MAX_PARENT_STEPS; ++step) {
      auto parent = procs.parent(cur);
      if (!parent || *parent < 2 || *parent == cur) break;
      if (*parent == pid) return std::nullopt;
      cur = *parent;
    }
  }
  return "pid " + std::to_string(*number) + " is not a parent of this process";
}

Nesting nested(const git::EnvPairs& env, const fs::path& state_dir, std::string_view local_name,
               const platform::ProcessTable& procs) {
  auto it = std::find_if(env.begin(), env.end(), [](const auto& kv) { return kv.first == "KILNET_HELD"; });
  if (it == env.end() || it->second.empty()) return {};
  auto reason = held_by(it->second, state_dir, local_name, procs);
  if (!reason) return {true, std::nullopt};
  return {false, "ignoring KILNET_HELD=" + it->second + " (" + *reason +
                     "): it was inherited from a build that is over — queueing normally"};
}

// ---------------------------------------------------------------------------
// Coalescing key

namespace {

// Variables that only describe where a build was started from: the
// terminal and its size, the shell's level, prompt and previous folder
// (the folder itself is keyed as the repository and the path inside it),
// the login, ssh, display, session-bus and multiplexer sessions, the
// editor or service that opened the shell, and kilnet's own bookkeeping
// (a stale KILNET_HELD is replaced in the build; the wait limit and
// kilnet's own debug lines are not the build's business). Two identical builds from two terminals differ
// in these and nothing else, so they must not split them; anything else
// may change what a build makes, so it counts.
constexpr std::string_view SESSION_NAMES[] = {
    "TERM",          "COLORTERM",       "COLUMNS",          "LINES",          "TERMINFO",
    "TERM_PROGRAM",  "TERM_PROGRAM_VERSION", "TERM_SESSION_ID", "COLORFGBG",   "LS_COLORS",
    "VTE_VERSION",   "WINDOWID",        "WINDOWPATH",       "GPG_TTY",        "WT_SESSION",
    "WT_PROFILE_ID", "SHELL_SESSION_ID", "SECURITYSESSIONID", "Apple_PubSub_Socket_Render",
    "SHLVL",         "PS1",             "PS2",              "PS3",            "PS4",
    "PROMPT_COMMAND", "OLDPWD",         "PWD",              "_",              "DISPLAY",
    "WAYLAND_DISPLAY", "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS", "STY", "WINDOW",
    "XDG_VTNR",      "INVOCATION_ID",   "JOURNAL_STREAM",   "INSIDE_EMACS",   "KILNET_HELD",
    "KILNET_TIMEOUT", "KILNET_DEBUG",
    // What launching an application sets: macOS's launch services and
    // launchd (the bundle that was opened, its XPC service and flags, the
    // launch's own id), a Linux desktop's launcher (the .desktop file and
    // the launcher's pid, the startup-notification and activation tokens)
    // and Electron and Chromium applications (the desktop they replaced
    // for their own sake and the one they report, their .desktop file).
    "__CFBundleIdentifier", "XPC_SERVICE_NAME", "XPC_FLAGS", "LaunchInstanceID",
    "GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID", "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN",
    "ORIGINAL_XDG_CURRENT_DESKTOP", "XDG_CURRENT_DESKTOP", "CHROME_DESKTOP",
    // The markers editors put in the shells of their terminals:
    // JetBrains IDEs, Neovim's and Vim's :terminal, Zed.
    "TERMINAL_EMULATOR", "__INTELLIJ_COMMAND_HISTFILE__", "NVIM", "VIM_TERMINAL", "ZED_TERM",
};
constexpr std::string_view SESSION_PREFIXES[] = {
    "SSH_",   "TMUX",          "XDG_SESSION_",    "XDG_SEAT", "ITERM_",     "KONSOLE_",
    "KITTY_", "ALACRITTY_",    "GNOME_TERMINAL_", "WEZTERM_", "VSCODE_",
};

// A JSON string for valid UTF-8; otherwise an object holding the bytes in
// hex, which no string can equal. Written straight into the document: the
// key is computed for every piped build, over the whole environment.
void write_text(std::string& out, std::string_view s) {
  if (util::valid_utf8(s)) {
    proto::json::write_string(out, s);
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += R"({"bytes":")";
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  out += "\"}";
}

void write_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    write_text(out, texts[i]);
  }
  out += ']';
}

// Canonical form of p, or nothing.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// cwd relative to top when it lies under it by whole components; else "".
std::string relative_dir(const fs::path& cwd, const fs::path& top) {
  auto c = canonical_or_none(cwd);
  auto t = canonical_or_none(top);
  if (!c || !t) return "";
  auto ci = c->begin();
  for (auto ti = t->begin(); ti != t->end(); ++ti, ++ci) {
    if (ti->empty() && std::next(ti) == t->end()) break;  // trailing separator
    if (ci == c->end() || *ci != *ti) return "";
  }
  fs::path rest;
  for (; ci != c->end(); ++ci) rest /= *ci;
  return rest.string();
}

}  // namespace

bool build_env(std::string_view name) {
  if (std::ranges::find(SESSION_NAMES, name) != std::end(SESSION_NAMES)) return false;
  return std::ranges::none_of(SESSION_PREFIXES, [&](std::string_view p) { return name.starts_with(p); });
}

std::string coalesce_key(std::string_view tree, const std::optional<std::string>& head, std::string_view top,
                         std::string_view rel_dir,
                         const std::vector<std::string>& argv, const git::EnvPairs& env,
                         const std::vector<std::string>& resources, const std::vector<git::InnerCopy>& inner) {
  std::vector<const std::pair<std::string, std::string>*> picked;
  picked.reserve(env.size());
  for (const auto& kv : env)
    if (build_env(kv.first)) picked.push_back(&kv);
  std::sort(picked.begin(), picked.end(), [](const auto* a, const auto* b) { return *a < *b; });

  // Compact JSON with the members in name order, as a JSON writer would.
  std::string doc;
  doc.reserve(256 + 32 * picked.size());
  doc += R"({"argv":)";
  write_texts(doc, argv);
  doc += R"(,"cwd":)";
  write_text(doc, rel_dir);
  doc += R"(,"env":[)";
  for (size_t i = 0; i < picked.size(); ++i) {
    doc += i ? ",[" : "[";
    write_text(doc, picked[i]->first);
    doc += ',';
    write_text(doc, picked[i]->second);
    doc += ']';
  }
  doc += R"(],"head":)";
  if (head) write_text(doc, *head);
  else doc += "null";
  if (!inner.empty()) {
    doc += R"(,"inner":[)";
    for (size_t i = 0; i < inner.size(); ++i) {
      doc += i ? ",[" : "[";
      write_text(doc, inner[i].path);
      doc += ',';
      if (inner[i].head) write_text(doc, *inner[i].head);
      else doc += "null";
      doc += ',';
      write_text(doc, inner[i].tree);
      doc += ']';
    }
    doc += ']';
  }
  doc += R"(,"resources":)";
  write_texts(doc, resources);
  doc += R"(,"top":)";
  write_text(doc, top);
  doc += R"(,"tree":)";
  write_text(doc, tree);
  doc += '}';
  return proto::blake3_hex(doc).substr(0, 32);
}

std::expected<git::WorkTree, std::string> key_for(const git::Git& git, const fs::path& dir, const fs::path& tmp,
                                                  git::Stop* stop) {
  return git.work_tree(dir, tmp, stop);
}

std::expected<git::WorkTree, std::string> key_for(const git::Git& git, git::StatusAhead ahead, const fs::path& tmp,
                                                  git::Stop* stop) {
  return git.work_tree(std::move(ahead), tmp, stop);
}

bool input_shareable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno == EBADF;
  if (::isatty(fd)) return true;
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// A key, and how it was found; or why there is none.
struct Found {
  std::string key;
  std::string story;
};

struct PendingKey::Shared {
  Git git;
  KeyRequest req;
  Stop stop;
  git::StatusAhead ahead;
  util::Channel<std::expected<Found, std::string>> results;
};

PendingKey start_key(const git::Git& git, const KeyRequest& req, std::chrono::milliseconds limit) {
  using Result = std::expected<Found, std::string>;
  PendingKey pending;
  pending.deadline_ = std::chrono::steady_clock::now() + limit;
  // What the build's gits see is not what would be keyed.
  if (auto why = git::moved_by_caller(req.env)) {
    pending.story_ = "no key: " + *why;
    return pending;
  }
  auto shared = std::make_shared<PendingKey::Shared>(git, req);
  // status, the longest step, starts here: a start holds the thread that
  // makes it until the program runs, and the key's thread would start it
  // only once it has been made itself.
  shared->ahead = shared->git.start_status(shared->req.cwd, &shared->stop);
  // Signals are for the thread that runs the build (it holds Ctrl-Z back
  // while the build starts); this thread and the gits it starts take none.
  platform::SignalsBlocked blocked;
  try {
    std::thread([shared] {
      shared->results.send(util::caught([&]() -> Result {
        auto wt = key_for(shared->git, std::move(shared->ahead), shared->req.tmp, &shared->stop);
        if (!wt) return std::unexpected(wt.error());
        if (wt->tree.empty()) return std::unexpected(std::string("git gave no tree"));
        auto inner = git::inner_copies(shared->git, *wt, shared->req.tmp, &shared->stop);
        if (!inner) return std::unexpected("a repository inside the working copy: " + inner.error());
        std::string rel = relative_dir(shared->req.cwd, wt->top);
        std::string canonical_top = canonical_or_none(wt->top).value_or(wt->top).string();
        std::string story = wt->road == "here"     ? "found in this process"
                            : wt->road == "hashed" ? "found in this process, the changed files hashed as git converts them"
                            : wt->road == "status" ? "found from git status's list"
                                                   : "found by " + wt->road + " on a scratch index";
        if (!wt->declined.empty()) story += " (" + wt->declined + ")";
        if (!inner->empty())
          story += ", with the working copies of " + std::to_string(inner->size()) + " repositories inside";
        return Found{coalesce_key(wt->tree, wt->head, canonical_top, rel, shared->req.argv, shared->req.env,
                                  shared->req.resources, *inner),
                     std::move(story)};
      }));
    }).detach();
  } catch (const std::system_error&) {
    return pending;  // no thread: no key
  }
  pending.shared_ = std::move(shared);
  return pending;
}

std::optional<std::string> PendingKey::wait() {
  auto shared = std::exchange(shared_, nullptr);
  if (!shared) return std::nullopt;
  std::expected<Found, std::string> got;
  auto left = std::max(deadline_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  if (shared->results.recv(got, left) == util::Channel<std::expected<Found, std::string>>::Recv::Item) {
    if (!got) {
      story_ = "no key: " + got.error();
      return std::nullopt;
    }
    story_ = got->key + " " + got->story;
    return std::move(got->key);
  }
  // Too slow: kill the git it runs and let it remove its scratch index.
  // A stopped run returns within one poll interval of the kill.
  shared->stop.stop();
  (void)shared->results.recv(got, std::chrono::seconds(5));
  story_ = "no key: it took longer than the limit";
  return std::nullopt;
}

PendingKey::~PendingKey() {
  if (!shared_) return;
  deadline_ = std::chrono::steady_clock::now();
  (void)wait();
}

PendingKey::PendingKey(PendingKey&& o) noexcept
    : shared_(std::exchange(o.shared_, nullptr)), deadline_(o.deadline_), story_(std::move(o.story_)) {}

PendingKey& PendingKey::operator=(PendingKey&& o) noexcept {
  if (this != &o) {
    if (shared_) {
      deadline_ = std::chrono::steady_clock::now();
      (void)wait();
    }
    shared_ = std::exchange(o.shared_, nullptr);
    deadline_ = o.deadline_;
    story_ = std::move(o.story_);
  }
  return *this;
}

std::optional<std::string> compute_key(const git::Git& git, const KeyRequest& req, std::chrono::milliseconds limit) {
  return start_key(git, req, limit).wait();
}

}  // namespace kilnet::localbuild
