// git's output as a broken or substituted git (KILNET_GIT) may print it:
// status --porcelain=v2 -z records, NUL-separated lists and rev-parse's
// lines; and index files as anything writing into .git may leave them.
#include "git/index.hpp"
#include "git/places.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "git/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kilnet::git;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)read_status(raw);
  (void)split_nul(raw);
  (void)parse_layout(Captured{0, std::string(raw), {}}, LAYOUT_ARGS, true, "/src");
  for (auto format : {ObjectFormat::Sha1, ObjectFormat::Sha256})
    if (auto index = read_index(raw, format)) (void)tree_of(index->entries, format, index->trees);
  return 0;
}
