#include "record.hpp"

#include "kilnet_buildinfo.hpp"

// Found by scanning the executable for its marker, so it must stay in the
// file: it has external linkage, is marked used, and main reads it.
extern "C" {
extern const char PALIX_BUILDINFO[];
__attribute__((used)) const char PALIX_BUILDINFO[] = "PALIX-BUILDINFO:" KILNET_BUILDINFO_JSON;
}

namespace palix_kilnet {

std::string_view buildinfo_record() {
  // A volatile read keeps the whole array referenced whatever the optimiser sees.
  const char* volatile record = PALIX_BUILDINFO;
  return std::string_view(record, sizeof PALIX_BUILDINFO);
}

std::string_view version_line() { return KILNET_VERSION_LINE; }

}  // namespace palix_kilnet
