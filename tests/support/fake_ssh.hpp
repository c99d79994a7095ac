#pragma once
// A stand-in for ssh behind KILNET_SSH for as long as it lives: a scripted
// agent whose host name (the word before the remote command) says how the
// "node" behaves. A host no case names is refused as a closed port is.
#include <filesystem>
#include <optional>
#include <string>

#include "support/envvar.hpp"
#include "support/fake_agent.hpp"
#include "support/gitrepo.hpp"

namespace kilnet::test {

// The case of a host that greets and answers a probe with info.
inline std::string info_case(const std::string& host, const kilnet::proto::NodeInfo& info) {
  return "  " + host + ") frame '" + welcome_json() + "'; frame '" + msg_json(kilnet::proto::from_agent::Info{info}) +
         "'; cat >/dev/null;;\n";
}

class FakeSsh {
 public:
  // cases: lines of a shell `case` on $host ("ok) frame '…'; cat >/dev/null;;").
  // calls: a file each host asked for is appended to.
  FakeSsh(const std::filesystem::path& script, const std::string& cases,
          const std::optional<std::filesystem::path>& calls = std::nullopt) {
    std::string body = "for a; do host=$last; last=$a; done\n";
    if (calls) body += "echo \"$host\" >> " + quote(calls->string()) + "\n";
    body += "case $host in\n" + cases +
            "  *) echo \"ssh: connect to host $host port 22: Connection refused\" >&2; exit 255;;\n"
            "esac";
    write_script(script, fake_agent(body));
    env_.set("KILNET_SSH", script.string());
  }

 private:
  EnvGuard env_;
};

}  // namespace kilnet::test
