// The live preview stitches whatever the service returns, piece by piece: no text may crash the
// rules, and the accumulated preview stays within its bound and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/stitching.h"
#include "common/text.h"

namespace {

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stitching = tovira::stitching;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Pieces are separated by NUL bytes: the running text, then each new preview chunk.
  std::string running;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    const std::string_view piece = input.substr(start, end - start);
    const std::string cleaned = stitching::sanitize_preview_text(piece);
    running = stitching::bound_preview_text(
        stitching::dedupe_tail_repetition(stitching::merge_partial(running, cleaned)));
    require(tovira::text::is_valid_utf8(running));
    require(tovira::text::length(running) <= stitching::PREVIEW_MAX_CHARS);
    (void)stitching::normalize_preview_token(piece);
    (void)stitching::is_textually_different(running, piece);
    start = end + 1;
  }
  return 0;
}
