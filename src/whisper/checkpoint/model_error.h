#pragma once

#include <stdexcept>

namespace tovira::whisper {

// A checkpoint that cannot be used: missing or unreadable files, a header that does not parse,
// tensors whose names, dtypes or shapes do not fit the configuration. The message names the file
// and, where there is one, the tensor, so that it can be shown to the user as it stands.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tovira::whisper
