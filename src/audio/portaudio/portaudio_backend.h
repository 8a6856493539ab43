#pragma once

#include <memory>

#include "audio/capture.h"

namespace tovira {

// Capture through PortAudio's default input device (ALSA, PulseAudio or PipeWire on Linux; Core
// Audio on macOS). The library is initialised once for the process, on the first open.
std::shared_ptr<CaptureBackend> make_portaudio_backend();

}  // namespace tovira
