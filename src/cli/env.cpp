/*
 * Builds the one-line notes about settings kilnet read but cannot use as written: the environment
 * variables a build request or --status reads, and values in the configuration file. Each check
 * reads through the given EnvLookup and appends to one vector, so callers get the notes in the
 * order the checks run. Nothing here changes a setting; each note only says what is used instead.
 * Flag variables are named when their value switches something on in a way the text may not
 * suggest, and numeric variables go through config::number_note.
 */
#include "cli/env.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "localbuild/plan.hpp"
#include "config/variables.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kilnet::cli {

namespace {

using Notes = std::vector<std::string>;
using config::blank;
using config::shown;

// A number of seconds (or slots) that cannot be read counts as unset.
void number(Notes& notes, const config::EnvLookup& env, const config::Number& n, std::string_view instead) {
  // number_note decides whether the value of n in env cannot be read; only then is a note
  // appended, naming `instead` as what is used.
  if (auto note = config::number_note(n, instead, env)) notes.push_back(std::move(*note));
}

void number(Notes& notes, const config::EnvLookup& env, const config::Number& n) {
  // Without an explicit replacement, the note names the Number's own fallback as fmt writes it; a
  // fallback of 1800 gives "1800".
  number(notes, env, n, fmt::format("{}", n.fallback));
}

// Words that plainly mean "on"; any other value that switches a flag on is
// named, since "no", "false" or " 0" do not switch it off.
bool plainly_on(std::string_view v) {
  // Lowercases byte by byte, so "YES" and "On" count as plainly on; nothing is trimmed here, so "
  // 1" does not.
  std::string low;
  for (char c : v) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return low == "1" || low == "yes" || low == "true" || low == "on";
}

void coalesce(Notes& notes, const config::EnvLookup& env) {
  auto raw = env("KILNET_COALESCE");
  // Unset, empty and exactly "0" turn coalescing off or leave it as meant, so nothing is said
  // about them.
  if (!raw || raw->empty() || *raw == "0") return;
  // lossy_utf8 replaces bad sequences, so any difference means the raw bytes were not valid UTF-8,
  // and the note then does not echo them.
  if (util::lossy_utf8(*raw) != *raw) {
    notes.push_back("KILNET_COALESCE is not valid UTF-8; identical builds still coalesce");
    return;
  }
  if (plainly_on(*raw)) return;
  notes.push_back(fmt::format(
      "{} is not 0; identical builds still coalesce (only KILNET_COALESCE=0 or --no-coalesce turns that off)",
      shown("KILNET_COALESCE", *raw)));
}

void offload(Notes& notes, const config::EnvLookup& env) {
  auto raw = env("KILNET_OFFLOAD");
  if (!raw) return;
  if (util::lossy_utf8(*raw) != *raw) {
    notes.push_back("KILNET_OFFLOAD is not valid UTF-8; nothing is offloaded");
    return;
  }
  // Unlike the other flags, KILNET_OFFLOAD is trimmed first, so " 0" or "  " leave offloading off
  // without a note; the note still shows the raw value.
  const std::string t(util::trim(*raw));
  if (t.empty() || t == "0" || plainly_on(t)) return;
  notes.push_back(fmt::format("{} is not 0, so offloading is on (0 or an empty value leaves it off)",
                              shown("KILNET_OFFLOAD", *raw)));
}

void no_daemon(Notes& notes, const config::EnvLookup& env) {
  auto raw = env("KILNET_NO_DAEMON");
  if (!raw || raw->empty() || *raw == "0") return;
  if (util::lossy_utf8(*raw) != *raw) {
    notes.push_back("KILNET_NO_DAEMON is not valid UTF-8; the configuration decides whether the daemon is used");
    return;
  }
  if (plainly_on(*raw)) return;
  notes.push_back(fmt::format("{} is not 0, so the daemon is not used (0 or an empty value leaves that to the "
                              "configuration)",
                              shown("KILNET_NO_DAEMON", *raw)));
}

}  // namespace

Notes build_env_notes(const config::Config& cfg, const BuildArgs& args, const config::EnvLookup& env) {
  Notes notes;
  // An explicit --timeout replaces the wait variable, so the variable is checked only when no
  // timeout was given.
  if (!args.timeout) number(notes, env, config::kWait);
  if (auto raw = env(config::kSlots.name); !blank(raw)) {
    // The replacement named is the capacity of the main resource for the lock in use: --lock if
    // given, otherwise the lock name from the environment.
    const std::string key = localbuild::main_resource(args.lock ? args.lock : config::lock_name(env));
    number(notes, env, config::kSlots, fmt::format("{}, the configured capacity", cfg.capacity(key, env)));
    // A value that parses to 0 is readable but unusable, so it gets its own note on top of any
    // from number.
    if (config::env_u64(config::kSlots.name, env) == 0u)
      notes.push_back(fmt::format("{} asks for no slot at all; using 1", shown(config::kSlots.name, *raw)));
  }
  number(notes, env, config::kHoldWarn);
  // When the configuration sets hang_after_s, that value, not the built-in fallback, is named as
  // what is used.
  if (cfg.local.hang_after_s)
    number(notes, env, config::kHangAfter, fmt::format("{} ([local] hang_after_s)", *cfg.local.hang_after_s));
  else
    number(notes, env, config::kHangAfter);
  number(notes, env, config::kRemoteTimeout);
  // --no-coalesce and --offload make their variables moot, so those variables are not looked at.
  if (!args.no_coalesce) coalesce(notes, env);
  if (!args.offload) offload(notes, env);
  no_daemon(notes, env);
  return notes;
}

Notes status_env_notes(const config::EnvLookup& env) {
  Notes notes;
  number(notes, env, config::kHoldWarn);
  no_daemon(notes, env);
  return notes;
}

Notes config_notes(const config::Config& cfg) {
  Notes notes;
  if (cfg.local.name && cfg.local.name->empty())
    notes.push_back(fmt::format("[local] name is empty; this machine is called {}", cfg.local_name()));
  // slots = 0 is reported only when [resources] has no cpu entry.
  if (cfg.local.slots == 0u && !cfg.resources.contains("cpu"))
    notes.push_back("[local] slots = 0 is below 1; using 1");
  for (const auto& [key, cap] : cfg.resources)
    if (cap == 0) notes.push_back(fmt::format("[resources] {} = 0 is below 1; using 1", util::quoted(key)));
  if (auto m = cfg.offload.max_load_per_core; m && !(*m > 0))
    notes.push_back(fmt::format("[offload] max_load_per_core = {} is not above 0; using 1.0", *m));
  // Names kilnet never looks up would otherwise be taken without a word
  // (a misspelt "xcdoe" leaves Xcode at capacity 1, a tag "rusty" lets no
  // cargo build reach the node).
  for (const auto& [key, cap] : cfg.resources)
    if (!localbuild::known_resource(key))
      notes.push_back(fmt::format("[resources] {} is not a resource builds take (cpu, xcode, lock:NAME, "
                                  "cargo-target:FOLDER); it has no effect",
                                  util::quoted(key)));
  // known_tags is read once; each tag of each configured node is checked against it, giving one
  // note per unknown node and tag pair.
  const std::vector<std::string> known = localbuild::known_tags();
  for (const auto& node : cfg.node)
    for (const auto& tag : node.tags)
      if (std::find(known.begin(), known.end(), tag) == known.end())
        notes.push_back(fmt::format("[[node]] {}: tag {} is not one that builds need ({}); no build asks for it",
                                    util::quoted(node.name), util::quoted(tag), util::join(known, ", ")));
  return notes;
}

}  // namespace kilnet::cli
