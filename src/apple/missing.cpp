// The missing-input check: classifies each input against the sent commits'
// tree indexes, then looks for git-ignored sources and resources in the
// input folders that are present.
#include "apple/missing.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "git/discover.hpp"
#include "util/host.hpp"

namespace kilnet::apple {

namespace {

using Comps = std::vector<std::string>;

// Component list with empty components dropped. For "/a/b/" this gives "/", "a", "b", without the
// trailing empty name.
Comps comps_of(const fs::path& p) {
  Comps out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.native());
  return out;
}

// Compares whole components, so /a/bc is not within /a/b. A path counts as within itself.
bool within(const Comps& base, const Comps& p) {
  return p.size() >= base.size() && std::equal(base.begin(), base.end(), p.begin());
}

// Joins components from index `from` with '/'. An empty result means the path is the part's top
// level itself.
std::string join_from(const Comps& c, size_t from) {
  std::string out;
  for (size_t i = from; i < c.size(); ++i) {
    if (!out.empty()) out += '/';
    out += c[i];
  }
  return out;
}

// None means the path lies in no sent part.
enum class Verdict { Present, Absent, None };

class Checker {
 public:
  Checker(const git::Git& git, const std::vector<SentPart>& parts) : git_(git), parts_(parts) {
    for (const auto& p : parts) part_comps_.push_back(comps_of(p.path));
    indexes_.resize(parts.size());
  }

  // Resolves the path through real_location with this checker's memo, so each folder is made
  // canonical once per check.
  Comps weak(const fs::path& path) { return comps_of(real_location(path, &canonical_)); }

  // The deepest part holding the path (the later one of equally deep parts).
  std::optional<size_t> part_of(const Comps& c) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < parts_.size(); ++i)
      if (within(part_comps_[i], c) && (!best || part_comps_[i].size() >= part_comps_[*best].size())) best = i;
    return best;
  }

  Verdict classify(const Comps& c) {
    auto part = part_of(c);
    if (!part) return Verdict::None;
    std::string rel = join_from(c, part_comps_[*part].size());
    // The top level of a part always counts as present.
    if (rel.empty()) return Verdict::Present;
    auto& index = indexes_[*part];
    // Each part's tree index is built on first use and then kept, so a part whose paths are never
    // asked about is never listed.
    if (!index) {
      auto built = git::tree_index(git_, parts_[*part].path, parts_[*part].commit);
      index = built ? std::move(*built) : git::TreeIndex{};  // an index that cannot be built counts as empty
    }
    return index->contains(rel) ? Verdict::Present : Verdict::Absent;
  }

  // The parts nested below part: what lies in them is sent on its own.
  std::vector<const Comps*> deeper_than(size_t part) const {
    std::vector<const Comps*> out;
    for (size_t i = 0; i < parts_.size(); ++i)
      if (part_comps_[i].size() > part_comps_[part].size() && within(part_comps_[part], part_comps_[i]))
        out.push_back(&part_comps_[i]);
    return out;
  }

  std::string absent_reason(const fs::path& path) const {
    std::error_code ec;
    // Reasons are tried in order: absent from disk here, then ignored by git. Otherwise the input
    // is taken to be left out by the snapshot options.
    if (!fs::exists(path, ec)) return "missing here too";
    if (git::is_ignored(git_, path)) return "ignored by git here";
    return "left out of the snapshot (--head or --tracked-only)";
  }

 private:
  const git::Git& git_;
  const std::vector<SentPart>& parts_;
  std::vector<Comps> part_comps_;
  std::vector<std::optional<git::TreeIndex>> indexes_;
  std::map<fs::path, fs::path> canonical_;
};

// kind is ignored_kind's value: 0 for a resource, 1 for a source. Kind 2 is never stored.
struct Item {
  std::string rel;
  int kind;
};

bool inside_any(const std::vector<const Comps*>& parts, const Comps& c) {
  for (const auto* p : parts)
    if (within(*p, c)) return true;
  return false;
}

// Empty pieces are skipped, so "a//b/" appends "a" and "b".
Comps append_rel(Comps base, std::string_view rel) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) base.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return base;
}

// Walks one ignored directory below folder (rel ends without "/"), depth
// first, recording sources and resources; gives up on reading the
// IGNORED_WALK_CAP-th entry so that a huge ignored tree cannot stall a build.
void walk_ignored(const fs::path& folder, const Comps& folder_real, const std::string& start,
                  const std::vector<const Comps*>& deeper, std::vector<Item>& items) {
  // The stack holds directory paths relative to folder, starting with the ignored directory
  // itself.
  std::vector<std::string> stack{start};
  size_t read = 0;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder / dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // read counts entries across every directory of this walk. The 2000th entry ends the walk
      // before it is recorded, and items found so far stay.
      if (++read >= IGNORED_WALK_CAP) return;
      std::string rel = dir + "/" + it->path().filename().native();
      if (noise(rel)) continue;
      // Entries inside a deeper sent part are skipped; they travel with that part.
      if (inside_any(deeper, append_rel(folder_real, rel))) continue;
      std::error_code tec;
      // symlink_status does not follow links, so a link to a directory is handled like a file and
      // never entered.
      auto type = it->symlink_status(tec).type();
      int kind = ignored_kind(rel);
      if (!tec && type == fs::file_type::directory) {
        // A directory with a known kind is recorded whole and not entered. Only unclassified
        // directories are descended into.
        if (kind != 2)
          items.push_back({rel, kind});  // a bundle such as an asset catalogue counts as one
        else
          stack.push_back(std::move(rel));
      } else if (kind != 2) {
        items.push_back({rel, kind});
      }
    }
  }
}

}  // namespace

