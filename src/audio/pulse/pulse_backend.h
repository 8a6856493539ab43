#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/capture.h"

namespace tovira {

// Makes the backend that takes over when no PulseAudio server answers; called at most once.
using CaptureBackendFactory = std::function<std::shared_ptr<CaptureBackend>()>;

// Capture through PulseAudio's client library (PipeWire serves the same protocol). Whether a
// server answers is decided once, by prepare() or the first use, whichever comes first: when none
// does, everything goes to the backend `fallback` makes (named `fallback_name` in the log line that
// says which is in use). Without a fallback every use tries the server again.
std::shared_ptr<CaptureBackend> make_pulse_backend(CaptureBackendFactory fallback = {},
                                                   std::string fallback_name = {});

}  // namespace tovira
