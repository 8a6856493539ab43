#pragma once

#include <string>

#include "common/service_settings.h"

namespace tovira {

// The settings window's test of the speech service: both endpoints a dictation uses, a
// transcription of a generated second of silence and a one-line chat request, each reported in
// plain words, on one line each. A plain http address beyond this machine and its network is
// warned of first. No key is sent when none is given (a local service may need none). Blocks up
// to the requests' deadlines: call off the UI thread.
std::string check_connection(const ServiceSettings& service);

// The warning shown beside the base URL: the key would travel unencrypted; empty when it would
// not.
std::string clear_text_warning(const std::string& base_url);

}  // namespace tovira
