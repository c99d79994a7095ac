/*
 * Reads the NUL-separated records of `git status --porcelain=v2 --branch -z` into a StatusList,
 * and holds the arguments status is run with. read_status walks the records in order: the
 * branch.oid header sets the head, other headers and ignored entries are skipped, and untracked
 * and changed entries add a path and its mode. Any record of an unknown shape ends the reading
 * with an error.
 */
#include "git/status.hpp"

#include <charconv>

#include "util/utf8.hpp"


namespace kilnet::git {

const std::vector<std::string> STATUS_ARGS{"status",       "--porcelain=v2",        "--branch",
                                           "-z",           "--untracked-files=all", "--no-renames",
                                           "--ignore-submodules=dirty", "--no-ahead-behind"};

namespace {

// An octal mode as status writes it ("100644", "000000").
std::optional<uint32_t> octal_mode(std::string_view text) {
  uint32_t mode = 0;
  // Parses base 8, so "100644" gives 0100644. Text that parses only in part, or is not exactly six
  // digits, gives nothing.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.size() != 6) return std::nullopt;
  return mode;
}

}  // namespace

std::expected<StatusList, std::string> read_status(std::string_view raw) {
  StatusList out;
  auto malformed = [](std::string_view entry) {
    return std::unexpected("git status gave a malformed record: \"" + util::lossy_utf8(entry.substr(0, 80)) + "\"");
  };
  // The path follows this many space-separated fields.
  auto path_after = [](std::string_view entry, int fields) -> std::optional<std::string_view> {
    size_t at = 0;
    for (int i = 0; i < fields; ++i) {
      at = entry.find(' ', at);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    return entry.substr(at);
  };
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view entry = raw.substr(start, end - start);
    // Steps past the NUL. When the last record has no NUL, start goes past the end and the loop
    // stops.
    start = end + 1;
    if (entry.starts_with("# branch.oid ")) {
      std::string_view oid = entry.substr(13);
      // Before the first commit git writes "(initial)", and the head stays empty.
      if (oid != "(initial)") out.head = std::string(oid);
      continue;
    }
    if (entry.empty() || entry[0] == '#' || entry[0] == '!') continue;
    // Set for every record past this point, even a staged-only one that is skipped below.
    out.differs = true;
    if (entry.starts_with("? ")) {
      std::string_view p = entry.substr(2);
      // The trailing slash marks an embedded repository. Stripping it keeps at least one
      // character.
      const bool folder = p.size() > 1 && p.back() == '/';
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (!p.empty()) {
        out.paths.emplace_back(p);
        out.listed.push_back(Listed{std::string(p), std::nullopt, true, folder});
      }
      continue;
    }
    const bool known = entry.size() > 3 && (entry[0] == '1' || entry[0] == '2' || entry[0] == 'u') && entry[1] == ' ';
    if (!known) return malformed(entry);
    if (entry[0] == '2') {
      // The original name is a NUL-terminated record of its own.
      size_t orig_end = start < raw.size() ? raw.find('\0', start) : std::string_view::npos;
      if (orig_end == std::string_view::npos) return malformed(entry);
      start = orig_end + 1;
    }
    // The path comes after 8 fields in a "1" record, 9 in a "2" record and 10 in a "u" record.
    auto p = path_after(entry, entry[0] == '1' ? 8 : entry[0] == '2' ? 9 : 10);
    if (!p || p->empty()) return malformed(entry);
    // entry[3] is the working-tree column. A "." there is a change that is only staged, so no path
    // is listed.
    if (entry[3] == '.') continue;
    while (p->size() > 1 && p->back() == '/') p->remove_suffix(1);
    out.paths.emplace_back(*p);
    // The working copy's mode is the sixth field, the seventh of an
    // unmerged record (after its three stages).
    const int mode_field = entry[0] == 'u' ? 6 : 5;
    auto from = path_after(entry, mode_field);
    // Reads the mode only up to the next space. A mode that does not parse is left as none.
    auto mode = from ? octal_mode(from->substr(0, from->find(' '))) : std::nullopt;
    out.listed.push_back(Listed{std::string(*p), mode, false, false});
  }
  return out;
}

}  // namespace kilnet::git
