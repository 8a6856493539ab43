#pragma once

#include <string>
#include <vector>

namespace tovira::realtime {

// The session's transcript as its items come in: each piece of committed audio is one item, its
// words arriving as deltas until its completed event replaces them with the whole transcript.
// Items keep the order in which the server first named them.
class TranscriptItems {
 public:
  void delta(const std::string& item, const std::string& text);
  void completed(const std::string& item, const std::string& transcript);
  // Names an item without words yet, so that it keeps its place.
  void named(const std::string& item);

  // Every item's words so far, in order, parted by single spaces.
  [[nodiscard]] std::string text() const;
  // Whether `item` and every item before it are complete.
  [[nodiscard]] bool complete_through(const std::string& item) const;

 private:
  struct Item {
    std::string id;
    std::string words;
    bool complete = false;
  };
  Item& find_or_add(const std::string& item);

  std::vector<Item> items_;
};

}  // namespace tovira::realtime
