// What a remote Xcode build reads, on a generated repository of 100,000
// files: `reads` over a project of 20,000 file references, and the
// missing-input check over 10,000 of those inputs (with the repository's tree
// index built inside it), each against `git ls-files` of the same repository.
//
// Usage: bench_reads [files] [references]   (default 100000 20000)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apple/missing.hpp"
#include "apple/reads.hpp"
#include "git/discover.hpp"
#include "git/git.hpp"
#include "support.hpp"
#include "support/tmpdir.hpp"

namespace fs = std::filesystem;
using namespace kilnet::apple;
using Clock = std::chrono::steady_clock;

using bench::median;
using bench::ms_of;
using bench::put;
using bench::run;
using bench::sh_quoted;

namespace {

// Sources of a few hundred bytes, 100 per folder.
void fill(const fs::path& repo, int files) {
  // Each file's contents begin with its own index, so no two files are alike, and a 300-byte
  // filler follows.
  std::string body(300, 'x');
  for (int i = 0; i < files; ++i) {
    // Files go 100 to a folder: file 250 lands in Sources/M2, and the folder is made at its first
    // file (i % 100 == 0).
    fs::path dir = repo / fmt::format("Sources/M{}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    put(dir / fmt::format("F{}.swift", i), fmt::format("// {}\n{}", i, body));
  }
}

// A project whose one target builds `refs` of those files, grouped per folder
// the way Xcode writes them.
std::string project(int refs) {
  std::string out = "// !$*UTF8*$!\n{\n\tarchiveVersion = 1;\n\tobjects = {\n";
  std::string groups, phase_files;
  // One group per 100 references; with refs = 250 the groups are 0, 1 and 2, and the last holds
  // files 200 to 249 only.
  for (int g = 0; g * 100 < refs; ++g) {
    std::string children;
    for (int i = g * 100; i < std::min(refs, (g + 1) * 100); ++i) {
      // The build-file and file-reference IDs share the index in eight hex digits (file 255 gives
      // B000000FF and R000000FF), while the file name keeps the decimal index that fill wrote.
      out += fmt::format("\t\tB{0:08X} /* F{0}.swift in Sources */ = {{isa = PBXBuildFile; fileRef = R{0:08X}; }};\n", i);
      out += fmt::format("\t\tR{0:08X} /* F{0}.swift */ = {{isa = PBXFileReference; lastKnownFileType = sourcecode.swift; "
                         "path = F{0}.swift; sourceTree = \"<group>\"; }};\n",
                         i);
      children += fmt::format("\t\t\t\tR{:08X},\n", i);
      phase_files += fmt::format("\t\t\t\tB{:08X},\n", i);
    }
    // The group's path M{g} is fill's folder name, so each reference resolves to
    // Sources/M{g}/F{i}.swift on disk.
    out += fmt::format("\t\tG{0:08X} = {{isa = PBXGroup; children = (\n{1}\t\t\t); path = M{0}; sourceTree = \"<group>\"; }};\n",
                       g, children);
    groups += fmt::format("\t\t\t\tG{:08X},\n", g);
  }
  out += "\t\tSRC = {isa = PBXGroup; children = (\n" + groups + "\t\t\t); path = Sources; sourceTree = \"<group>\"; };\n";
  out += "\t\tMAIN = {isa = PBXGroup; children = (SRC); sourceTree = \"<group>\"; };\n";
  // One sources phase lists every build file, so the single target builds all refs files.
  out += "\t\tPHASE = {isa = PBXSourcesBuildPhase; files = (\n" + phase_files + "\t\t\t); };\n";
  out += "\t\tTARGET = {isa = PBXNativeTarget; name = App; buildPhases = (PHASE); };\n";
  out += "\t\tROOT = {isa = PBXProject; mainGroup = MAIN; targets = (TARGET); };\n";
  out += "\t};\n\trootObject = ROOT;\n}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  int refs = argc > 2 ? std::atoi(argv[2]) : 20000;
  // Capped at the file count, so that every reference names a file that exists.
  refs = std::min(refs, files);
  try {
    kilnet::test::TmpDir root;
    fs::path repo = fs::canonical(root.path()) / "repo";
    fs::create_directories(repo);
    std::fprintf(stderr, "generating %d files and a project of %d references...\n", files, refs);
    fill(repo, files);
    std::string text = project(refs);
    fs::create_directories(repo / "App.xcodeproj");
    put(repo / "App.xcodeproj/project.pbxproj", text);
    // No system or global git settings, and a fixed identity, so the commit succeeds whatever the
    // caller's configuration.
    std::string g = "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C " + sh_quoted(repo.string()) +
                    " -c user.name=b -c user.email=b@b ";
    run(g + "init -q && " + g + "add -A && " + g + "commit -q -m gen");
    std::string commit;
    {
      kilnet::git::Git git("git");
      commit = *git.run(repo, {"rev-parse", "HEAD"});
    }

    // The reference run writes the whole listing to /dev/null with only PATH set; a failure to
    // start or a nonzero exit throws.
    auto ls_files = [&] {
      bench::Stdio io;
      io.out_path = "/dev/null";
      pid_t pid = bench::spawn({"git", "-C", repo.string(), "ls-files"}, {"PATH=/usr/bin:/bin"}, io);
      if (pid < 0 || bench::wait_code(pid) != 0) throw std::runtime_error("git ls-files failed");
    };
    double ref = median(ls_files, 7);

    std::vector<std::string> argv_words{"xcodebuild", "-project", "App.xcodeproj", "build"};
    Reads found;
    // `found` keeps the last run's result, and that result is checked next.
    double reads_ms = median([&] { found = reads(argv_words, repo); }, 7);
    // One input per file reference plus one more is expected; any other count ends the benchmark
    // before a figure is printed.
    if (found.inputs.size() != static_cast<size_t>(refs) + 1)
      throw std::runtime_error(fmt::format("reads found {} inputs, expected {}", found.inputs.size(), refs + 1));

    // 10,000 inputs, one in twenty of them named but never committed (a blocker each).
    std::vector<Input> inputs(found.inputs.begin(), found.inputs.begin() + std::min<size_t>(found.inputs.size(), 10000));
    size_t deleted = 0;
    // Renames indices 1, 21, 41 and so on; with 10,000 inputs that is 500 paths, and `deleted`
    // counts them.
    for (size_t i = 1; i < inputs.size(); i += 20, ++deleted) inputs[i].path += ".gone";
    kilnet::git::Git git("git");
    MissingCheck check;
    double missing_ms = median(
        [&] {
          // Reset before each run so that blockers do not pile up over the seven runs; only the
          // last run's check is compared below.
          check = {};
          missing_inputs(git, {{repo, commit}}, inputs, {}, check);
        },
        7);
    // Timed on its own to show how much of missing_inputs the tree index takes.
    double index_ms = median([&] { (void)kilnet::git::tree_index(git, repo, commit); }, 7);
    // Every renamed path must come back as exactly one blocker.
    if (check.blockers.size() != deleted)
      throw std::runtime_error(fmt::format("{} blockers, expected {}", check.blockers.size(), deleted));

    std::printf("Input discovery and the missing-input check on %d files (median ms); reference = git ls-files\n",
                files);
    std::printf("%-40s %9s %9s %7s\n", "case", "reference", "ours", "ratio");
    // The ratio is ours over the reference, and every row shares the same `git ls-files` median.
    std::printf("%-40s %9.1f %9.1f %6.2fx\n", fmt::format("reads, {} file references", refs).c_str(), ref, reads_ms,
                reads_ms / ref);
    std::printf("%-40s %9.1f %9.1f %6.2fx\n", fmt::format("missing_inputs, {} inputs", inputs.size()).c_str(), ref,
                missing_ms, missing_ms / ref);
    std::printf("%-40s %9.1f %9.1f %6.2fx\n", "  of which the tree index", ref, index_ms, index_ms / ref);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_reads: %s\n", e.what());
    return 1;
  }
  return 0;
}
