#pragma once

#include <memory>

#include "audio/capture.h"
#include "audio/pulse/pulse_connection.h"

namespace tovira::pulse {

// A record stream of `format` from the device `format.device` names (the default one when it is
// empty or unknown), connected corked: its start uncorks it. Throws when the format is unusable
// or the server does not make the stream.
std::shared_ptr<CaptureStream> open_record_stream(const std::shared_ptr<Connection>& connection,
                                                  const CaptureFormat& format,
                                                  CaptureCallback callback);

}  // namespace tovira::pulse
