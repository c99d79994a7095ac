#pragma once
// A node's output streams cut into lines. A node is not trusted to end its
// lines: at most MAX_LINE bytes of the line being read are held, the rest
// of a longer one is dropped as it arrives and the cut marked, so a node
// that never ends a line costs neither memory nor a search through what it
// sent before.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace kilnet::transport {

// The longest line of a node's output that is kept or echoed whole.
inline constexpr size_t MAX_LINE = 64 * 1024;
inline constexpr std::string_view LINE_CUT_MARK = " \u2026 [line cut at 64 KiB]";

class LineCutter {
 public:
  // Hands each line to each(std::string& line, bool cut), without its line
  // feed; a line longer than MAX_LINE as its first bytes up to there (whole
  // UTF-8 characters), with cut set. `each` may take the string.
  template <class Each>
  void feed(std::string_view bytes, Each&& each) {
    while (!bytes.empty()) {
      const size_t nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
      if (!cutting_) {
        if (pending_.size() + piece.size() > MAX_LINE) {
          pending_.append(piece.substr(0, MAX_LINE - pending_.size()));
          pending_.resize(util::whole_utf8_prefix(pending_));
          cutting_ = true;
          hand_on(each, true);
        } else {
          pending_.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!cutting_) hand_on(each, false);
      cutting_ = false;
    }
  }

  // The stream ended: an unfinished last line is a line too.
  template <class Each>
  void finish(Each&& each) {
    if (!pending_.empty() && !cutting_) hand_on(each, false);
  }

 private:
  template <class Each>
  void hand_on(Each& each, bool cut) {
    each(pending_, cut);
    pending_.clear();
  }

  std::string pending_;
  bool cutting_ = false;
};

}  // namespace kilnet::transport