fs::path real_location(const fs::path& path, std::map<fs::path, fs::path>* memo) {
  fs::path folder = path;
  std::vector<fs::path> rest;
  std::error_code ec;
  // Climbs to the nearest existing directory and keeps the names it dropped in rest, last name
  // first.
  while (!fs::is_directory(folder, ec)) {
    fs::path up = folder.parent_path();
    // When no ancestor exists, the path comes back unchanged.
    if (up.empty() || up == folder) return path;
    rest.push_back(folder.filename());
    folder = up;
  }
  fs::path out;
  if (memo) {
    if (auto it = memo->find(folder); it != memo->end()) out = it->second;
  }
  if (out.empty()) {
    fs::path real = fs::canonical(folder, ec);
    // When canonical fails, the unresolved folder is used and memoised.
    out = ec ? folder : real;
    if (memo) memo->emplace(folder, out);
  }
  // Re-appends the dropped names in their original order. If only /link exists and it links to
  // /real, then /link/new/a.swift gives /real/new/a.swift.
  for (auto r = rest.rbegin(); r != rest.rend(); ++r) out /= *r;
  return out;
}

void missing_inputs(const git::Git& git, const std::vector<SentPart>& parts, const std::vector<Input>& inputs,
                    const std::vector<Input>& folders, MissingCheck& check) {
  Checker checker(git, parts);
  std::vector<Comps> missing;
  auto blocker = [&](const Input& in) {
    check.blockers.push_back(
        fmt::format("{} \u2014 {} ({})", util::tilde(in.path), checker.absent_reason(in.path), in.why));
  };

  for (const auto& in : inputs) {
    Comps real = checker.weak(in.path);
    // Only Absent inputs block. Present inputs pass, and so do inputs that lie in no sent part.
    if (checker.classify(real) != Verdict::Absent) continue;
    blocker(in);
    // Remembered so that folders and ignored items inside a reported input are not reported again.
    missing.push_back(std::move(real));
  }

  for (const auto& f : folders) {
    Comps real = checker.weak(f.path);
    Verdict v = checker.classify(real);
    if (v == Verdict::None) continue;
    if (v == Verdict::Absent) {
      // An absent folder that contains an already reported missing input is covered by that
      // blocker.
      bool explained = std::any_of(missing.begin(), missing.end(), [&](const Comps& m) { return within(real, m); });
      if (!explained) blocker(f);
      continue;
    }
    // classify returned Present, so part_of has a value here.
    auto deeper = checker.deeper_than(*checker.part_of(real));
    std::vector<Item> items;
    for (const auto& entry : git::ignored_in(git, f.path)) {
      if (entry.ends_with('/')) {
        // Strips the trailing slashes: "Gen/" becomes "Gen".
        std::string dir = entry.substr(0, entry.find_last_not_of('/') + 1);
        if (dir.empty() || noise(dir) || inside_any(deeper, append_rel(real, dir))) continue;
        walk_ignored(f.path, real, dir, deeper, items);
      } else {
        if (inside_any(deeper, append_rel(real, entry))) continue;
        int kind = ignored_kind(entry);
        if (kind != 2) items.push_back({entry, kind});
      }
    }
    for (const auto& item : items) {
      Comps item_real = append_rel(real, item.rel);
      // Items inside an already reported missing input are skipped.
      if (std::any_of(missing.begin(), missing.end(), [&](const Comps& m) { return within(m, item_real); })) continue;
      std::string shown = util::tilde(f.path / item.rel);
      // Ignored resources (kind 0) only give notes; ignored sources (kind 1) block the build.
      if (item.kind == 0)
        check.notes.push_back(fmt::format("{} is ignored by git, so it stays here ({})", shown, f.why));
      else
        check.blockers.push_back(fmt::format("{} \u2014 ignored by git here: built here, not there ({})", shown, f.why));
    }
  }
}

std::string blocker_list(const std::vector<std::string>& blockers) {
  std::string out;
  // With 45 blockers, 40 lines are shown followed by "… and 5 more".
  size_t shown = std::min(blockers.size(), BLOCKERS_SHOWN);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += "\n  ";
    out += blockers[i];
  }
  if (blockers.size() > BLOCKERS_SHOWN) out += fmt::format("\n  \u2026 and {} more", blockers.size() - BLOCKERS_SHOWN);
  return out;
}

std::string missing_refusal(const std::vector<std::string>& blockers) {
  return fmt::format(
      "{} input(s) this build reads cannot go with it:\n  {}\n\u2014 commit them (or have the build make them on the "
      "node), or pass --allow-missing to send it anyway",
      blockers.size(), blocker_list(blockers));
}

std::string missing_allowed_note(const std::vector<std::string>& blockers) {
  return fmt::format("sending it anyway (--allow-missing); {} input(s) stay behind:\n  {}", blockers.size(),
                     blocker_list(blockers));
}

}  // namespace kilnet::apple
