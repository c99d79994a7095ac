#pragma once
// The dispatcher: parses the arguments into one mode, loads the configuration
// for every mode but version and help, runs the mode and returns its code.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kilnet::cli {

// Exit code of the program for these arguments (after the program name).
int32_t run(std::span<const std::string> args);

// The process exit status for a mode's code: above 255 gives 255, and a
// negative code (which no mode should produce) is a failure, 1, never success.
int exit_status(int32_t code);

// This engine's identity: 12 hex digits of its commit and the 40-hex digest
// of the sources it was built from (what nodes compare to tell builds apart).
std::string_view engine_commit();
std::string_view source_digest();

// "kilnet 0.2.0 (protocol 3, commit <engine commit>)" and its JSON form.
std::string version_text();
std::string version_json();

// The text --help prints, ending in a newline.
std::string_view help_text();

}  // namespace kilnet::cli
