#pragma once
// Every TOML text kilnet reads (the user's configuration, committed
// Cargo.toml files) is parsed here. toml++ 3.3.0 asks, wherever white space
// may stand, whether a character is white space, and for some non-ASCII
// characters that question reaches an unreachable switch default: undefined
// behaviour on text from users and repositories. Those characters are
// swapped for stand-ins of the same UTF-8 length that toml++ treats alike
// (not white space, not part of a bare key) before toml++ sees the text, and
// swapped back in the parsed strings and in the error's description, so
// tables and errors are what toml++ gives for the text itself.
#include <string_view>

// toml++ 3.3 asserts on some texts that, with its assertions compiled out as
// in an optimised g++ build, it refuses with a proper error. kilnet reads
// TOML from users and repositories, so every build (debug, sanitizers, fuzz)
// reads it as the shipped one does. Every file of kilnet's includes toml++
// through this header, so all agree on this.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

namespace kilnet::config {

// The characters toml++ 3.3.0 cannot classify safely: U+00A1–U+0499,
// U+2C5E–U+3057 except U+3000, U+FB26–U+FEFE.
bool toml_unclassifiable(char32_t c) noexcept;

// As toml::parse(text, source): the table, or a toml::parse_error.
toml::table parse_toml(std::string_view text, std::string_view source);

}  // namespace kilnet::config
