/*
 * Keeps a flat list of items, looked up by id in a linear search and added at the end when first
 * seen. The three event methods share that lookup, so whichever event comes first fixes an item's
 * place, and both reading methods walk the list in that order.
 */
#include "realtime/transcript_items.h"

#include <algorithm>

#include "common/text.h"

namespace tovira::realtime {

TranscriptItems::Item& TranscriptItems::find_or_add(const std::string& item) {
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [&item](const Item& known) { return known.id == item; });
  if (it != items_.end()) {
    return *it;
  }
  return items_.emplace_back(Item{item, {}, false});
}

void TranscriptItems::named(const std::string& item) {
  find_or_add(item);
}

void TranscriptItems::delta(const std::string& item, const std::string& text) {
  Item& known = find_or_add(item);
  // A delta arriving after the completed event would repeat words the full transcript already
  // holds.
  if (!known.complete) {
    known.words += text;
  }
}

void TranscriptItems::completed(const std::string& item, const std::string& transcript) {
  Item& known = find_or_add(item);
  known.words = transcript;
  known.complete = true;
}

std::string TranscriptItems::text() const {
  std::string joined;
  for (const Item& item : items_) {
    const std::string words = text::trim(item.words);
    if (words.empty()) {
      continue;
    }
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += words;
  }
  return joined;
}

// An id that was never named gives false, even when all known items are complete.
bool TranscriptItems::complete_through(const std::string& item) const {
  for (const Item& known : items_) {
    if (!known.complete) {
      return false;
    }
    if (known.id == item) {
      return true;
    }
  }
  return false;
}

}  // namespace tovira::realtime
