#pragma once
// This executable's build-info record and version line, stamped at build time.
#include <string_view>

namespace palix_kilnet {

// The whole record: "PALIX-BUILDINFO:", one line of JSON, and its NUL.
std::string_view buildinfo_record();
std::string_view version_line();

}  // namespace palix_kilnet
