#pragma once
// A configured node as the tests write one: a name, how ssh reaches it
// (none: this machine) and what it can build.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace kilnet::test {

inline kilnet::config::NodeCfg node(std::string name, std::optional<std::string> ssh,
                                    std::vector<std::string> tags = {"rust"}) {
  kilnet::config::NodeCfg n;
  n.name = std::move(name);
  n.ssh = std::move(ssh);
  n.tags = std::move(tags);
  return n;
}

}  // namespace kilnet::test
