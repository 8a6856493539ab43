#pragma once

#include <stdexcept>

// The speech service's failures, apart from its clients so that their callers can catch them
// without depending on the network.
namespace tovira {

// Every failure of a transcription request; the message may be shown to the user.
class TranscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every failure of a refinement request; the message may be shown to the user.
class RefineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovira
