#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovira {

using OpusBytes = std::vector<std::uint8_t>;
struct UploadProgress;

// The Ogg Opus encoded so far, from byte `from` on, into `out` (replacing its content); returns
// how many bytes have been encoded. From any thread.
using EncodedSoFar = std::function<std::size_t(std::size_t from, OpusBytes& out)>;

// A hold's transcription request, begun at the press, whose body is the recording as it is
// encoded (or the connection kept ready for the release's request).
class EarlyUpload {
 public:
  virtual ~EarlyUpload() = default;
  // At the release, with the whole recording's Ogg Opus: its transcript; nothing when this
  // request cannot give it (the caller then sends the recording as usual). Throws
  // TranscriptionError as the transcription does.
  virtual std::optional<std::string> finish(const OpusBytes& opus, UploadProgress* upload) = 0;
  // The hold ends with nothing to transcribe (silence, too short, cancelled): the request ends
  // before its body does, so the service never transcribes it.
  virtual void abort() noexcept = 0;
};

}  // namespace tovira
