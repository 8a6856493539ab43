// The live preview stitches whatever the service returns, piece by piece: no text may crash the
// rules, and the accumulated preview stays within its bound and valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/text.h"

namespace {

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovira::VoiceToTextApp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Pieces are separated by NUL bytes: the running text, then each new preview chunk.
  std::string running;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    const std::string_view piece = input.substr(start, end - start);
    const std::string cleaned = VoiceToTextApp::_sanitize_preview_text(piece);
    running = VoiceToTextApp::_bound_preview_text(
        VoiceToTextApp::_dedupe_tail_repetition(VoiceToTextApp::_merge_partial(running, cleaned)));
    require(tovira::text::is_valid_utf8(running));
    require(tovira::text::length(running) <= VoiceToTextApp::PREVIEW_MAX_CHARS);
    (void)VoiceToTextApp::_normalize_preview_token(piece);
    (void)VoiceToTextApp::_is_textually_different(running, piece);
    start = end + 1;
  }
  return 0;
}
