#pragma once
// This process's environment, walked in one place: the C library's array of
// "NAME=value" entries, which not every system's headers declare. The
// pointers are valid until the next setenv, putenv or unsetenv: copy what
// is kept.
//
// Portable (environment.cpp): a program, unlike a library, finds the
// array under this name on Linux and macOS alike.

namespace kilnet::platform {

// The entries, ending with a null pointer; never null itself.
char* const* environment();

}  // namespace kilnet::platform
