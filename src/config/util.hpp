#pragma once
// Small routines shared by every part of kilnet: job ids, capped logs,
// atomic file replacement, display helpers, home and ~ paths, times.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/saturating.hpp"
#include "platform/utf8.hpp"

namespace kilnet::config::util {

namespace fs = std::filesystem;

std::string new_job_id();
// Appends to a log capped at about 64 KiB; never fails, never reports.
void append_log(const fs::path& path, std::string_view bytes);
// Replaces path with bytes: the target is either the old or the complete new file.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes);
// At most n characters (Unicode scalar values), "…" marking a cut.
std::string clip(std::string_view text, size_t n);
fs::path home();
std::string tilde(const fs::path& path);
fs::path expand(std::string_view text);
uint64_t now_ms();
std::optional<double> free_gib(const fs::path& path);
std::string hostname();
std::string human_ms(uint64_t ms);
bool valid_id(std::string_view text);
std::string sanitize_id(std::string_view text);
std::string utc_stamp(uint64_t ms);

// Text helpers shared by several modules.
// A text as messages show it: in double quotes with \" \\ \n \r \t \0 and
// \u{..} for other control characters and for bidirectional controls;
// invalid UTF-8 becomes U+FFFD.
std::string quoted(std::string_view text);
// Text that came from elsewhere (a node, another account) for a line of
// kilnet's own: control and bidirectional characters escaped as quoted()
// does, so it can neither drive or reorder the terminal nor start a line;
// no quotes around it.
std::string escaped(std::string_view text);
// escaped() of the text's first n characters ("…" marking a cut): a node's
// words quoted in one of kilnet's lines, however much it sent.
std::string escaped_clip(std::string_view text, size_t n = 1000);
// The UTF-8 decoder and saturating arithmetic live with the platform layer,
// below this one, so that process inspection can use them too.
using platform::char_count;
using platform::lossy_utf8;
using platform::sat_add;
using platform::sat_mul;
using platform::whole_utf8_prefix;
using platform::valid_utf8;
// Unsigned 32-bit decimal with one optional leading "+"; nothing else.
std::optional<uint32_t> parse_u32(std::string_view text);
// Writes all bytes, over short writes and EINTR; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// The text without ASCII white space at either end.
std::string trim(std::string_view text);
// The parts with sep between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Project files (Cargo.toml, Package.swift, Xcode's) come from repositories:
// a committed link to /dev/zero or a FIFO must neither exhaust memory nor
// hang whoever reads them.
inline constexpr uint64_t kMaxProjectFile = uint64_t{64} << 20;
// What stands at a path that is not a regular file: "a folder", "a FIFO",
// "a character device", ...
std::string file_kind(mode_t mode);
// A file's bytes when it is a regular file (links followed) of at most
// kMaxProjectFile bytes, read without ever blocking on a FIFO; otherwise why
// not ("it is a folder, not a file", "larger than 64 MiB", or the system's
// text), for "cannot read <path>: <why>". Project files and the
// configuration are read through it.
std::expected<std::string, std::string> read_project_file(const fs::path& path);
// Processors this process may run on; 1 when that cannot be told.
uint32_t available_cores();

}  // namespace kilnet::config::util
