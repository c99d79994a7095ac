#pragma once
// A sink that records everything a build's output and notes go through,
// and in which order.
#include <string>
#include <string_view>
#include <vector>

#include "exec/sink.hpp"

namespace kilnet::test {

struct RecSink : kilnet::exec::Sink {
  std::string so, se;
  std::vector<std::string> notes;
  std::vector<std::string> events;  // "out", "err" or "note" for each call
  bool inherit = false;
  void out(std::string_view b) override {
    so += b;
    events.push_back("out");
  }
  void err(std::string_view b) override {
    se += b;
    events.push_back("err");
  }
  void note(std::string_view t) override {
    notes.emplace_back(t);
    events.push_back("note");
  }
  bool inherit_ok() override { return inherit; }
};

}  // namespace kilnet::test
