#pragma once
// Scripted stand-ins for an agent: bash scripts that write frames of the
// agent protocol with `frame '<json>'` and `data <stream> '<bytes>'`, for
// the answers a real agent never gives (old protocols, silence, garbage,
// data frames where a message is awaited).
#include <string>

#include "proto/msg.hpp"

namespace kilnet::test {

inline std::string fake_agent(const std::string& body) {
  return "#!/bin/bash\n"
         "export LC_ALL=C\n"
         "hex() { printf '\\\\x%02x' \"$1\"; }\n"
         "len() { printf \"$(hex $(($1>>24&255)))$(hex $(($1>>16&255)))$(hex $(($1>>8&255)))$(hex $(($1&255)))\"; }\n"
         "frame() { len $(( ${#1} + 1 )); printf '\\x01'; printf '%s' \"$1\"; }\n"
         "data() { len $(( ${#2} + 2 )); printf \"\\\\x02$(hex $1)\"; printf '%s' \"$2\"; }\n" +
         body + "\n";
}

// The JSON of one agent message, for a script to send.
inline std::string msg_json(const kilnet::proto::FromAgent& m) { return kilnet::proto::encode(m); }

inline std::string welcome_json(uint32_t proto = 3, const std::string& version = "0.2.0") {
  return msg_json(kilnet::proto::from_agent::Welcome{proto, version, "fake"});
}

// A NodeInfo as a small node would answer it.
inline kilnet::proto::NodeInfo sample_info(const std::string& name = "fake") {
  kilnet::proto::NodeInfo i;
  i.name = name;
  i.platform = "linux";
  i.arch = "x86_64";
  i.cores = 8;
  i.slots = 2;
  i.busy = 1;
  i.queued = 0;
  i.free_disk_gib = 120.5;
  i.accepting = true;
  i.version = "0.2.0";
  i.proto = 3;
  i.toolchains = {{"cargo", "cargo 1.80.0"}, {"git", "git version 2.39.5"}};
  i.mode = "daemon";
  i.load1 = 2.0;
  i.load5 = 1.0;
  i.resources = {{"cpu", 2, 1}};
  i.commit = "abcdef012345";
  i.source = std::string(40, 'a');
  i.signing = "native";
  return i;
}

}  // namespace kilnet::test
