#include "wording/spacing.h"

#include "common/terminals.h"
#include "common/text.h"

namespace tovira::wording {

namespace {

bool is_closing(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U'\u201D' || c == U'\u2019';
}

}  // namespace

LastPaste paste_record(std::string_view application, std::string_view text, double now) {
  const std::u32string points = text::decode(text);
  // A text ending in a space or a line break is already parted from what comes next.
  bool ended = false;
  std::size_t end = points.size();
  while (end > 0 && is_closing(points[end - 1])) {
    --end;
  }
  if (end > 0) {
    const char32_t last = points[end - 1];
    ended = last == U'.' || last == U'?' || last == U'!' || last == U'\u2026';
  }
  return {std::string(application), now, ended};
}

bool needs_leading_space(const std::optional<LastPaste>& last, std::string_view application,
                         std::string_view text, double now) {
  if (!last || !last->ended_sentence || last->application != application) {
    return false;
  }
  if (now < last->at || now - last->at >= SPACING_WINDOW_SECONDS) {
    return false;
  }
  if (find_terminal(application) != nullptr) {
    return false;
  }
  const std::u32string points = text::decode(text);
  if (points.empty()) {
    return false;
  }
  const char32_t first = points.front();
  // A letter: a number or a mark goes on the text before as it is.
  return text::is_alnum(first) && !(first >= U'0' && first <= U'9');
}

}  // namespace tovira::wording
